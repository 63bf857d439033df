#pragma once
// The records the program answers with or sends as event payloads. Each is
// written only, as one compact JSON object with a fixed key order; a value the
// record does not hold is written as null, never left out.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/hex.hpp"
#include "platform/json.hpp"

// The supervisor's status. `CoreStatus{}` is the idle status.
struct CoreStatus {
    // "idle", "starting", "scanning", "connecting", "connected", "reconnecting", "error"
    std::string state = "idle";
    std::optional<std::uint32_t> pid;
    std::optional<std::string> corePath;
    std::optional<std::string> version;
    std::optional<std::string> transport;
    std::optional<std::string> endpoint;
    std::string socksAddress = "127.0.0.1:1819";
    std::optional<double> latencyMs;        // written as null when not finite
    std::optional<std::uint64_t> startedAt; // ms since 1970
    std::optional<std::string> lastError;
    std::optional<std::string> statusMessage;
    std::uint32_t attempt = 0;
    std::uint32_t maxAttempts = 8;
    bool blocking = false;

    static CoreStatus idle() { return CoreStatus{}; }
    bool operator==(const CoreStatus&) const = default;
};

// One line of the program's log.
struct LogEntry {
    std::uint64_t timestamp = 0; // ms since 1970
    std::string stream;          // "supervisor", "stdout", "stderr", "psiphon", "tor", "chain"
    std::string level;           // "info", "warn", "error", "debug", "trace"
    std::string message;

    bool operator==(const LogEntry&) const = default;
};

struct CoreInfo {
    bool available = false;
    std::optional<std::string> path;
    std::optional<std::string> version;
    std::string message;
};

struct TorStatus {
    std::string state = "idle"; // "idle", "connecting", "connected", "error"
    std::optional<std::uint32_t> pid;
    std::optional<std::uint16_t> socksPort;
    std::uint8_t bootstrap = 0; // percent
    std::optional<std::string> bootstrapSummary;
    std::optional<std::string> lastError;
};

struct ChainStatus {
    bool running = false;
    std::optional<std::string> address;
};

// `PsiphonStatus{}` is the initial status every start begins from.
struct PsiphonStatus {
    std::string state = "idle"; // "idle", "connecting", "connected", "error"
    std::optional<std::uint32_t> pid;
    std::optional<std::uint16_t> socksPort;
    std::optional<std::string> exitRegion;
    std::vector<std::string> availableRegions; // sorted in byte order
    std::optional<std::string> lastError;
    std::optional<std::string> statusMessage;
};

struct LanShareStatus {
    bool running = false;
    std::optional<std::string> address; // "{lan ip}:{port}"
    bool open = false;                  // no sign-in asked
};

struct SpeedResult {
    double mbps = 0;
    std::uint64_t bytes = 0;
    double seconds = 0;
};

struct ExitInfo {
    std::string ip;
    std::string country = "??";
    std::string colo;
    bool warp = false;
    bool gateway = false;
    bool chained = false;
};

struct EndpointProbe {
    std::string peer; // "IP:port", IPv6 in brackets
    std::uint64_t rttMs = 0;
};

struct ScanResult {
    std::vector<EndpointProbe> candidates;
    std::string transport;
    bool fellBack = false;
};

enum class IdentityFileOutcome { saved, restored, cancelled };

struct ChainNode {
    std::string name;
    std::string source;
    std::string kind;
    std::optional<std::uint32_t> delay; // null when none or 0
    std::optional<std::string> unusable;
    // Why, for the page to label it without reading the sentence: one of
    // kUnusableKinds; empty when the node can be used.
    std::string unusable_kind;
};

// What keeps a node from being used: a REALITY node this build's engine
// cannot authenticate with, or a QUIC node behind a hop that cannot carry it.
inline constexpr std::string_view kUnusableReality = "reality";
inline constexpr std::string_view kUnusableQuic = "quic";
inline constexpr std::array<std::string_view, 2> kUnusableKinds{kUnusableReality, kUnusableQuic};

// Writers: the JSON value of each record, keys in the record's order. A
// command answers the value; `.dump()` of it is the compact text.
platform::Json core_status_reply(const CoreStatus& status);
platform::Json write_log_entry(const LogEntry& entry);
platform::Json write_log_entries(const std::vector<LogEntry>& entries);
platform::Json write_core_info(const CoreInfo& info);
platform::Json write_tor_status(const TorStatus& status);
platform::Json write_chain_status(const ChainStatus& status);
platform::Json write_psiphon_status(const PsiphonStatus& status);
platform::Json write_lan_share_status(const LanShareStatus& status);
platform::Json write_speed_result(const SpeedResult& result);
platform::Json write_exit_info(const ExitInfo& info);
platform::Json write_endpoint_probe_reply(const EndpointProbe& probe);
platform::Json write_scan_result(const ScanResult& result);
platform::Json write_identity_outcome(IdentityFileOutcome outcome); // a bare JSON text
platform::Json write_chain_nodes(const std::vector<ChainNode>& nodes);
platform::Json write_text_list(const std::vector<std::string>& lines);

// The compact text of any JSON value the program writes: no white space,
// non-ASCII as UTF-8, and a byte that is not valid UTF-8 replaced rather than
// failing.
std::string compact_json(const platform::Json& value);
// Two-space indentation, one key per line, for the stored files.
std::string pretty_json(const platform::Json& value);

using platform::hex_lower;
