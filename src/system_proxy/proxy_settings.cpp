#include <algorithm>
#include <cerrno>
#include <system_error>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.hpp"
#include "platform/socket.hpp"
#include "platform/stored_file.hpp"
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
        case SettingType::expand_sz:
            return drop_trailing_nuls(value->text);
        case SettingType::multi_sz: {
            std::string joined;
            for (std::size_t i = 0; i < value->parts.size(); ++i) {
                if (i) joined += '\n';
                joined += drop_trailing_nuls(value->parts[i]);
            }
            return drop_trailing_nuls(std::move(joined));
        }
        default:
            return {};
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

} // namespace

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
    const std::vector<platform::NamedSetting> values = {
        {kEnableName, SettingValue::dword(enable)},
        {kServerName, SettingValue::sz(server)},
        {kOverrideName, SettingValue::sz(std::string(bypass))},
    };
    if (auto w = key.write_all(values); !w) return fail("cannot write the proxy settings: " + w.error());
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

bool is_loopback(const platform::SocketAddress& a) {
    if (!a.v6) return a.ip[0] == 127;
    for (int i = 0; i < 15; ++i)
        if (a.ip[i] != 0) return false;
    return a.ip[15] == 1;
}

namespace {

// A of "http=A;https=A" with A a loopback listener: what set_windows_proxy writes.
std::optional<platform::SocketAddress> program_form_listener(std::string_view server) {
    constexpr std::string_view http = "http=", https = ";https=";
    if (server.substr(0, http.size()) != http) return std::nullopt;
    const auto split = server.find(https);
    if (split == std::string_view::npos) return std::nullopt;
    const auto first = server.substr(http.size(), split - http.size());
    const auto second = server.substr(split + https.size());
    if (first != second) return std::nullopt;
    auto address = platform::SocketAddress::parse(std::string(first));
    if (!address || !is_loopback(*address)) return std::nullopt;
    return address;
}

class WindowsValuesStore final : public ProxyStore {
public:
    explicit WindowsValuesStore(platform::InternetSettings& settings) : settings_(settings) {}
    std::string_view platform() const override { return "windows"; }
    platform::Result<ProxyBackup> snapshot() override { return read_windows_proxy(settings_); }
    platform::Result<std::optional<platform::SocketAddress>> listener_in_use() override {
        auto now = read_windows_proxy(settings_);
        if (!now) return std::move(now).take_error();
        const auto& values = std::get<ProxyBackup::Windows>(now->settings);
        if (!values.enabled) return std::optional<platform::SocketAddress>();
        return program_form_listener(values.server);
    }
    platform::Result<void> point_at(const std::string& listener) override {
        return set_windows_proxy(settings_, listener);
    }
    // Any flag and texts can be written back.
    platform::Result<void> check(const ProxyBackup&) override { return {}; }
    platform::Result<void> put_back(const ProxyBackup& backup) override {
        return restore_windows_proxy(settings_, backup);
    }
    ProxyBackup no_proxy() const override { return ProxyBackup{ProxyBackup::Windows{false, "", ""}, {}}; }

private:
    platform::InternetSettings& settings_;
};

// Marks a backup whose values are "no proxy" because the user's own were not
// known when it was written.
constexpr const char* kUnknownMember = "unknownBefore";

bool marks_unknown(const ProxyBackup& backup) {
    return backup.extra.is_object() && backup.extra.value(kUnknownMember, false) == true;
}

enum class BackupState { none, readable, damaged };

struct LoadedBackup {
    BackupState state = BackupState::none;
    std::optional<ProxyBackup> backup;
    // The store the backup is for: with a readable one, where it goes back;
    // with one whose values cannot go back, the store that may still point
    // at the program. nullptr when that is not known.
    ProxyStore* store = nullptr;
};

// Sets the file aside and says why in one sentence that ends with where it is.
platform::Result<void> set_aside_saying(const std::filesystem::path& path, const std::string& why,
                                        const std::string& refusal, const platform::LogLine& log) {
    // Moved to system-proxy-backup.damaged.json (or -2, ...): never left
    // where it would stop every later restore.
    auto aside = platform::set_aside_damaged(path);
    if (!aside) return fail(refusal + "; it cannot be set aside: " + aside.error());
    if (log) log("warn", why + "; it is kept as " + aside->string());
    return {};
}

std::string_view platform_of(const ProxyBackup& backup) {
    constexpr std::string_view words[] = {"windows", "macos", "gnome", "kde"};
    return words[backup.settings.index()];
}

// What the user would call the store of each platform word.
std::string store_name(std::string_view platform) {
    if (platform == "windows") return "the Windows proxy settings";
    if (platform == "macos") return "macOS's network services";
    if (platform == "kde") return "KDE's proxy settings";
    return "GNOME's proxy settings";
}

// Reads the backup and sorts out one that cannot be used: unreadable, of a
// store this computer does not have, or holding values its store does not
// take. Such a file is set aside (said once) and counts as damaged.
platform::Result<LoadedBackup> load_backup(const std::filesystem::path& path, ProxyStores& stores,
                                           const platform::LogLine& log) {
    // The program writes a few hundred bytes here; a user's own KDE group
    // may be longer, never a megabyte.
    auto file = platform::read_stored_file(path, 1024 * 1024);
    if (!file) return fail("cannot read the proxy backup: " + file.error());
    if (file->state == platform::StoredFile::State::absent) return LoadedBackup{};
    platform::Result<ProxyBackup> backup = file->state == platform::StoredFile::State::refused
                                               ? platform::Result<ProxyBackup>(fail(file->refusal))
                                               : ProxyBackup::parse(file->bytes);
    if (!backup) {
        if (auto r = set_aside_saying(path, "the proxy backup was unreadable (" + backup.error() + ")",
                                      "the proxy backup is unreadable: " + backup.error(), log);
            !r)
            return std::move(r).take_error();
        return LoadedBackup{BackupState::damaged, std::nullopt, nullptr};
    }
    const auto platform = platform_of(*backup);
    ProxyStore* own = stores.for_platform(platform);
    if (!own) {
        const std::string why = "the saved proxy settings are for " + store_name(platform) +
                                ", which this computer does not have, so they cannot be put back";
        if (auto r = set_aside_saying(path, why, why, log); !r) return std::move(r).take_error();
        return LoadedBackup{BackupState::damaged, std::nullopt, nullptr};
    }
    if (auto usable = own->check(*backup); !usable) {
        const std::string why = "the proxy backup holds values that cannot be put back (" + usable.error() + ")";
        if (auto r = set_aside_saying(path, why, why, log); !r) return std::move(r).take_error();
        return LoadedBackup{BackupState::damaged, std::nullopt, own};
    }
    return LoadedBackup{BackupState::readable, std::move(*backup), own};
}

platform::Result<void> save_backup(const std::filesystem::path& path, const ProxyBackup& backup) {
    std::string text;
    try {
        text = backup.to_text();
    } catch (const nlohmann::json::exception& e) {
        return fail(std::string("cannot record the current proxy settings: ") + e.what());
    }
    std::error_code ec;
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail("cannot create app config directory: " + ec.message());
    // Whole or not at all: a stump left by a crash or a full disk would
    // fail every later restore and lose the user's settings for good.
    if (auto w = platform::write_file_atomically(path, text); !w)
        return fail("cannot save the current proxy settings: " + w.error());
    return {};
}

platform::Result<void> clear_backup(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::remove(path, ec) && ec) return fail("cannot clear the proxy backup: " + ec.message());
    return {};
}

