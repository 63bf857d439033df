#pragma once
// The two small files that carry state from one run to the next:
// route-memory.json (which way out worked on which network) and
// system-proxy-backup.json (the user's own proxy settings).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/result.hpp"

// ---------------------------------------------------------------- route memory

enum class Remedy { ech, fragment }; // JSON "ech", "fragment"

struct Route {
    std::string carrier; // "velcor", "psiphon", "tor"
    std::optional<std::string> protocol;
    std::optional<std::string> transport;
    bool fragment = false;
    std::optional<std::string> ech;

    bool operator==(const Route&) const = default;
};

struct Entry {
    std::optional<Route> route;
    std::uint64_t wonAt = 0;                     // s since 1970
    std::optional<std::uint64_t> engineFailedAt; // s since 1970
    std::optional<Remedy> remedy;
    std::uint64_t seenAt = 0; // s since 1970

    bool operator==(const Entry&) const = default;
};

struct LoadedRouteMemory;

struct RouteMemory {
    std::map<std::string, Entry> networks; // by network key, byte order

    static constexpr std::size_t kMaxNetworks = 32;
    static constexpr std::uint64_t kMaxAgeSecs = 1'209'600;           // 14 days
    static constexpr std::uint64_t kEngineFailureWindowSecs = 21'600; // 6 hours

    // Never fails: a missing file is an empty memory, and so is one that
    // cannot be the memory (not a plain file, far larger than the memory
    // ever is, unreadable, or not a memory's text). Such a file is first set
    // aside whole as route-memory.damaged.json (or -2, ...) beside it, so
    // that no save writes over it, and `say` hears one sentence of why and
    // where it went.
    static LoadedRouteMemory load(const std::filesystem::path& path,
                                  const std::function<void(const std::string&)>& say = {});
    // The same for a text already read.
    static RouteMemory parse(std::string_view text);
    // Pretty text: two-space indentation, no final line break.
    std::string to_text() const;
    // Creates the folder, then replaces the file atomically (a reader sees
    // the old text or the new one whole). The error is the system's text.
    platform::Result<void> save(const std::filesystem::path& path) const;

    // Drops entries seen kMaxAgeSecs or more before `now`, then the oldest
    // (smallest seenAt, then first key) while more than kMaxNetworks remain.
    void prune(std::uint64_t now);
    // A winning way out on a network: engine failure and remedy cleared when
    // the carrier is "velcor"; route, wonAt and seenAt set. Then trimmed.
    void record_win(const std::string& network, const Route& route, std::uint64_t now);
    // A failure of the core's own lane: engineFailedAt set when `mark_failed`,
    // remedy replaced when one is named, seenAt set. Then trimmed.
    void record_engine_failure(const std::string& network, bool mark_failed, std::optional<Remedy> remedy,
                               std::uint64_t now);

    // What a race on this network should lean on: the entry's remedy, and its
    // route when that is an engine route that won less than 14 days ago with
    // no engine failure in the last 6 hours. Times later than `now` count as
    // now. Changes nothing.
    struct Recall {
        std::optional<Route> route;
        std::optional<Remedy> remedy;
        bool operator==(const Recall&) const = default;
    };
    Recall recall(const std::string& network, std::uint64_t now) const;

    bool operator==(const RouteMemory&) const = default;
};

// What RouteMemory::load found. `may_save` is false when a file that could
// not be used still stands at the path: a save would write over it.
struct LoadedRouteMemory {
    RouteMemory memory;
    bool may_save = true;
};

// ---------------------------------------------------------------- system proxy backup

struct MacProxyService {
    std::string name;
    bool enabled = false;
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const MacProxyService&) const = default;
};

struct ProxyBackup {
    struct Windows {
        bool enabled = false;
        std::string server;
        std::string bypass;
        bool operator==(const Windows&) const = default;
    };
    struct MacOs {
        std::vector<MacProxyService> services;
        bool operator==(const MacOs&) const = default;
    };
    struct Gnome {
        std::string mode;
        std::string host;
        std::int64_t port = 0;
        bool operator==(const Gnome&) const = default;
    };

    // KDE's kioslaverc, whose [Proxy Settings] group the program changes.
    struct Kde {
        bool fileExisted = false; // kioslaverc was there at all
        std::string group;        // the group exactly as it stood, header line included; "" when there was none
        bool operator==(const Kde&) const = default;
    };

    using Settings = std::variant<Windows, MacOs, Gnome, Kde>;
    // Spelled out: inside this class its nested records are not complete yet,
    // so clang takes the variant's defaulted constructor as deleted.
    ProxyBackup() : settings(Windows{}) {}
    ProxyBackup(Settings s, nlohmann::ordered_json extra_members = {})
        : settings(std::move(s)), extra(std::move(extra_members)) {}

    Settings settings; // "platform": "windows", "macos", "gnome", "kde"
    // Members beyond the variant's own, in the file's order (null when none):
    // what a store keeps besides the record's fields. Written after them.
    nlohmann::ordered_json extra;

    // The JSON reader's sentence on a malformed text, a platform word other
    // than the four, a missing key, a wrong type or a key given twice.
    static platform::Result<ProxyBackup> parse(std::string_view text);
    // Pretty text, "platform" first.
    std::string to_text() const;

    bool operator==(const ProxyBackup&) const = default;
};
