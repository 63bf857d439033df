#pragma once
// GNOME's proxy settings: the GSettings schema org.gnome.system.proxy and its
// children http, https and socks, which GNOME's applications, browsers that
// follow the system settings and everything built on libproxy or GIO's proxy
// resolver read. Reached through GIO with the desktop's own settings backend.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/result.hpp"

namespace platform {

// The value of one key: text (s), number (i), flag (b) or list of texts (as).
using GnomeProxyValue = std::variant<std::string, std::int32_t, bool, std::vector<std::string>>;

struct GnomeProxyKeyState {
    GnomeProxyValue value; // what a reader sees: the user's value or the schema's default
    bool user_set = false; // false: no value of the user's, the default shows
    bool operator==(const GnomeProxyKeyState&) const = default;
};

// Keys by child and name: "mode", "autoconfig-url", "ignore-hosts",
// "use-same-proxy", "http.host", "http.port", "http.use-authentication",
// "https.host", "https.port", "socks.host", "socks.port".
using GnomeProxyKeys = std::map<std::string, GnomeProxyKeyState>;
// A change: each named key gets the value, or goes back to its default (nullopt).
using GnomeProxyChange = std::map<std::string, std::optional<GnomeProxyValue>>;

// The names above, in that order.
const std::vector<std::string>& gnome_proxy_key_names();

class GnomeProxySettings {
public:
    virtual ~GnomeProxySettings() = default;
    // Every key of gnome_proxy_key_names().
    virtual Result<GnomeProxyKeys> read() = 0;
    // Whether the settings take every value of the change: the key is
    // known, the value is of its type and within the schema's range, a mode
    // is "none", "manual" or "auto". The sentence on the first that is not.
    virtual Result<void> check(const GnomeProxyChange& change) = 0;
    // The whole change as one write of the settings backend, so a crash leaves
    // all of it or none. Fails with a sentence, changing nothing, on a key
    // that check() refuses or that is locked, or a backend that refused to
    // write; and a change the backend did not keep (dconf without its
    // session bus) fails too.
    virtual Result<void> write(const GnomeProxyChange& change) = 0;
};

// Told of a settings file of GIO's keyfile backend that could not be used
// (a FIFO, a huge file, not a key file) and was set aside whole.
using SettingsNotice = std::function<void(const std::string& sentence)>;

// The desktop's store, when the schema and its keys are installed and GIO
// has a backend that keeps settings (not the memory or null one); nullptr
// otherwise. Under the keyfile backend the file is looked at before GIO
// opens it, at this call and at every operation of the store: one that
// would hold GIO, or that GIO would write over, is set aside first.
std::shared_ptr<GnomeProxySettings> gnome_proxy_settings(const SettingsNotice& say = {});
// The store kept in one keyfile, as GIO's keyfile backend keeps it (tests).
// nullptr when the schema is not installed.
std::shared_ptr<GnomeProxySettings> gnome_proxy_settings_in_keyfile(std::filesystem::path keyfile,
                                                                    const SettingsNotice& say = {});

} // namespace platform
