// GNOME's proxy settings as a store of the system proxy. The backup is the
// "gnome" record (mode, and the HTTP proxy's host and port) with the rest of
// what the program changes or the user may have set kept as extra members,
// so that a restore puts every key back exactly, a key the user never set
// back to its default.
#include <algorithm>
#include <limits>

#include "platform/socket.hpp"
#include "system_proxy/proxy_settings_internal.hpp"

namespace system_proxy {
namespace {

using platform::fail;
using platform::GnomeProxyChange;
using platform::GnomeProxyKeys;
using platform::GnomeProxyValue;
using Json = nlohmann::ordered_json;

constexpr const char* kAtDefault = "atDefault";

enum class Kind { text, number, flag, texts };

// The extra members of the record, in the order they are written.
struct ExtraMember {
    const char* member;
    const char* key;
    Kind kind;
};
constexpr ExtraMember kExtras[] = {
    {"httpsHost", "https.host", Kind::text},        {"httpsPort", "https.port", Kind::number},
    {"socksHost", "socks.host", Kind::text},        {"socksPort", "socks.port", Kind::number},
    {"ignoreHosts", "ignore-hosts", Kind::texts},   {"autoconfigUrl", "autoconfig-url", Kind::text},
    {"useSameProxy", "use-same-proxy", Kind::flag}, {"httpUseAuthentication", "http.use-authentication", Kind::flag},
};

Json to_json(const GnomeProxyValue& v) {
    return std::visit([](const auto& x) { return Json(x); }, v);
}

// The member's value as the key takes it; nothing when it is of another type.
std::optional<GnomeProxyValue> from_json(const Json& j, Kind kind) {
    switch (kind) {
        case Kind::text:
            if (j.is_string()) return GnomeProxyValue(j.get<std::string>());
            break;
        case Kind::number:
            if (j.is_number_integer() && j.get<std::int64_t>() >= std::numeric_limits<std::int32_t>::min() &&
                j.get<std::int64_t>() <= std::numeric_limits<std::int32_t>::max())
                return GnomeProxyValue(static_cast<std::int32_t>(j.get<std::int64_t>()));
            break;
        case Kind::flag:
            if (j.is_boolean()) return GnomeProxyValue(j.get<bool>());
            break;
        case Kind::texts:
            if (j.is_array() && std::all_of(j.begin(), j.end(), [](const Json& e) { return e.is_string(); }))
                return GnomeProxyValue(j.get<std::vector<std::string>>());
            break;
    }
    return std::nullopt;
}

template <class T>
T value_of(const GnomeProxyKeys& keys, const std::string& name) {
    auto it = keys.find(name);
    if (it == keys.end()) return T{};
    const T* v = std::get_if<T>(&it->second.value);
    return v ? *v : T{};
}

std::optional<platform::SocketAddress> loopback_listener(const std::string& host, std::int32_t port) {
    if (port <= 0 || port > 65535) return std::nullopt;
    const bool v6 = host.find(':') != std::string::npos;
    auto a = platform::SocketAddress::parse((v6 ? "[" + host + "]" : host) + ":" + std::to_string(port));
    if (!a || !is_loopback(*a)) return std::nullopt;
    return a;
}

class GnomeStore final : public ProxyStore {
public:
    explicit GnomeStore(platform::GnomeProxySettings& settings) : settings_(settings) {}
    std::string_view platform() const override { return "gnome"; }

    platform::Result<ProxyBackup> snapshot() override {
        auto keys = settings_.read();
        if (!keys) return fail("cannot read the proxy settings: " + keys.error());
        ProxyBackup backup{ProxyBackup::Gnome{value_of<std::string>(*keys, "mode"),
                                              value_of<std::string>(*keys, "http.host"),
                                              value_of<std::int32_t>(*keys, "http.port")}};
        backup.extra = Json::object();
        for (const auto& e : kExtras) backup.extra[e.member] = to_json(keys->at(e.key).value);
        Json defaults = Json::array();
        for (const auto& name : platform::gnome_proxy_key_names())
            if (!keys->at(name).user_set) defaults.push_back(name);
        backup.extra[kAtDefault] = std::move(defaults);
        return backup;
    }

    platform::Result<std::optional<platform::SocketAddress>> listener_in_use() override {
        auto keys = settings_.read();
        if (!keys) return fail("cannot read the proxy settings: " + keys.error());
        const auto host = value_of<std::string>(*keys, "http.host");
        const auto port = value_of<std::int32_t>(*keys, "http.port");
        const bool one_listener = value_of<std::string>(*keys, "mode") == "manual" &&
                                  value_of<std::string>(*keys, "https.host") == host &&
                                  value_of<std::int32_t>(*keys, "https.port") == port;
        return one_listener ? loopback_listener(host, port) : std::nullopt;
    }

