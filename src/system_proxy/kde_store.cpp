// KDE's proxy settings as a store of the system proxy. The backup is the
// "kde" record: whether kioslaverc was there, and its [Proxy Settings]
// group exactly as it stood, so that a restore puts back every line of it,
// those the program never changes included, and takes away a group (or a
// file) that was not there.
#include <algorithm>

#include "system_proxy/proxy_settings_internal.hpp"

namespace system_proxy {
namespace {

using platform::fail;

// The way KDE's own settings write a proxy: a URL, a blank, the port.
std::string kde_proxy_value(const platform::SocketAddress& listener) {
    const std::string host = listener.v6 ? "[" + listener.ip_text() + "]" : listener.ip_text();
    return "http://" + host + " " + std::to_string(listener.port);
}

// The loopback listener of a proxy value in either of KDE's forms
// ("http://h p", "http://h:p").
std::optional<platform::SocketAddress> loopback_of(std::string value) {
    if (const auto scheme = value.find("://"); scheme != std::string::npos) value.erase(0, scheme + 3);
    if (const auto blank = value.rfind(' '); blank != std::string::npos) value[blank] = ':';
    auto address = platform::SocketAddress::parse(value);
    if (!address || !is_loopback(*address)) return std::nullopt;
    return address;
}

std::string joined_bypass() {
    std::string out;
    for (const auto& host : gnome_ignore_hosts(kBypassList)) out += (out.empty() ? "" : ",") + host;
    return out;
}

class KdeStore final : public ProxyStore {
public:
    explicit KdeStore(platform::KdeProxySettings& settings) : settings_(settings) {}
    std::string_view platform() const override { return "kde"; }

    platform::Result<ProxyBackup> snapshot() override {
        auto group = settings_.read();
        if (!group) return fail("cannot read the proxy settings: " + group.error());
        return ProxyBackup{ProxyBackup::Kde{group->file_existed, group->text}};
    }

    platform::Result<std::optional<platform::SocketAddress>> listener_in_use() override {
        auto group = settings_.read();
        if (!group) return fail("cannot read the proxy settings: " + group.error());
        auto entries = platform::kde_group_entries(group->text);
        const auto& http = entries["httpProxy"];
        if (entries["ProxyType"] != "1" || entries["httpsProxy"] != http)
            return std::optional<platform::SocketAddress>();
        return loopback_of(http);
    }

    platform::Result<void> point_at(const std::string& listener) override {
        auto address = platform::SocketAddress::parse(listener);
        if (!address) return fail("cannot write the proxy settings: " + listener + " is not a listener address");
        const std::string proxy = kde_proxy_value(*address);
        // Every scheme through the listener, nothing around it through a
        // SOCKS proxy of the user's, and the bypass list meaning the hosts
        // that go direct (not, reversed, the only ones that use the proxy).
        const platform::KdeProxyChange change = {
            {"ProxyType", "1"},
            {"httpProxy", proxy},
            {"httpsProxy", proxy},
            {"ftpProxy", proxy},
            {"socksProxy", ""},
            {"NoProxyFor", joined_bypass()},
            {"ReversedException", "false"},
        };
        if (auto w = settings_.write(change); !w) return fail("cannot write the proxy settings: " + w.error());
        return {};
    }

    platform::Result<void> check(const ProxyBackup& backup) override {
        const auto* kde = std::get_if<ProxyBackup::Kde>(&backup.settings);
        if (!kde) return fail("the saved proxy settings are not for KDE");
        if (!platform::is_kde_proxy_group(kde->group))
            return fail("the saved group is not kioslaverc's [Proxy Settings] group alone");
        return {};
    }

    platform::Result<void> put_back(const ProxyBackup& backup) override {
        if (auto usable = check(backup); !usable) return usable;
        const auto& kde = std::get<ProxyBackup::Kde>(backup.settings);
        if (auto w = settings_.put_back(platform::KdeProxyGroup{kde.fileExisted, kde.group}); !w)
            return fail("cannot write the proxy settings: " + w.error());
        return {};
    }

    // No group at all: KDE's defaults, whose proxy type is "no proxy". The
    // file stays, whatever else it holds.
    ProxyBackup no_proxy() const override { return ProxyBackup{ProxyBackup::Kde{true, ""}}; }

private:
    platform::KdeProxySettings& settings_;
};

} // namespace

std::unique_ptr<ProxyStore> kde_store(platform::KdeProxySettings& settings) {
    return std::make_unique<KdeStore>(settings);
}

} // namespace system_proxy
