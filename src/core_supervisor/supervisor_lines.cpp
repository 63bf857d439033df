// Core output: each line logged, then turned into the status and, while a
// direct connection is up, into what follows it (chain engine, LAN share,
// system proxy).
#include <array>
#include <charconv>
#include <cmath>

#include "carrier/carrier.hpp"
#include "core_supervisor/supervisor_internal.hpp"
#include "platform/elevation.hpp"
#include "platform/socket.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace core_supervisor {

namespace {

// Matched as written, upper and lower case included, anywhere in a line; finding either one moves
// the status to "scanning".
constexpr std::array kScanningPhrases{"hunting for a working", "verifying cached"};
struct TransportPhrase {
    std::string_view phrase;
    std::string_view id;
};
// The first phrase found sets the status's transport to its id. velcor_hop_of compares these ids
// with its own list to decide whether the hop carries UDP, so an id changed here must change there
// too.
constexpr std::array kTransportPhrases{
    TransportPhrase{"MASQUE transport: HTTP/2", "masque-h2"},
    TransportPhrase{"MASQUE transport: HTTP/3", "masque-h3"},
    TransportPhrase{"validating WireGuard tunnel", "wireguard"},
};
// Each phrase ends in a space, so the word right after it is the candidate address. They are tried
// in this order, and a phrase followed by something that is no address gives way to the next.
constexpr std::array kGatewayPhrases{"selected MASQUE gateway ", "selected WireGuard endpoint ",
                                     "using cloudflare edge ", "cached gateway ", "cached endpoint "};
// Kept in lower case because announced_listener looks for them in a lowered copy of the line. They
// match inside longer words as well, so "errors" counts as "error".
constexpr std::array kErrorWords{"failed", "could not", "cannot", "unable to", "refused", "already in use", "error"};
// Unlike the error words, these are compared with the line as the core wrote it, so their case
// matters.
constexpr std::array kReadinessPhrases{"socks5 server listening on ", "socks5 listening on "};
// Compared with a lowered copy of the line, so an entry with a capital letter would never match.
constexpr std::array kNoGatewayPhrases{"rescanning shortly", "no usable masque gateway found",
                                       "scan deadline reached with no gateway"};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }
bool starts_with(std::string_view text, std::string_view part) { return text.substr(0, part.size()) == part; }

using platform::ascii_lower;

// The length in bytes of the white space at `pos`, or 0.
std::size_t space_at(std::string_view s, std::size_t pos) {
    std::size_t end = pos;
    // decode_utf8 moves `end` past the character it reads, so the difference is that character's
    // length: 1 for a plain space, 3 for an ideographic one. Bytes that do not decode count as no
    // white space.
    const auto c = platform::decode_utf8(s, end);
    return c && platform::is_white_space(*c) ? end - pos : 0;
}

// The first word of `text`: skips leading white space, ends at the next.
std::string_view first_word(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto n = space_at(text, i);
        if (n == 0) break;
        i += n;
    }
    std::size_t j = i;
    while (j < text.size() && space_at(text, j) == 0) ++j;
    // Empty when the text is empty or only white space; callers have to expect that.
    return text.substr(i, j - i);
}

// The text after the first `phrase`, up to its second occurrence if any.
std::string_view after_phrase(std::string_view line, std::string_view phrase) {
    // The caller must have found `phrase` in the line already, as a missing one is not checked for
    // here. With "rtt 20ms rtt 30ms" and "rtt " the answer is "20ms ", so a repeated phrase never
    // lends its value to the first.
    const auto at = line.find(phrase);
    auto rest = line.substr(at + phrase.size());
    const auto again = rest.find(phrase);
    return again == std::string_view::npos ? rest : rest.substr(0, again);
}

std::string_view strip_trailing_punctuation(std::string_view word) {
    while (!word.empty() && (word.back() == ',' || word.back() == ')')) word.remove_suffix(1);
    return word;
}

// The whole text must be the number: "12.5" reads as 12.5, while "12.5x", " 12" and an empty text
// give nothing.
std::optional<double> read_decimal(std::string_view text) {
    if (text.empty()) return std::nullopt;
    double value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The listener a readiness line announces, unless the line reports a failure.
std::optional<std::string> announced_listener(std::string_view line) {
    const auto lower = ascii_lower(line);
    // Failure words are looked for before the address, so "socks5 listening on ... failed" does
    // not pass for a working listener even when a valid address follows the phrase.
    for (std::string_view w : kErrorWords)
        if (contains(lower, w)) return std::nullopt;
    for (std::string_view phrase : kReadinessPhrases) {
        if (!contains(line, phrase)) continue;
        const auto word = first_word(after_phrase(line, phrase));
        if (is_socket_address(word)) return std::string(word);
        // The first phrase present decides; when no address follows it, the other phrase is not
        // tried.
        return std::nullopt;
    }
    return std::nullopt;
}

} // namespace