// The listeners the program pointed the settings at since the backup was
// taken, from kListenersFileName. A file that cannot be read names none: a
// loopback proxy then counts as the user's, and stays.
class PointedListeners {
public:
    explicit PointedListeners(std::filesystem::path path) : path_(std::move(path)) {
        // Sixteen short lines; a file far past that is not this record.
        auto file = platform::read_stored_file(path_, 4096);
        if (!file || file->state != platform::StoredFile::State::read) return;
        std::string_view text = file->bytes;
        while (!text.empty()) {
            const auto end = text.find('\n');
            if (auto a = platform::SocketAddress::parse(text.substr(0, end))) listeners_.push_back(*a);
            text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        }
    }

    // Whether the store points at the program: at one of these listeners, in
    // the program's own form. A user's own 127.0.0.1:8888 is neither.
    platform::Result<bool> in_use_by(ProxyStore& store) const {
        auto listener = store.listener_in_use();
        if (!listener) return std::move(listener).take_error();
        return *listener && std::find(listeners_.begin(), listeners_.end(), **listener) != listeners_.end();
    }

    // Kept before the settings point at `listener`, so that a crash after it
    // leaves the record of it.
    platform::Result<void> add(const std::string& listener) {
        auto address = platform::SocketAddress::parse(listener);
        if (!address) return fail("cannot write the proxy settings: " + listener + " is not a listener address");
        if (std::find(listeners_.begin(), listeners_.end(), *address) != listeners_.end()) return {};
        listeners_.push_back(*address);
        constexpr std::size_t kKept = 16; // the newest; older ones were moved away from long since
        if (listeners_.size() > kKept) listeners_.erase(listeners_.begin());
        std::string text;
        for (const auto& a : listeners_) text += a.to_string() + "\n";
        if (auto w = platform::write_file_atomically(path_, text); !w)
            return fail("cannot save the current proxy settings: " + w.error());
        return {};
    }

