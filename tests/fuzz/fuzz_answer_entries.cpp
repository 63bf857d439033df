// The fuzz entries of what the program's own helpers answer: the SOCKS5
// listener's replies to every connection of the program's own, the probes'
// answers through the tunnel, the race's trial cores and the endpoint scan,
// the route memory's file, the tunnel launcher's lines both ways, and what
// a start through pkexec hears back.
#include <algorithm>
#include <string_view>
#include <vector>

#include "fuzz_doubles.hpp"
#include "fuzz_entries.hpp"
#include "latency/latency.hpp"
#include "platform/elevation.hpp"
#include "platform/elevation_internal.hpp"
#include "platform/utf8.hpp"
#include "profile/stored.hpp"
#include "race/race_internal.hpp"
#include "scanner/scanner.hpp"
#include "socks5/socks5_internal.hpp"
#include "tunnel_launcher/output_lines.hpp"
#include "tunnel_launcher/requests.hpp"

using fuzz::require;

namespace {

std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// The answers of a listener that is not what it should be: failure codes,
// address types, replies cut short or with the target's bytes behind them.
void socks5_exchange(std::string_view listener, bool keep_beyond) {
    using namespace socks5::socks5_steps;
    auto [ours, theirs] = fuzz::stream_pair();
    fuzz::send_and_end(theirs, listener);
    (void)ours.set_read_timeout(std::chrono::milliseconds(5000));
    platform::Result<void> failure;
    auto end = read_method_reply(ours, failure);
    if (end == ReplyEnd::replied) {
        require(send_request(ours, "example.org", 443).ok(), "the request is sent");
        std::string beyond;
        end = read_request_reply(ours, failure, keep_beyond ? &beyond : nullptr);
        if (end == ReplyEnd::replied)
            require(keep_beyond || beyond.empty(), "read past the reply without a place for it");
        require(beyond.size() < listener.size() || beyond.empty(), "more past the reply than the listener sent");
    }
    if (end != ReplyEnd::replied) require(!failure.ok() && !failure.error().empty(), "a failure names its reason");
    require(end != ReplyEnd::closed_unanswered || listener.empty() || listener == std::string_view("\x05\x00", 2),
            "an answered connection taken for an unanswered one");
}

// Short limits: each run ends at the end of its answer, never at a timeout.
const app::Timings& probe_timings() {
    static const app::Timings timings = [] {
        app::Timings t;
        t.latency_probe_limit = std::chrono::milliseconds(5000);
        t.speed_test_limit = std::chrono::milliseconds(5000);
        return t;
    }();
    return timings;
}

void latency_answer(std::string_view answer) {
    auto& tunnel = fuzz::tunnel_double();
    tunnel.set_answer(answer);
    if (auto ms = latency::latency_probe(tunnel.address(), probe_timings())) require(*ms >= 0, "a negative round trip");
}

void speed_answer(std::string_view answer) {
    auto& tunnel = fuzz::tunnel_double();
    tunnel.set_answer(answer);
    auto speed = latency::run_speed_test(tunnel.address(), probe_timings());
    if (speed) require(speed->bytes <= answer.size() && speed->mbps >= 0, "a speed of bytes never sent");
    else require(!speed.error().empty(), "a failure names its reason");
}

void trial_output(std::string_view output) {
    auto remedy = std::make_shared<race::internal::RemedySlot>();
    auto gateway = std::make_shared<race::internal::GatewaySlot>();
    int listening = 0, named = 0;
    race::internal::read_trial_output(
        fuzz::filled_pipe(output), remedy, gateway, [&] { ++listening; }, [&] { ++named; });
    if (auto g = gateway->get()) require(platform::is_valid_utf8(*g), "a gateway that is not text");
    for (std::string_view rest = output; !rest.empty();) {
        const auto nl = rest.find('\n');
        (void)race::internal::announces_listener(rest.substr(0, nl));
        rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    }
}

void scan_answer(std::string_view answer) {
    const app::Json value = app::Json::parse(answer.begin(), answer.end(), nullptr, false);
    if (value.is_discarded()) return;
    for (const auto& probe : scanner::parse_scan_results(value)) require(!probe.peer.empty(), "a probe of no peer");
    (void)scanner::parse_scan_candidate(value);
}

void route_memory_file(std::string_view text) {
    const auto file = fuzz::put_file("route-memory.json", text);
    const auto damaged = file.parent_path() / "route-memory.damaged.json";
    std::error_code ec;
    std::filesystem::remove(damaged, ec);
    int said = 0;
    const auto loaded = RouteMemory::load(file, [&](const std::string& sentence) {
        require(!sentence.empty(), "an empty sentence");
        ++said;
    });
    require(said <= 1, "more than one sentence for one file");
    require(loaded.memory == RouteMemory() || said == 0, "a damaged file's memory kept");
    // A file that could not be used is set aside whole, never written over.
    if (said == 1) require(!std::filesystem::exists(file) || !loaded.may_save, "a damaged file left to be saved over");
    require(RouteMemory::parse(loaded.memory.to_text()) == loaded.memory, "the memory reads back");
}

} // namespace

void fuzz_socks5_replies(const std::uint8_t* data, std::size_t size) {
    socks5_exchange(text_of(data, size), size % 2 == 0);
}

void fuzz_probe_answers(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return;
    using Reader = void (*)(std::string_view);
    static constexpr Reader readers[] = {latency_answer, speed_answer, trial_output, scan_answer, route_memory_file};
    readers[data[0] % std::size(readers)](text_of(data + 1, size - 1));
}