bool is_socket_address(std::string_view text) { return socket_address_ip(text).has_value(); }

std::optional<std::string> socket_address_ip(std::string_view text) {
    // The last colon parts host from port, because an IPv6 host holds colons of its own.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos || colon + 1 >= text.size()) return std::nullopt;
    const auto port = text.substr(colon + 1);
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
    // The port must be digits to the end and at most 65535: "80a" and "65536" are refused, and 0
    // is accepted.
    if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;
    auto host = std::string(text.substr(0, colon));
    auto wanted = platform::IpLiteral::v4;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        // Brackets are the only way to be read as IPv6. Without them the host has to be an IPv4
        // literal, so a bare IPv6 address with a port is refused rather than split at a doubtful
        // colon.
        host = host.substr(1, host.size() - 2);
        wanted = platform::IpLiteral::v6;
    }
    if (platform::ip_literal(host) == wanted) return host;
    return std::nullopt;
}

std::string_view core_line_level(std::string_view line) {
    struct Marker {
        std::string_view inside, start, level;
    };
    // The order is the precedence: a line holding both " ERROR " and " WARN " is an error. The
    // spaces keep a longer word in the middle of a line from matching, but at the start of a line
    // the bare word is enough.
    static constexpr std::array kMarkers{Marker{" ERROR ", "ERROR", "error"}, Marker{" WARN ", "WARN", "warn"},
                                         Marker{" DEBUG ", "DEBUG", "debug"}, Marker{" TRACE ", "TRACE", "trace"}};
    for (const auto& m : kMarkers)
        if (contains(line, m.inside) || starts_with(line, m.start)) return m.level;
    return "info";
}

std::optional<std::string> parse_gateway_line(std::string_view line) {
    for (std::string_view phrase : kGatewayPhrases) {
        if (!contains(line, phrase)) continue;
        const auto word = first_word(after_phrase(line, phrase));
        if (word.empty()) return std::nullopt;
        // Log sentences may close a bracket or clause right after the address, and the port would
        // not read as a number with that mark still attached.
        const auto address = strip_trailing_punctuation(word);
        if (is_socket_address(address)) return std::string(address);
    }
    return std::nullopt;
}

std::optional<double> parse_latency(std::string_view line) {
    if (!contains(line, "rtt ")) return std::nullopt;
    const auto word = strip_trailing_punctuation(first_word(after_phrase(line, "rtt ")));
    // "ms" has to be tested before "s", since it ends in "s" too. "12ms" gives 12 and "0.025s"
    // gives 25; "350us" leaves "350u", which is no number, and gives nothing.
    if (word.size() >= 2 && word.substr(word.size() - 2) == "ms") return read_decimal(word.substr(0, word.size() - 2));
    if (!word.empty() && word.back() == 's') {
        if (auto secs = read_decimal(word.substr(0, word.size() - 1))) return *secs * 1000.0;
    }
    return std::nullopt;
}

std::uint16_t socket_address_port(std::string_view text, std::uint16_t fallback) {
    // Past this check the colon exists and the port is a number up to 65535, so the second parse
    // cannot fail and the cast loses nothing.
    if (!is_socket_address(text)) return fallback;
    unsigned value = 0;
    const auto port = text.substr(text.rfind(':') + 1);
    std::from_chars(port.data(), port.data() + port.size(), value);
    return static_cast<std::uint16_t>(value);
}

