#pragma once
// The user's proxy values in the Internet Settings store, and the backup file
// that keeps them while the program has the system proxy pointed at itself.
// Only this module and its tests use these; the callers take them through
// system_proxy.hpp.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "app_handle/app_handle.hpp"
#include "platform/internet_settings.hpp"
#include "platform/result.hpp"
#include "profile/stored.hpp"

namespace system_proxy {

inline constexpr const char* kBackupFileName = "system-proxy-backup.json";

// Addresses that never go through the proxy: local names, loopback and the
// private ranges, each 172.16-31 second octet on its own.
inline constexpr std::string_view kBypassList =
    "<local>;localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*";

platform::Result<std::unique_ptr<platform::InternetSettingsKey>> open_internet_settings(
    platform::InternetSettings& settings, platform::SettingsAccess access);

// The user's values as they stand, as a "windows" backup record.
platform::Result<ProxyBackup> read_windows_proxy(platform::InternetSettings& settings);

// ProxyEnable, ProxyServer, ProxyOverride in that order; the first failed
// write ends it and the values before it stay written.
platform::Result<void> write_windows_proxy_values(platform::InternetSettingsKey& key, std::uint32_t enable,
                                                  const std::string& server, std::string_view bypass);

// Points the values at the listener ("IP:port"), then notifies.
platform::Result<void> set_windows_proxy(platform::InternetSettings& settings, const std::string& listener);
// Writes the record's values back, then notifies.
platform::Result<void> restore_windows_proxy(platform::InternetSettings& settings, const ProxyBackup& backup);

platform::Result<std::filesystem::path> proxy_backup_path(const app::Paths& paths);

// Saves the user's values to the backup file unless one is there already,
// then points the settings at the listener. The backup stays either way.
platform::Result<void> set_system_proxy_with_backup(const app::Paths& paths, platform::InternetSettings& settings,
                                                    const std::string& listener);
// Puts the backup's values back and removes the file; nothing to do without one.
platform::Result<void> restore_proxy_backup(const app::Paths& paths, platform::InternetSettings& settings);

}  // namespace system_proxy