    // Once no backup is left, none of them is in the settings any more.
    void forget() {
        std::error_code ignored;
        std::filesystem::remove(path_, ignored);
        listeners_.clear();
    }

private:
    std::filesystem::path path_;
    std::vector<platform::SocketAddress> listeners_;
};

// With the user's values gone: "no proxy" where the store points at the
// program, the store left alone where it holds the user's own.
platform::Result<Restored> put_back_unknown(ProxyStore& store, const PointedListeners& ours) {
    auto pointed = ours.in_use_by(store);
    if (!pointed) return std::move(pointed).take_error();
    if (!*pointed) return Restored::untouched;
    if (auto r = store.put_back(store.no_proxy()); !r) return std::move(r).take_error();
    return Restored::no_proxy;
}

// A store other than the current one that an earlier run may have left
// pointing at the program: it gets "no proxy" then, and that is said.
platform::Result<void> let_go_of_other(ProxyStore* store, ProxyStore& current, const PointedListeners& ours,
                                       const platform::LogLine& log) {
    if (!store || store == &current) return {};
    auto done = put_back_unknown(*store, ours);
    if (!done) return std::move(done).take_error();
    if (*done == Restored::no_proxy && log)
        log("warn", store_name(store->platform()) +
                        " pointed at the program, and the settings from before were "
                        "not known, so no proxy is set there");
    return {};
}

} // namespace

std::unique_ptr<ProxyStore> windows_values_store(platform::InternetSettings& settings) {
    return std::make_unique<WindowsValuesStore>(settings);
}

ProxyStores::ProxyStores(platform::InternetSettings& settings, platform::GnomeProxySettings* gnome,
                         platform::KdeProxySettings* kde, platform::KdeProxySettings* kde_outside_session)
    : windows_(windows_values_store(settings)),
      gnome_(gnome ? gnome_store(*gnome) : nullptr),
      kde_(kde ? kde_store(*kde) : nullptr),
      kde_outside_session_(!kde && kde_outside_session ? kde_store(*kde_outside_session) : nullptr) {}

ProxyStore& ProxyStores::current() {
    if (kde_) return *kde_;
    if (gnome_) return *gnome_;
    return *windows_;
}

ProxyStore* ProxyStores::for_platform(std::string_view platform) {
    for (ProxyStore* store : {windows_.get(), gnome_.get(), kde_.get(), kde_outside_session_.get()})
        if (store && platform == store->platform()) return store;
    return nullptr;
}

platform::Result<std::filesystem::path> proxy_backup_path(const app::Paths& paths) {
    const auto& dir = paths.app_dir;
    if (dir.empty()) return fail("cannot resolve app config directory: the application folder is not known");
    return dir / kBackupFileName;
}