// Must be called with no supervisor lock held: the steps below take the traffic, connection,
// status and core locks in turn, each released before the next step. The line is logged before
// anything is judged, so lines of an ended run still reach the log.
void Inner::handle_core_line(std::string_view stream, std::string_view raw, std::optional<CoreRun> run) {
    const auto line = platform::trim_white_space(raw);
    push_log(stream, core_line_level(line), std::string(line));
    // A listener the core announces must answer before anything is pointed at it. Its port is
    // kept first: a core ended for one that does not answer leaves it held, for the retry.
    if (const auto word = run ? announced_listener(line) : std::nullopt) {
        keep_core_port(*word, *run);
        // Returning here keeps the line from reaching the status, which would otherwise say
        // "connected" on a listener that does not answer.
        if (auto refused = check_announced_listener(*word, *run)) return fail_core_run(*run, std::move(*refused));
    }

    // Stays true when there is no connection, so a listener line is then handled as a direct
    // core's; connected_follow_ups finds no connection and points nothing at it.
    bool core_alone = true;
    {
        std::lock_guard lock(connection_mutex);
        if (connection) core_alone = connection->profile.carriers.core_alone();
    }

    // The tunnel announced its listener: what follows it is pointed at it
    // first, so "connected" shows only once traffic goes where the user asked.
    if (core_alone)
        if (const auto word = announced_listener(line))
            if (!connected_follow_ups(*word, run)) return;

    // Filled in under the status lock and acted on after it is released, because what follows
    // takes the connection lock, which comes before the status lock in the lock order.
    bool connected_now = false;
    bool newly_connected = false;
    change_status([&](CoreStatus& st) {
        // A line of an earlier run (its readers drain after a newer core took
        // over) must not move the current run's status.
        const bool current = !run || (generation.load() == run->generation && st.pid == run->pid);
        // Without a pid no core is running, and nothing moves. Answering false also keeps the
        // emitter from being woken.
        if (!st.pid || !current) return false;
        // Compared with the result at the end, so a line that changes nothing is not reported. The
        // checks below run in order and the last match wins: a line that both names a listener and
        // says "reconnecting" ends as "reconnecting".
        const CoreStatus before = st;
        for (std::string_view p : kScanningPhrases)
            if (contains(line, p)) st.state = "scanning";
        for (const auto& t : kTransportPhrases) {
            if (contains(line, t.phrase)) {
                st.transport = std::string(t.id);
                st.state = "connecting";
                break;
            }
        }
        if (auto endpoint = parse_gateway_line(line)) st.endpoint = std::move(endpoint);
        if (auto rtt = parse_latency(line)) st.latencyMs = *rtt;
        if (const auto word = announced_listener(line)) {
            if (core_alone) {
                st.socksAddress = *word;
                st.state = "connected";
                st.blocking = false;
            } else {
                // A hop of a chain: the chain says "connected" once its last
                // hop carries, not this one.
                core_hop_ready = st.pid;
            }
        }
        if (contains(line, "reconnecting")) st.state = "reconnecting";
        if (contains(line, " ERROR ") || starts_with(line, "ERROR") || starts_with(line, "Error:")) {
            // Only the text after the first " - " is kept: "ERROR tunnel - dial refused" becomes
            // "dial refused". Without that separator the whole line is the error.
            const auto sep = line.find(" - ");
            st.lastError =
                std::string(platform::trim_white_space(sep == std::string_view::npos ? line : line.substr(sep + 3)));
        }
        // This holds for each later line while the core stays connected, not just the one that
        // connected it. `newly_connected` marks the change itself, so a latency line does not
        // start the registration again.
        if (st.state == "connected") {
            st.attempt = 0;
            // A proxy that could not be set keeps its sentence.
            if (!(st.statusMessage && st.statusMessage->starts_with(kProxyNotSet))) st.statusMessage.reset();
            connected_now = true;
            newly_connected = before.state != "connected";
        }
        return !(st == before);
    });

    // A connected core that reports a fruitless scan is left running; only one that is not
    // carrying yet is ended for it.
    if (!connected_now) {
        const auto lower = ascii_lower(line);
        bool no_gateway = false;
        for (std::string_view p : kNoGatewayPhrases)
            if (contains(lower, p)) no_gateway = true;
        if (no_gateway) {
            bool ended = false;
            {
                std::lock_guard lock(core_mutex);
                // Checked again under the core lock, as a newer core may have taken over since the
                // status was read, and it must not be ended for an older run's line.
                const bool current = !run || (generation.load() == run->generation && core_child &&
                                              static_cast<std::uint32_t>(core_child->pid()) == run->pid);
                // An empty try_wait means the process still runs. The child stays in core_child
                // here, unlike in fail_core_run, so the exit monitor can still see it end.
                if (current && core_child && !core_child->try_wait()) {
                    // The exit monitor reports the end as a failure, whose
                    // retry tries the other transport.
                    core_child->terminate();
                    ended = true;
                }
            }
            if (ended)
                push_log("supervisor", "warn",
                         "a full sweep found no gateway; trying the other transport rather than repeating it");
        }
    }

    if (newly_connected) {
        const auto secondary = services_copy().secondary;
        // Held while the registration thread is started, so the profile handed over belongs to the
        // connection that is active at that moment.
        std::lock_guard lock(connection_mutex);
        if (connection) {
            if (auto* handle = app.load()) ensure_secondary_identity(*handle, secondary, connection->profile);
        }
    }
}

