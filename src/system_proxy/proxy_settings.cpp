#include <fstream>
#include <sstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.hpp"
#include "system_proxy/proxy_settings_internal.hpp"
#include "system_proxy/system_proxy.hpp"

namespace system_proxy {
namespace {

using platform::fail;
using platform::SettingType;
using platform::SettingValue;

constexpr const char* kEnableName = "ProxyEnable";
constexpr const char* kServerName = "ProxyServer";
constexpr const char* kOverrideName = "ProxyOverride";

std::string drop_trailing_nuls(std::string text) {
    while (!text.empty() && text.back() == '\0') text.pop_back();
    return text;
}

// A text value as the snapshot keeps it: the plain and the expandable form
// as they stand (unexpanded), a list joined by line feeds.
std::string as_text(const std::optional<SettingValue>& value) {
    if (!value) return {};
    switch (value->type) {
        case SettingType::sz:
        case SettingType::expand_sz: return drop_trailing_nuls(value->text);
        case SettingType::multi_sz: {
            std::string joined;
            for (std::size_t i = 0; i < value->parts.size(); ++i) {
                if (i) joined += '\n';
                joined += drop_trailing_nuls(value->parts[i]);
            }
            return drop_trailing_nuls(std::move(joined));
        }
        default: return {};
    }
}

bool as_enabled(const std::optional<SettingValue>& value) {
    if (!value) return false;
    if (value->type != SettingType::dword && value->type != SettingType::dword_big_endian) return false;
    return value->number != 0;
}

// Whether anything is at `path`: its file-system metadata can be read.
bool something_at(const std::filesystem::path& path) {
    std::error_code ec;
    auto st = std::filesystem::symlink_status(path, ec);
    return !ec && st.type() != std::filesystem::file_type::not_found;
}

void notify(platform::InternetSettings& settings) {
    settings.notify_settings_changed();
    settings.refresh();
}

}  // namespace

platform::Result<std::unique_ptr<platform::InternetSettingsKey>> open_internet_settings(
    platform::InternetSettings& settings, platform::SettingsAccess access) {
    auto key = settings.open(access);
    if (!key) return fail("cannot open the Internet Settings key: " + key.error());
    return key;
}

platform::Result<ProxyBackup> read_windows_proxy(platform::InternetSettings& settings) {
    auto key = open_internet_settings(settings, platform::SettingsAccess::read);
    if (!key) return std::move(key).take_error();
    // A value that is absent reads as off or empty; one that is there but
    // cannot be read fails the snapshot, so that a passing read error never
    // becomes the "user's settings" that a restore would later write back.
    std::optional<SettingValue> values[3];
    const char* names[3] = {kEnableName, kServerName, kOverrideName};
    for (int i = 0; i < 3; ++i) {
        auto v = (*key)->read(names[i]);
        if (!v) return fail("cannot read the proxy settings: " + v.error());
        values[i] = std::move(*v);
    }
    return ProxyBackup{ProxyBackup::Windows{as_enabled(values[0]), as_text(values[1]), as_text(values[2])}};
}

platform::Result<void> write_windows_proxy_values(platform::InternetSettingsKey& key, std::uint32_t enable,
                                                  const std::string& server, std::string_view bypass) {
    const std::pair<const char*, SettingValue> writes[] = {
        {kEnableName, SettingValue::dword(enable)},
        {kServerName, SettingValue::sz(server)},
        {kOverrideName, SettingValue::sz(std::string(bypass))},
    };
    for (const auto& [name, value] : writes)
        if (auto w = key.write(name, value); !w) return fail("cannot write the proxy settings: " + w.error());
    return {};
}

platform::Result<void> set_windows_proxy(platform::InternetSettings& settings, const std::string& listener) {
    auto key = open_internet_settings(settings, platform::SettingsAccess::read_write);
    if (!key) return std::move(key).take_error();
    const std::string server = "http=" + listener + ";https=" + listener;
    if (auto w = write_windows_proxy_values(**key, 1, server, kBypassList); !w) return w;
    notify(settings);
    return {};
}

platform::Result<void> restore_windows_proxy(platform::InternetSettings& settings, const ProxyBackup& backup) {
    const auto* windows = std::get_if<ProxyBackup::Windows>(&backup.settings);
    if (!windows) return fail("the saved proxy settings are not for Windows");
    auto key = open_internet_settings(settings, platform::SettingsAccess::read_write);
    if (!key) return std::move(key).take_error();
    if (auto w = write_windows_proxy_values(**key, windows->enabled ? 1 : 0, windows->server, windows->bypass); !w)
        return w;
    notify(settings);
    return {};
}

platform::Result<std::filesystem::path> proxy_backup_path(const app::Paths& paths) {
    const auto& dir = paths.app_dir;
    if (dir.empty()) return fail("cannot resolve app config directory: the application folder is not known");
    return dir / kBackupFileName;
}

platform::Result<void> set_system_proxy_with_backup(const app::Paths& paths, platform::InternetSettings& settings,
                                                    const std::string& listener) {
    auto path = proxy_backup_path(paths);
    if (!path) return std::move(path).take_error();
    if (!something_at(*path)) {
        // No backup yet: this is the first set since the user's own settings
        // were last in place, so they are what the file must keep.
        auto snapshot = read_windows_proxy(settings);
        if (!snapshot) return std::move(snapshot).take_error();
        std::string text;
        try {
            text = snapshot->to_text();
        } catch (const nlohmann::json::exception& e) {
            return fail(std::string("cannot record the current proxy settings: ") + e.what());
        }
        std::error_code ec;
        std::filesystem::create_directories(path->parent_path(), ec);
        if (ec) return fail("cannot create app config directory: " + ec.message());
        // Whole or not at all: a stump left by a crash or a full disk would
        // fail every later restore and lose the user's settings for good.
        if (auto w = platform::write_file_atomically(*path, text); !w)
            return fail("cannot save the current proxy settings: " + w.error());
    }
    return set_windows_proxy(settings, listener);
}

platform::Result<void> restore_proxy_backup(const app::Paths& paths, platform::InternetSettings& settings) {
    auto path = proxy_backup_path(paths);
    if (!path) return std::move(path).take_error();
    if (!something_at(*path)) return {};
    std::ifstream in(*path, std::ios::binary);
    if (!in) return fail("cannot read the proxy backup: " + std::error_code(errno, std::system_category()).message());
    std::stringstream buffer;
    buffer << in.rdbuf();
    if (in.bad()) return fail("cannot read the proxy backup: " + std::error_code(errno, std::system_category()).message());
    auto backup = ProxyBackup::parse(buffer.str());
    if (!backup) return fail("the proxy backup is unreadable: " + backup.error());
    if (auto r = restore_windows_proxy(settings, *backup); !r) return r;
    std::error_code ec;
    if (!std::filesystem::remove(*path, ec) && ec) return fail("cannot clear the proxy backup: " + ec.message());
    return {};
}

platform::Result<bool> restore_proxy_left_by_earlier_run(const app::AppHandle& app,
                                                         platform::InternetSettings& settings) {
    auto path = proxy_backup_path(app.paths());
    if (!path) return false;
    if (!something_at(*path)) return false;
    if (auto r = restore_proxy_backup(app.paths(), settings); !r) return std::move(r).take_error();
    return true;
}

}  // namespace system_proxy