platform::Result<void> set_system_proxy_with_backup(const app::Paths& paths, ProxyStores& stores,
                                                    const std::string& listener, const platform::LogLine& log) {
    auto path = proxy_backup_path(paths);
    if (!path) return std::move(path).take_error();
    auto loaded = load_backup(*path, stores, log);
    if (!loaded) return std::move(loaded).take_error();
    ProxyStore& store = stores.current();
    PointedListeners ours(path->parent_path() / kListenersFileName);
    // After a run that ended badly the current store may still point at the
    // program: those values are not the user's, and "no proxy" is what the
    // new backup keeps for them.
    bool after_bad_end = loaded->state == BackupState::damaged;
    if (loaded->state == BackupState::damaged) {
        if (auto r = let_go_of_other(loaded->store, store, ours, log); !r) return r;
    } else if (loaded->state == BackupState::readable && loaded->store != &store) {
        // Left by a run that used another store: those values go back where
        // they came from before this store's own are saved.
        if (auto r = loaded->store->put_back(*loaded->backup); !r) return r;
        if (auto r = clear_backup(*path); !r) return r;
        loaded->state = BackupState::none;
        after_bad_end = true;
    }
    if (loaded->state != BackupState::readable) {
        // No backup yet: this is the first set since the user's own settings
        // were last in place, so they are what the file must keep.
        std::optional<ProxyBackup> snapshot;
        if (after_bad_end) {
            auto pointed = ours.in_use_by(store);
            if (!pointed) return std::move(pointed).take_error();
            if (*pointed) {
                snapshot = store.no_proxy();
                snapshot->extra[kUnknownMember] = true;
            }
        }
        if (!snapshot) {
            auto taken = store.snapshot();
            if (!taken) return std::move(taken).take_error();
            snapshot = std::move(*taken);
        }
        // What the new backup holds needs no record of older listeners.
        if (!after_bad_end) ours.forget();
        if (auto saved = save_backup(*path, *snapshot); !saved) return saved;
    }
    if (auto noted = ours.add(listener); !noted) return noted;
    return store.point_at(listener);
}

platform::Result<void> set_system_proxy_with_backup(const app::Paths& paths, platform::InternetSettings& settings,
                                                    const std::string& listener) {
    ProxyStores stores(settings, nullptr);
    return set_system_proxy_with_backup(paths, stores, listener, {});
}

platform::Result<Restored> restore_proxy_backup(const app::Paths& paths, ProxyStores& stores,
                                                const platform::LogLine& log) {
    auto path = proxy_backup_path(paths);
    if (!path) return std::move(path).take_error();
    auto loaded = load_backup(*path, stores, log);
    if (!loaded) return std::move(loaded).take_error();
    ProxyStore& current = stores.current();
    PointedListeners ours(path->parent_path() / kListenersFileName);
    platform::Result<Restored> restored = Restored::nothing;
    switch (loaded->state) {
        case BackupState::none:
            break;
        case BackupState::damaged:
            if (auto r = let_go_of_other(loaded->store, current, ours, log); !r) return std::move(r).take_error();
            restored = put_back_unknown(current, ours);
            break;
        case BackupState::readable: {
            ProxyStore& own = *loaded->store;
            if (auto r = own.put_back(*loaded->backup); !r) return std::move(r).take_error();
            if (auto r = clear_backup(*path); !r) return std::move(r).take_error();
            if (&own == &current) {
                restored = marks_unknown(*loaded->backup) ? Restored::no_proxy : Restored::previous;
                break;
            }
            // The values went back into a store the desktop does not read;
            // the one it reads may still point at the program, with nobody
            // serving there.
            if (log)
                log("info",
                    "the saved proxy settings were for " + store_name(own.platform()) + ", and went back there");
            restored = put_back_unknown(current, ours);
            break;
        }
    }
    if (restored) ours.forget();
    return restored;
}

platform::Result<Restored> restore_proxy_backup(const app::Paths& paths, platform::InternetSettings& settings) {
    ProxyStores stores(settings, nullptr);
    return restore_proxy_backup(paths, stores, {});
}

platform::Result<bool> restore_proxy_left_by_earlier_run(
    const app::AppHandle& app, platform::InternetSettings& settings, platform::GnomeProxySettings* gnome,
    const std::function<void(const std::string&)>& say, const std::shared_ptr<platform::KdeProxySettings>& kde,
    const std::shared_ptr<platform::KdeProxySettings>& kde_outside) {
    auto path = proxy_backup_path(app.paths());
    if (!path) return false;
    if (!something_at(*path)) return false;
    ProxyStores stores(settings, gnome, kde.get(), kde_outside.get());
    auto restored = restore_proxy_backup(app.paths(), stores, [&](std::string_view, std::string text) {
        if (say) say(text);
    });
    if (!restored) return std::move(restored).take_error();
    if (*restored == Restored::no_proxy && say)
        say("the settings from before the earlier run were not known, so no proxy is set");
    return *restored == Restored::previous || *restored == Restored::no_proxy;
}

} // namespace system_proxy