// No value means either that the listener answers or that the run is no longer current, so it is
// no proof of a working listener.
std::optional<std::string> Inner::check_announced_listener(const std::string& announced, const CoreRun& run) {
    {
        std::lock_guard lock(status_mutex);
        // The pid is needed beside the generation, as a retry can start another core under the
        // same one. The lock is let go before the check below, which may wait for the whole time
        // limit.
        if (generation.load() != run.generation || status.pid != run.pid) return std::nullopt; // only logged
    }
    const auto address = platform::SocketAddress::parse(announced);
    if (!address) return std::nullopt; // announced_listener answers addresses only
    const auto* handle = app.load();
    // Before a connect has stored its application handle, the default timings apply.
    const auto limit = handle ? handle->timings().socket_connect_timeout : app::Timings{}.socket_connect_timeout;
    if (auto answered = carrier::check_socks5_listener(*address, limit); !answered)
        return "The Velcor core said it listens on " + announced + ", but " + answered.error();
    return std::nullopt;
}

void Inner::keep_core_port(const std::string& announced, const CoreRun& run) {
    {
        std::lock_guard lock(connection_mutex);
        // Only a direct core's port is kept here; the listeners of a chain's carriers are kept in
        // carrier_ports.
        if (!connection || !connection->profile.carriers.core_alone()) return;
    }
    std::string why;
    {
        std::lock_guard lock(core_mutex);
        // The run is checked and the listener copied under one hold of the core lock, so the copy
        // cannot come from a core that replaced this one.
        if (generation.load() != run.generation || !core_child ||
            static_cast<std::uint32_t>(core_child->pid()) != run.pid)
            return;
        auto copy = core_child->copy_listener(socket_address_port(announced, 0));
        // A copy that fails does not fail the connection: the core goes on, and the reason is
        // logged at debug level.
        if (copy) core_port.keep(std::move(*copy));
        else why = copy.error();
    }
    if (!why.empty())
        push_log("supervisor", "debug", "the port of the core is not kept for the moment it ends: " + why);
}

void Inner::release_core_port() { core_port.release(); }

void Inner::answer_on_kept_port(KeptPort& port, std::string_view whose) {
    // The caller gets no answer, so a port that could not be kept answering shows only as this
    // warning.
    if (auto answering = port.answer_as_held(); !answering)
        push_log(
            "supervisor", "warn",
            "the port of " + std::string(whose) + " is given up, as nothing can answer there: " + answering.error());
}

void Inner::fail_core_run(const CoreRun& run, std::string reason) {
    std::unique_ptr<platform::Child> ended;
    {
        std::lock_guard lock(core_mutex);
        if (generation.load() == run.generation && core_child &&
            static_cast<std::uint32_t>(core_child->pid()) == run.pid)
            ended = std::move(core_child);
    }
    if (!ended) return;
    ended->terminate();
    push_log("supervisor", "error", reason);
    // A chained start waiting for its core hop reads the reason here.
    change_current_status(run.generation, [&](CoreStatus& st) { st.lastError = reason; });
    // Stays true when the connection is gone. For a chain only the error text is left in the
    // status, and the chained start that waits for its hop deals with it.
    bool direct = true;
    {
        std::lock_guard lock(connection_mutex);
        direct = !connection || connection->profile.carriers.core_alone();
    }
    if (auto* handle = app.load(); handle && direct) handle_core_failure(*handle, run.generation, std::move(reason));
}

