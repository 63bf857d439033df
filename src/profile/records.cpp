// Writers of the status, log and result records: one JSON object each, keys
// in the record's order, an unset value as null.
#include "profile/records.hpp"

#include <cmath>

using platform::Json;

namespace {

// An empty optional still gets its key, with null as the value. Only absence counts: a held 0 or
// empty string is written as it is.
template <class T>
Json or_null(const std::optional<T>& v) {
    return v ? Json(*v) : Json(nullptr);
}

// JSON has no form for NaN or infinity, so such a number is treated like an unset one. The check
// comes after the test for a value, since an empty optional may not be read.
Json finite_or_null(const std::optional<double>& v) { return v && std::isfinite(*v) ? Json(*v) : Json(nullptr); }

Json finite_or_null(double v) { return std::isfinite(v) ? Json(v) : Json(nullptr); }

// Starts from an explicit array, because a default Json is null: an empty list must come out as []
// and not as null.
Json text_list(const std::vector<std::string>& items) {
    Json a = Json::array();
    for (const auto& s : items) a.push_back(s);
    return a;
}

} // namespace

// The state is copied as it stands, with no check against the known names, and no key depends on
// it: an idle status carries the same keys as a connected one.
Json core_status_reply(const CoreStatus& s) {
    Json o = Json::object();
    o["state"] = s.state;
    o["pid"] = or_null(s.pid);
    o["corePath"] = or_null(s.corePath);
    o["version"] = or_null(s.version);
    o["transport"] = or_null(s.transport);
    o["endpoint"] = or_null(s.endpoint);
    o["socksAddress"] = s.socksAddress;
    o["latencyMs"] = finite_or_null(s.latencyMs);
    o["startedAt"] = or_null(s.startedAt);
    o["lastError"] = or_null(s.lastError);
    o["statusMessage"] = or_null(s.statusMessage);
    o["attempt"] = s.attempt;
    o["maxAttempts"] = s.maxAttempts;
    o["blocking"] = s.blocking;
    return o;
}

Json write_log_entry(const LogEntry& e) {
    Json o = Json::object();
    o["timestamp"] = e.timestamp;
    o["stream"] = e.stream;
    o["level"] = e.level;
    o["message"] = e.message;
    return o;
}

Json write_log_entries(const std::vector<LogEntry>& entries) {
    Json a = Json::array();
    for (const auto& e : entries) a.push_back(write_log_entry(e));
    return a;
}

Json write_core_info(const CoreInfo& i) {
    Json o = Json::object();
    o["available"] = i.available;
    o["path"] = or_null(i.path);
    o["version"] = or_null(i.version);
    o["message"] = i.message;
    return o;
}

Json write_tor_status(const TorStatus& s) {
    Json o = Json::object();
    o["state"] = s.state;
    o["pid"] = or_null(s.pid);
    o["socksPort"] = or_null(s.socksPort);
    // The 8-bit unsigned value becomes a JSON number, so 45 is written as 45 and not as a
    // character.
    o["bootstrap"] = s.bootstrap;
    o["bootstrapSummary"] = or_null(s.bootstrapSummary);
    o["lastError"] = or_null(s.lastError);
    return o;
}

Json write_chain_status(const ChainStatus& s) {
    Json o = Json::object();
    o["running"] = s.running;
    o["address"] = or_null(s.address);
    return o;
}

Json write_psiphon_status(const PsiphonStatus& s) {
    Json o = Json::object();
    o["state"] = s.state;
    o["pid"] = or_null(s.pid);
    o["socksPort"] = or_null(s.socksPort);
    o["exitRegion"] = or_null(s.exitRegion);
    // Keeps the order it is given. The sorting promised for this list has to be done by whoever
    // fills the record.
    o["availableRegions"] = text_list(s.availableRegions);
    o["lastError"] = or_null(s.lastError);
    o["statusMessage"] = or_null(s.statusMessage);
    return o;
}

Json write_lan_share_status(const LanShareStatus& s) {
    Json o = Json::object();
    o["running"] = s.running;
    o["address"] = or_null(s.address);
    o["open"] = s.open;
    return o;
}

Json write_speed_result(const SpeedResult& r) {
    Json o = Json::object();
    o["mbps"] = finite_or_null(r.mbps);
    o["bytes"] = r.bytes;
    o["seconds"] = finite_or_null(r.seconds);
    return o;
}

Json write_exit_info(const ExitInfo& i) {
    Json o = Json::object();
    o["ip"] = i.ip;
    o["country"] = i.country;
    o["colo"] = i.colo;
    o["warp"] = i.warp;
    o["gateway"] = i.gateway;
    o["chained"] = i.chained;
    return o;
}

Json write_endpoint_probe_reply(const EndpointProbe& p) {
    Json o = Json::object();
    o["peer"] = p.peer;
    o["rttMs"] = p.rttMs;
    return o;
}

// Candidates keep the order of the scan result; nothing is sorted or dropped here. The array is
// finished first and then moved into the object, which saves a copy.
Json write_scan_result(const ScanResult& r) {
    Json candidates = Json::array();
    for (const auto& p : r.candidates) candidates.push_back(write_endpoint_probe_reply(p));
    Json o = Json::object();
    o["candidates"] = std::move(candidates);
    o["transport"] = r.transport;
    o["fellBack"] = r.fellBack;
    return o;
}

// Gives a JSON string rather than an object, unlike the record writers above. There is no default
// case, so a compiler that checks switches can point out an outcome added to the enum but not
// here.
Json write_identity_outcome(IdentityFileOutcome outcome) {
    switch (outcome) {
        case IdentityFileOutcome::saved:
            return "saved";
        case IdentityFileOutcome::restored:
            return "restored";
        case IdentityFileOutcome::cancelled:
            return "cancelled";
    }
    // Reached only by a value outside the three enumerators.
    return "cancelled";
}

Json write_chain_nodes(const std::vector<ChainNode>& nodes) {
    Json a = Json::array();
    for (const auto& n : nodes) {
        Json o = Json::object();
        o["name"] = n.name;
        o["source"] = n.source;
        o["kind"] = n.kind;
        // A delay of 0 counts as no measurement, so unset and 0 both give null, while 120 gives
        // 120. The optional is tested before it is read.
        o["delay"] = n.delay && *n.delay != 0 ? Json(*n.delay) : Json(nullptr);
        o["unusable"] = or_null(n.unusable);
        // This member is a plain string, not an optional, so emptiness is what marks it as unset
        // and is turned into null.
        o["unusableKind"] = n.unusable_kind.empty() ? Json(nullptr) : Json(n.unusable_kind);
        a.push_back(std::move(o));
    }
    return a;
}

Json write_text_list(const std::vector<std::string>& lines) { return text_list(lines); }

// A negative indent puts everything on one line. The replace handler matters because the default
// one throws on invalid UTF-8, and log messages or paths may hold any bytes.
std::string compact_json(const Json& value) { return value.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Differs from compact_json only in the indent. save_profile measures this text against its size
// limit, so the indentation counts towards it.
std::string pretty_json(const Json& value) { return value.dump(2, ' ', false, Json::error_handler_t::replace); }