    platform::Result<void> point_at(const std::string& listener) override {
        auto address = platform::SocketAddress::parse(listener);
        if (!address) return fail("cannot write the proxy settings: " + listener + " is not a listener address");
        const std::string host = address->ip_text();
        const std::int32_t port = address->port;
        // Every scheme through the listener, nothing around it through a
        // SOCKS proxy of the user's, and no sign-in of the user's proxy sent
        // to the program's own listener.
        const GnomeProxyChange change = {
            {"mode", std::string("manual")},
            {"http.host", host},
            {"http.port", port},
            {"http.use-authentication", false},
            {"https.host", host},
            {"https.port", port},
            {"socks.host", std::string()},
            {"socks.port", std::int32_t{0}},
            {"ignore-hosts", gnome_ignore_hosts(kBypassList)},
        };
        if (auto w = settings_.write(change); !w) return fail("cannot write the proxy settings: " + w.error());
        return {};
    }

    platform::Result<void> check(const ProxyBackup& backup) override {
        auto change = change_of(backup);
        if (!change) return std::move(change).take_error();
        return settings_.check(*change);
    }

    platform::Result<void> put_back(const ProxyBackup& backup) override {
        auto change = change_of(backup);
        if (!change) return std::move(change).take_error();
        if (auto checked = settings_.check(*change); !checked) return checked;
        // Values already in place need no write: a set that failed changed
        // nothing, and a store that cannot be written then still counts as
        // restored.
        auto now = settings_.read();
        if (!now) return fail("cannot read the proxy settings: " + now.error());
        const bool differs = std::any_of(change->begin(), change->end(), [&](const auto& entry) {
            auto it = now->find(entry.first);
            if (it == now->end()) return true;
            return entry.second ? it->second.value != *entry.second : it->second.user_set;
        });
        if (!differs) return {};
        if (auto w = settings_.write(*change); !w) return fail("cannot write the proxy settings: " + w.error());
        return {};
    }

    // Every key back to its default, whose mode is "none".
    ProxyBackup no_proxy() const override {
        ProxyBackup backup{ProxyBackup::Gnome{"none", "", 8080}};
        backup.extra = Json::object();
        backup.extra[kAtDefault] = platform::gnome_proxy_key_names();
        return backup;
    }

private:
    // The keys the record puts back. A record written by another program may
    // hold only the three members; what it leaves out stays as it is. A
    // member of ours whose value is of another type is damage.
    static platform::Result<GnomeProxyChange> change_of(const ProxyBackup& backup) {
        const auto* gnome = std::get_if<ProxyBackup::Gnome>(&backup.settings);
        if (!gnome) return fail("the saved proxy settings are not for GNOME");
        if (gnome->port < std::numeric_limits<std::int32_t>::min() ||
            gnome->port > std::numeric_limits<std::int32_t>::max())
            return fail("the desktop's proxy setting http.port cannot be " + std::to_string(gnome->port));
        GnomeProxyChange change = {
            {"mode", gnome->mode}, {"http.host", gnome->host}, {"http.port", static_cast<std::int32_t>(gnome->port)}};
        const Json& extra = backup.extra;
        if (!extra.is_object()) return change;
        for (const auto& e : kExtras) {
            auto it = extra.find(e.member);
            if (it == extra.end()) continue;
            auto v = from_json(*it, e.kind);
            if (!v) return fail(std::string("the saved ") + e.member + " is not a value of " + e.key);
            change[e.key] = std::move(*v);
        }
        if (auto it = extra.find(kAtDefault); it != extra.end() && it->is_array()) {
            const auto& names = platform::gnome_proxy_key_names();
            for (const auto& name : *it)
                if (name.is_string() && std::find(names.begin(), names.end(), name.get<std::string>()) != names.end())
                    change[name.get<std::string>()] = std::nullopt;
        }
        return change;
    }

    platform::GnomeProxySettings& settings_;
};

} // namespace

std::unique_ptr<ProxyStore> gnome_store(platform::GnomeProxySettings& settings) {
    return std::make_unique<GnomeStore>(settings);
}

std::vector<std::string> gnome_ignore_hosts(std::string_view bypass) {
    std::vector<std::string> hosts;
    auto add = [&](std::string host) {
        if (std::find(hosts.begin(), hosts.end(), host) == hosts.end()) hosts.push_back(std::move(host));
    };
    while (!bypass.empty()) {
        const auto end = bypass.find(';');
        std::string entry(bypass.substr(0, end));
        bypass = end == std::string_view::npos ? std::string_view() : bypass.substr(end + 1);
        if (entry.empty()) continue;
        if (entry == "<local>") {
            add("localhost");
            continue;
        }
        // "10.*", "172.16.*": the leading octets of an IPv4 range.
        if (entry.size() > 2 && entry.compare(entry.size() - 2, 2, ".*") == 0) {
            std::string octets = entry.substr(0, entry.size() - 2);
            int count = 1;
            bool numeric = true;
            for (char c : octets) {
                if (c == '.') ++count;
                else if (c < '0' || c > '9') numeric = false;
            }
            if (numeric && count <= 3) {
                std::string network = octets;
                for (int i = count; i < 4; ++i) network += ".0";
                add(network + "/" + std::to_string(8 * count));
                continue;
            }
        }
        add(entry);
    }
    return hosts;
}

} // namespace system_proxy
