#pragma once
// The user's proxy values in the Internet Settings store, and the backup file
// that keeps them while the program has the system proxy pointed at itself.
// Only this module and its tests use these; the callers take them through
// system_proxy.hpp.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle/app_handle.hpp"
#include "platform/gnome_proxy_settings.hpp"
#include "platform/internet_settings.hpp"
#include "platform/kde_proxy_settings.hpp"
#include "platform/result.hpp"
#include "platform/socket.hpp"
#include "platform/text.hpp"
#include "profile/stored.hpp"

namespace system_proxy {

inline constexpr const char* kBackupFileName = "system-proxy-backup.json";
// The listeners the program has pointed the settings at since the backup was
// taken, one "IP:port" a line: what tells the program's own values from a
// user's loopback proxy once the backup cannot be read.
inline constexpr const char* kListenersFileName = "system-proxy-listeners.txt";

// Addresses that never go through the proxy: local names, loopback and the
// private ranges, each 172.16-31 second octet on its own.
inline constexpr std::string_view kBypassList =
    "<local>;localhost;127.*;10.*;172.16.*;172.17.*;172.18.*;172.19.*;172.20.*;172.21.*;172.22.*;"
    "172.23.*;172.24.*;172.25.*;172.26.*;172.27.*;172.28.*;172.29.*;172.30.*;172.31.*;192.168.*";

// Where the user's proxy values live: the desktop's settings or the Internet
// Settings store. The backup file and its rules sit on top of any of them.
class ProxyStore {
public:
    virtual ~ProxyStore() = default;
    // The "platform" word of the backups it takes: "windows", "gnome" or "kde".
    virtual std::string_view platform() const = 0;
    // The user's values as they stand, as a backup record.
    virtual platform::Result<ProxyBackup> snapshot() = 0;
    // The loopback listener the values as they stand point at, the way this
    // program sets them (every scheme at one address); nothing when they do
    // not. Whether that listener was the program's, the caller knows.
    virtual platform::Result<std::optional<platform::SocketAddress>> listener_in_use() = 0;
    // Points the values at the listener ("IP:port").
    virtual platform::Result<void> point_at(const std::string& listener) = 0;
    // Whether the record's values are ones this store takes (a known mode, a
    // port within range): the sentence on the first that is not. A record
    // that fails it is damaged, however well its text reads.
    virtual platform::Result<void> check(const ProxyBackup& backup) = 0;
    // Writes the record's values back; a record this store cannot put back
    // fails with a sentence and changes nothing.
    virtual platform::Result<void> put_back(const ProxyBackup& backup) = 0;
    // The record that puts back "no proxy".
    virtual ProxyBackup no_proxy() const = 0;
};

// The Internet Settings values (ProxyEnable, ProxyServer, ProxyOverride) as a store.
std::unique_ptr<ProxyStore> windows_values_store(platform::InternetSettings& settings);
// GNOME's proxy settings as a store: a "gnome" backup with the rest of the
// user's GNOME proxy as extra members.
std::unique_ptr<ProxyStore> gnome_store(platform::GnomeProxySettings& settings);

// KDE's proxy settings (kioslaverc's [Proxy Settings]) as a store: a "kde"
// backup holding the group exactly as it stood.
std::unique_ptr<ProxyStore> kde_store(platform::KdeProxySettings& settings);

// 127.0.0.0/8 or ::1: where the program's own listeners are.
bool is_loopback(const platform::SocketAddress& address);

// The bypass list in GNOME's form: "<local>" as localhost, "10.*" as 10.0.0.0/8.
std::vector<std::string> gnome_ignore_hosts(std::string_view bypass);

// The stores on this computer: the one the proxy is set in (KDE's in a KDE
// session, else GNOME's when it is there, else the Internet Settings file),
// and each one that a backup left by an earlier run may belong to.
// `kde_outside_session` (kioslaverc in another desktop's session) only takes
// back a backup of KDE's values; the proxy is never set there.
class ProxyStores {
public:
    ProxyStores(platform::InternetSettings& settings, platform::GnomeProxySettings* gnome,
                platform::KdeProxySettings* kde = nullptr, platform::KdeProxySettings* kde_outside_session = nullptr);
    ProxyStore& current();
    // The store that takes backups of that platform; nullptr when none here does.
    ProxyStore* for_platform(std::string_view platform);

private:
    std::unique_ptr<ProxyStore> windows_;
    std::unique_ptr<ProxyStore> gnome_;
    std::unique_ptr<ProxyStore> kde_;
    std::unique_ptr<ProxyStore> kde_outside_session_;
};

platform::Result<std::unique_ptr<platform::InternetSettingsKey>> open_internet_settings(
    platform::InternetSettings& settings, platform::SettingsAccess access);

// The user's values as they stand, as a "windows" backup record.
platform::Result<ProxyBackup> read_windows_proxy(platform::InternetSettings& settings);

// ProxyEnable, ProxyServer, ProxyOverride as one change where the store
// allows it; otherwise in that order, the first failure ending it.
platform::Result<void> write_windows_proxy_values(platform::InternetSettingsKey& key, std::uint32_t enable,
                                                  const std::string& server, std::string_view bypass);

// Points the values at the listener ("IP:port"), then notifies.
platform::Result<void> set_windows_proxy(platform::InternetSettings& settings, const std::string& listener);
// Writes the record's values back, then notifies.
platform::Result<void> restore_windows_proxy(platform::InternetSettings& settings, const ProxyBackup& backup);

platform::Result<std::filesystem::path> proxy_backup_path(const app::Paths& paths);

// Saves the current store's values to the backup file unless a readable one
// of that store is there already, then points the store at the listener. The
// backup stays either way. A backup of another store is first put back into
// its own store. A damaged backup (unreadable, or holding values its store
// does not take), or one no store here can put back, is set aside under a
// new name (said once), and the values of this set are kept in a new one:
// the user's, or "no proxy" when the store already points at the program and
// the user's are not known.
platform::Result<void> set_system_proxy_with_backup(const app::Paths& paths, ProxyStores& stores,
                                                    const std::string& listener, const platform::LogLine& log);
platform::Result<void> set_system_proxy_with_backup(const app::Paths& paths, platform::InternetSettings& settings,
                                                    const std::string& listener);

enum class Restored {
    nothing,   // no backup: nothing was done
    previous,  // the values from before the first set are back
    no_proxy,  // those values were not known: no proxy is set now
    untouched, // not known, and the store no longer points at the program: left as it is
};

// Puts the backup's values back into the store it belongs to and removes the
// file; nothing to do without one. A damaged backup, or one no store here
// can put back, is set aside (said once); the current store then gets "no
// proxy" when it points at the program, and so does the store the backup was
// for. After a backup of another store went back there, the outcome is the
// current store's: "no proxy" when it pointed at the program, else untouched.
platform::Result<Restored> restore_proxy_backup(const app::Paths& paths, ProxyStores& stores,
                                                const platform::LogLine& log);
platform::Result<Restored> restore_proxy_backup(const app::Paths& paths, platform::InternetSettings& settings);

} // namespace system_proxy