void fuzz_pkexec_answers(const std::uint8_t* data, std::size_t size) {
    namespace elevation = platform::elevation;
    if (size < 2) return;
    // The first byte sets pkexec's exit code (its own 126 and 127 the most
    // often), the second a signal that ended it; the rest is the helper's
    // output, then "--" and what was written on the error stream.
    static constexpr int codes[] = {126, 127, 0, 1};
    elevation::Answer answer;
    answer.status.code = data[0] < 192 ? codes[data[0] % std::size(codes)] : data[0];
    answer.status.signal = data[1] < 224 ? 0 : data[1] % 32;
    const auto [output, complaint] = fuzz::split_input(text_of(data + 2, size - 2));
    if (const auto nl = output.find('\n'); nl != std::string_view::npos)
        answer.first_line = std::string(output.substr(0, std::min(nl, elevation::kLongestFirstLine)));
    answer.complaint = std::string(complaint.substr(0, elevation::kLongestComplaint));
    if (elevation::says_ready(answer.first_line)) return;

    const platform::Error refusal = elevation::refusal_of("pkexec", answer);
    const std::string& text = refusal.text;
    require(!text.empty() && text.find('\n') == std::string::npos, "not one sentence a line");
    const bool refused = refusal.kind == platform::ErrorKind::permission_refused;
    require(refused == (text == "permission was refused"), "a refusal told by its words, not its kind");
    require(refusal.kind == platform::ErrorKind::none || refused, "a kind no caller expects");
    const auto& line = answer.first_line;
    const bool helper_failed = line && line->starts_with("failed ") && line->size() > 7;
    if (helper_failed) {
        require(text == platform::could_not_get_permission(line->substr(7)), "the helper's own sentence lost");
        return;
    }
    // Only pkexec's own answers for a prompt declined are a refusal; any
    // other end is said with the reason, and a plain end names how.
    const bool declined = answer.status.signal == 0 && (answer.status.code == 126 || answer.status.code == 127);
    require(!refused || declined, "an end that is no answer of the user's taken for a refusal");
    if (refused) return;
    const std::string frame = platform::could_not_get_permission("");
    require(text.starts_with(frame.substr(0, frame.size() - 1)) && text.ends_with(")"), "a failure not said as one");
    require(declined || text.find(answer.status.text()) != std::string::npos, "how pkexec ended is not said");
    require(!platform::is_valid_utf8(answer.complaint) || platform::is_valid_utf8(text),
            "a sentence cut in a character");
}

void fuzz_launcher_requests(const std::uint8_t* data, std::size_t size) {
    using tunnel_launcher::Request;
    const std::string_view text = text_of(data, size);
    std::vector<Request> whole, pieces;
    tunnel_launcher::RequestLines at_once, in_pieces;
    at_once.feed(text, [&](Request r) {
        whole.push_back(r);
        return true;
    });
    // The same requests however the bytes arrive: in pieces of a size the
    // first byte sets.
    const std::size_t step = size ? 1 + data[0] % 17 : 1;
    for (std::size_t at = 0; at < text.size(); at += step)
        in_pieces.feed(text.substr(at, step), [&](Request r) {
            pieces.push_back(r);
            return true;
        });
    require(whole == pieces, "requests read differently in pieces");
    // One request a line, and a start or a stop only from a line that says
    // just that.
    require(whole.size() == static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), "a request a line");
    std::size_t begin = 0;
    for (const Request r : whole) {
        const std::size_t end = text.find('\n', begin);
        std::string_view line = text.substr(begin, end - begin);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        require((r == Request::start) == (line == "start") && (r == Request::stop) == (line == "stop"),
                "a start or a stop from another line");
        require((r == Request::too_long) == (line.size() > tunnel_launcher::kLongestRequest), "the length bound");
        begin = end + 1;
    }

    // The other way: the engine's output as the launcher relays it, with a
    // bound small enough to be met, whole or in pieces.
    const std::size_t room = tunnel_launcher::kLineCut.size() + 1 + (size ? data[0] % 64 : 0);
    std::vector<std::string> relayed, relayed_in_pieces;
    tunnel_launcher::OutputLines lines(room), lines_in_pieces(room);
    lines.feed(text, [&](std::string_view l) { relayed.emplace_back(l); });
    lines.finish([&](std::string_view l) { relayed.emplace_back(l); });
    for (std::size_t at = 0; at < text.size(); at += step)
        lines_in_pieces.feed(text.substr(at, step), [&](std::string_view l) { relayed_in_pieces.emplace_back(l); });
    lines_in_pieces.finish([&](std::string_view l) { relayed_in_pieces.emplace_back(l); });
    require(relayed == relayed_in_pieces, "output relayed differently in pieces");
    std::size_t at = 0;
    for (const auto& l : relayed) {
        require(l.size() <= room && l.find('\n') == std::string::npos, "a relayed line past its bound");
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view original = text.substr(at, end - at);
        if (original.size() <= room) {
            require(l == original, "a line that fits relayed otherwise");
        } else {
            const std::string_view kept = std::string_view(l).substr(0, l.size() - tunnel_launcher::kLineCut.size());
            require(l.ends_with(tunnel_launcher::kLineCut) && original.starts_with(kept), "a cut line not marked");
            require(!platform::is_valid_utf8(original.substr(0, kept.size() + 4)) || platform::is_valid_utf8(kept),
                    "a line cut inside a character");
        }
        at = end + 1;
    }
}