// False means one thing only: the connection was given up, and the line must not go on to the
// status. An outdated run answers true, as the status step turns its line away by itself.
bool Inner::connected_follow_ups(const std::string& announced, const std::optional<CoreRun>& run) {
    const std::uint64_t g = run ? run->generation : generation.load();
    {
        std::lock_guard lock(connection_mutex);
        if (!connection || connection->generation != g) return true;
        // A listener that is up ends the row of failures, so the next failure counts as the first.
        connection->failures = 0;
    }
    std::optional<CarrierHop> hop;
    {
        std::lock_guard lock(status_mutex);
        if (!status.pid || (run && status.pid != run->pid)) return true;
        // The hop is built from a copy, because the status must not show the new address before
        // traffic is pointed at it. The transport and endpoint in it come from lines read earlier.
        CoreStatus next = status;
        next.socksAddress = announced;
        hop = velcor_hop_of(next);
    }
    if (!hop) return true;
    // No lock is held here, since this takes the traffic and landing locks, which come before the
    // connection and status locks. With `if_needed`, a core that announces the same listener again
    // leaves a running engine alone.
    auto now = point_traffic_at(g, {*hop}, EngineStart::if_needed);
    if (now && now->started)
        push_log("supervisor", "info", "chain listening on " + *now->engine + "; every node dials through the tunnel");
    // A start overtaken by a stop is no failure of the chain, so the connection is not given up a
    // second time.
    if (now || now.error() == stopped_while_starting()) return true;
    // The user asked for the chain (or the full tunnel) in front of the
    // tunnel: without it traffic would skip what they chose.
    give_up_connection(g, "The tunnel is up but the chain did not start: " + now.error());
    return false;
}

std::optional<CarrierHop> velcor_hop_of(const CoreStatus& status) {
    if (!is_socket_address(status.socksAddress)) return std::nullopt;
    CarrierHop hop;
    hop.socks = status.socksAddress;
    static constexpr std::array kTcpOnly{"masque-h2", "masque-h3", "masque-in-masque", "wireguard-over-masque-h2",
                                         "wireguard-over-masque-h3"};
    // UDP is assumed unless the transport is in the list: "wireguard" and a transport not yet
    // known leave it true, "masque-h2" makes it false.
    hop.udp = true;
    if (status.transport)
        for (std::string_view t : kTcpOnly)
            if (*status.transport == t) hop.udp = false;
    hop.carrier = CarrierKind::velcor;
    // Only the IP is passed on, without port or brackets; an endpoint that is no address leaves
    // the gateway empty.
    if (status.endpoint) hop.gateway = socket_address_ip(*status.endpoint);
    if (status.corePath) hop.programs = {carrier::program_name(*status.corePath)};
    return hop;
}

std::optional<CarrierHop> Inner::tunnel_socks_from_status() {
    std::string bad;
    {
        std::lock_guard lock(status_mutex);
        // Not being connected is ordinary and gives nothing silently; being connected on something
        // that is no address is logged as an error below.
        if (status.state != "connected") return std::nullopt;
        if (auto hop = velcor_hop_of(status)) return hop;
        bad = status.socksAddress;
    }
    push_log("supervisor", "error",
             "the tunnel reports itself connected on " + bad +
                 ", which is not an address anything can be pointed at; treating it as not carrying traffic");
    return std::nullopt;
}

std::optional<CarrierHop> Inner::tunnel_socks_address() {
    CarrierKind exit = CarrierKind::velcor;
    {
        std::lock_guard lock(connection_mutex);
        // Traffic leaves through the last hop, which is the second carrier when there is one, else
        // the first. With Velcor first and Psiphon second, the address comes from the Psiphon
        // service and not from the status.
        if (connection) exit = connection->profile.carriers.second.value_or(connection->profile.carriers.first);
    }
    if (exit == CarrierKind::velcor) return tunnel_socks_from_status();
    const auto s = services_copy();
    // Velcor has returned above, so whatever is not Psiphon is taken as Tor. The reference points
    // into the local copy `s`, which has to outlive it.
    const auto& carrier = exit == CarrierKind::psiphon ? s.psiphon : s.tor;
    return carrier ? carrier->socks_address() : std::nullopt;
}

bool Inner::can_create_network_device(bool wanted) {
    if (!wanted) return false;
    const auto s = services_copy();
    // A wired elevation service is asked in place of the platform, not in addition to it. Lacking
    // the rights does not stop the connection: the answer is false, with a warning that it runs
    // without the full tunnel.
    if (s.elevation ? s.elevation->elevated() : platform::running_elevated()) return true;
    push_log("supervisor", "warn",
             "full tunnel is switched on but this copy cannot create a network device; running without it. "
             "Switch Full tunnel on again to be offered a restart.");
    return false;
}

} // namespace core_supervisor

void CoreSupervisor::handle_core_line(std::string_view stream, std::string_view line) {
    // No run is given, so the line counts as the current core's, and a listener it names is
    // neither probed nor has its port kept.
    inner_->handle_core_line(stream, line);
}
