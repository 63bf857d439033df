/*
 * Sends single HTTP/1.1 requests to the chain engine's controller and waits for a newly started
 * engine to answer and to bring its tunnel device up. chain_api_request opens a new connection for
 * each call, writes the request, then reads status line, headers and body, in that order, through
 * one ReplyReader. The reader keeps unread bytes in buffer_ from pos_ on and pulls more through a
 * callback, where a stop or the deadline can end the request. wait_chain_ready and wait_chain_tun
 * repeat such requests until one shows the wanted state, the caller gives up or their own deadline
 * passes. The calls block their thread.
 */
#include "chain/chain_control.hpp"

#include <algorithm>
#include <thread>

#include "platform/json.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace chain {
namespace {

using platform::ascii_lower;
using platform::is_ascii_space;

constexpr std::size_t kReadBuffer = 8192;
constexpr std::string_view kUnreadable = "the chain gave an unreadable reply";
constexpr std::string_view kBadFraming = "the chain framed its reply in a way we cannot read";
constexpr std::string_view kStoppedWhileStarting = "the chain was stopped while it was starting";

// A chunk size: hex digits with one optional leading "+", at most 64 bits.
std::optional<std::uint64_t> parse_chunk_size(std::string_view s) {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        int d = -1;
        if (c >= '0' && c <= '9') d = c - '0';
        else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
        // Checked before the shift: once v is above UINT64_MAX >> 4, four more bits would push the
        // top ones out. Sixteen f digits still pass, a seventeenth digit after them does not;
        // leading zeros cost nothing.
        if (d < 0 || v > (UINT64_MAX >> 4)) return std::nullopt;
        v = (v << 4) | static_cast<std::uint64_t>(d);
    }
    return v;
}

} // namespace

// True when bytes were added, false at the end of the stream. Consumed bytes are dropped first and
// pos_ goes back to 0, so callers must work out offsets again after each call. A failed read
// leaves the unread bytes in place, which read_rest relies on.
platform::Result<bool> ReplyReader::fill() {
    if (pos_ > 0) {
        buffer_.erase(0, pos_);
        pos_ = 0;
    }
    if (taken_ >= most_) {
        // One byte more than allowed tells a reply that ends right at the
        // limit from one that goes on.
        char probe;
        auto got = read_some_(&probe, 1);
        if (!got) return std::move(got).take_error();
        if (*got == 0) return false;
        return platform::fail(std::string(kTooMuch));
    }
    char chunk[kReadBuffer];
    // Capping the read keeps taken_ from passing most_: with most_ at 10000 and a first read of
    // 8192, the next asks for at most 1808.
    auto got = read_some_(chunk, std::min(sizeof chunk, most_ - taken_));
    if (!got) return std::move(got).take_error();
    taken_ += *got;
    buffer_.append(chunk, *got);
    return *got > 0;
}

// The line keeps its "\n", so an empty result can only mean the stream has ended, while a blank
// line comes back as "\n" or "\r\n". A last line without a newline is returned as it is.
platform::Result<std::string> ReplyReader::read_line() {
    for (;;) {
        const auto nl = buffer_.find('\n', pos_);
        if (nl != std::string::npos) {
            std::string line = buffer_.substr(pos_, nl + 1 - pos_);
            pos_ = nl + 1;
            return line;
        }
        auto more = fill();
        if (!more) return std::move(more).take_error();
        if (!*more) {
            std::string rest = buffer_.substr(pos_);
            buffer_.clear();
            pos_ = 0;
            return rest;
        }
    }
}

// Exactly n bytes, or a failure if the stream ends first; bytes already buffered by read_line are
// used before more are read.
platform::Result<std::string> ReplyReader::read_exact(std::size_t n) {
    while (buffer_.size() - pos_ < n) {
        auto more = fill();
        if (!more) return std::move(more).take_error();
        if (!*more) return platform::fail("the stream ended early");
    }
    std::string out = buffer_.substr(pos_, n);
    pos_ += n;
    return out;
}

// What is left up to the end of the stream. A read error other than kTooMuch also counts as the
// end and what came before it is returned, so the caller has to check for itself whether its own
// stop or deadline caused it.
platform::Result<std::string> ReplyReader::read_rest() {
    for (;;) {
        auto more = fill();
        if (!more && more.error() == kTooMuch) return std::move(more).take_error();
        if (!more || !*more) break;
    }
    std::string out = buffer_.substr(pos_);
    buffer_.clear();
    pos_ = 0;
    return out;
}

// The second word of the line as a number: "HTTP/1.1 204 No Content" gives 204. The first word is
// skipped unchecked.
platform::Result<int> parse_status_line(std::string_view line) {
    std::size_t i = 0;
    auto next_piece = [&]() -> std::string_view {
        while (i < line.size() && is_ascii_space(line[i])) ++i;
        const std::size_t start = i;
        while (i < line.size() && !is_ascii_space(line[i])) ++i;
        return line.substr(start, i - start);
    };
    next_piece();
    std::string_view code = next_piece();
    if (!code.empty() && code.front() == '+') code.remove_prefix(1);
    // Five digits at most keep v within 99999, so the int cannot overflow before the range check
    // below.
    if (code.empty() || code.size() > 5) return platform::fail(std::string(kUnreadable));
    int v = 0;
    for (char c : code) {
        if (c < '0' || c > '9') return platform::fail(std::string(kUnreadable));
        v = v * 10 + (c - '0');
    }
    if (v > 65535) return platform::fail(std::string(kUnreadable));
    return v;
}

// Joins the chunks: "5;x=1", "hello", "0" gives "hello", with the part from ";" on ignored.
platform::Result<std::string> read_chunked_body(ReplyReader& reader) {
    std::string body;
    for (;;) {
        auto line = reader.read_line();
        if (!line) return std::move(line).take_error();
        if (line->empty()) return platform::fail(std::string(kCutShort));
        std::string_view size_text = platform::trim_white_space(*line);
        size_text = size_text.substr(0, size_text.find(';'));
        // A blank line where a size should be is skipped; only an empty string, the end of the
        // stream, is an error.
        if (size_text.empty()) continue;
        const auto size = parse_chunk_size(size_text);
        if (!size) return platform::fail(std::string(kBadFraming));
        if (*size == 0) break;
        // Compared by subtraction because body.size() + *size could wrap for a huge size. body
        // never grows past kMostBody, so the difference cannot go below zero.
        if (*size > kMostBody - body.size()) return platform::fail(std::string(kTooMuch));
        auto data = reader.read_exact(static_cast<std::size_t>(*size));
        if (!data) return platform::fail("the chain stopped mid-reply: " + data.error());
        // The line break after the data is read and dropped next. If the stream ends there, the
        // next size line comes back empty and the reply counts as cut short.
        body += *data;
        (void)reader.read_line();
    }
    // Checked on the whole body, since a chunk border may fall inside a multi-byte character.
    if (!platform::is_valid_utf8(body)) return platform::fail("the chain sent something that is not text");
    return body;
}

namespace {

// A Content-Length value: decimal digits alone.
std::optional<std::uint64_t> parse_length(std::string_view s) {
    s = platform::trim_white_space(s);
    // Nineteen digits always fit in 64 bits, so the loop needs no overflow check.
    if (s.empty() || s.size() > 19) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return v;
}

} // namespace

// Returns the body of a 2xx reply; any other status is a failure. give_up is asked before
// connecting and then before each read, not during the connect or the write.
platform::Result<std::string> chain_api_request(const ChainController& controller, std::string_view method,
                                                std::string_view path, std::optional<std::string_view> body,
                                                const RequestLimits& limits) {
    using Clock = std::chrono::steady_clock;
    auto deadline = Clock::now() + limits.deadline;
    if (limits.not_after && *limits.not_after < deadline) deadline = *limits.not_after;
    const auto left = [&] {
        // Never negative, and rounded down: less than a millisecond left already counts as none.
        return std::max(std::chrono::milliseconds(0),
                        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };
    const auto given_up = [&] { return limits.give_up && limits.give_up(); };

    if (given_up()) return platform::fail(std::string(kStoppedMidRequest));
    auto stream = platform::connect_tcp(controller.address, std::max(left(), std::chrono::milliseconds(1)));
    if (!stream) return platform::fail("the chain is not answering: " + stream.error());

    const std::string_view payload = body.value_or(std::string_view{});
    std::string request;
    request.reserve(256 + payload.size());
    request.append(method).append(" ").append(path).append(" HTTP/1.1\r\n");
    request.append("Host: 127.0.0.1:").append(std::to_string(controller.address.port)).append("\r\n");
    request.append("Authorization: Bearer ").append(controller.secret).append("\r\n");
    request.append("Content-Type: application/json\r\n");
    request.append("Content-Length: ").append(std::to_string(payload.size())).append("\r\n");
    // Asks the engine to close after replying; a body with neither length nor chunks is read until
    // that close.
    request.append("Connection: close\r\n\r\n").append(payload);
    // An engine that reads nothing must not hold the write for ever either.
    if (auto t = stream->set_write_timeout(std::max(left(), std::chrono::milliseconds(1))); !t)
        return std::move(t).take_error();
    if (auto w = stream->write_all(request); !w) return platform::fail("cannot reach the chain: " + w.error());

    // Each read waits at most one stop check, so a stop or the deadline ends
    // the request however slowly (or never) the engine answers.
    std::optional<std::string> ended; // why the reads were ended from our side
    ReplyReader reader([&](char* buf, std::size_t n) -> platform::Result<std::size_t> {
        for (;;) {
            if (given_up()) ended = std::string(kStoppedMidRequest);
            else if (left().count() == 0) ended = std::string(kNotInTime);
            if (ended) return platform::fail(*ended);
            // std::clamp needs its lower bound not above its upper one, so stop_check must be at
            // least 1 ms.
            if (auto t = stream->set_read_timeout(std::clamp(left(), std::chrono::milliseconds(1), limits.stop_check));
                !t)
                return std::move(t).take_error();
            auto got = stream->read_some(std::span<char>(buf, n));
            // A timeout here only means one stop check went by, so the loop goes round to test the
            // stop and the deadline. It is told apart by its text, which must match the stream's
            // wording exactly.
            if (!got && got.error() == "the read timed out") continue;
            return got;
        }
    });
    // A stop or timeout from our side reaches the callers wrapped in other words; ended restores
    // the plain reason.
    const auto failed = [&](std::string text) { return platform::fail(ended ? *ended : std::move(text)); };

    auto status_line = reader.read_line();
    if (!status_line) return failed("the chain gave no reply: " + status_line.error());
    auto status = parse_status_line(*status_line);
    if (!status) return std::move(status).take_error();

    bool chunked = false;
    std::optional<std::uint64_t> length;
    for (;;) {
        auto header = reader.read_line();
        if (!header) return failed(header.error());
        if (header->empty()) return platform::fail(std::string(kCutShort));
        if (*header == "\n" || *header == "\r\n") break;
        // Lower-casing the whole line lets names, and the value "chunked", match in any case.
        const std::string lower = ascii_lower(*header);
        constexpr std::string_view kTransferEncoding = "transfer-encoding:";
        constexpr std::string_view kContentLength = "content-length:";
        if (lower.size() >= kTransferEncoding.size() && lower.starts_with(kTransferEncoding))
            chunked = lower.find("chunked", kTransferEncoding.size()) != std::string::npos;
        if (lower.starts_with(kContentLength))
            length = parse_length(std::string_view(lower).substr(kContentLength.size()));
    }

    std::string reply;
    // Chunked framing wins over a Content-Length. A length that did not parse leaves `length`
    // empty, so the body is read to the end of the stream.
    if (chunked) {
        auto decoded = read_chunked_body(reader);
        if (!decoded) return failed(decoded.error());
        reply = std::move(*decoded);
    } else if (length) {
        if (*length > kMostBody) return platform::fail(std::string(kTooMuch));
        auto exact = reader.read_exact(static_cast<std::size_t>(*length));
        if (!exact) return failed(std::string(kCutShort));
        reply = std::move(*exact);
        // Unlike in a chunked body, bytes that are not UTF-8 do not fail the request here: the
        // text is emptied and the status decides.
        if (!platform::is_valid_utf8(reply)) reply.clear();
    } else {
        auto rest = reader.read_rest();
        if (!rest) return std::move(rest).take_error();
        // read_rest hides read errors, so without this check a stopped request would pass off a
        // partial body as a whole one.
        if (ended) return platform::fail(*ended);
        reply = std::move(*rest);
        if (!platform::is_valid_utf8(reply)) reply.clear();
    }
    if (*status < 200 || *status > 299)
        return platform::fail("the chain refused that request (" + std::to_string(*status) + ")");
    return reply;
}

// Ready means that GET /version got a 2xx reply. Failed tries are repeated after chain_poll, and
// the last one's text goes into the final error.
platform::Result<void> wait_chain_ready(const ChainController& controller, const app::Timings& timings,
                                        const GiveUp& give_up) {
    const auto deadline = std::chrono::steady_clock::now() + timings.chain_ready_deadline;
    RequestLimits limits = RequestLimits::from(timings, give_up);
    // Caps each request at the overall deadline, so one begun late cannot run past it.
    limits.not_after = deadline;
    std::string last = "the chain did not start";
    for (;;) {
        if (give_up && give_up()) return platform::fail(std::string(kStoppedWhileStarting));
        if (std::chrono::steady_clock::now() >= deadline)
            return platform::fail("the chain did not become ready: " + last);
        auto reply = chain_api_request(controller, "GET", "/version", std::nullopt, limits);
        if (reply) return {};
        last = reply.error();
        std::this_thread::sleep_for(timings.chain_poll);
    }
}

// Waits until GET /configs reports tun.enable as true; a failed request or an unexpected reply
// just leads to another try.
platform::Result<void> wait_chain_tun(const ChainController& controller, const app::Timings& timings,
                                      const GiveUp& give_up) {
    const auto deadline = std::chrono::steady_clock::now() + timings.chain_tun_deadline;
    RequestLimits limits = RequestLimits::from(timings, give_up);
    limits.not_after = deadline;
    while (std::chrono::steady_clock::now() < deadline) {
        if (give_up && give_up()) return platform::fail(std::string(kStoppedWhileStarting));
        if (auto reply = chain_api_request(controller, "GET", "/configs", std::nullopt, limits)) {
            // With exceptions off, bad JSON gives a value that is not an object, so the checks
            // below turn it down.
            const auto j = platform::Json::parse(*reply, nullptr, false);
            if (j.is_object() && j.contains("tun") && j["tun"].is_object() && j["tun"].contains("enable") &&
                j["tun"]["enable"] == true)
                return {};
        }
        std::this_thread::sleep_for(timings.chain_poll);
    }
    // Running out of time gives this text whatever the tries ran into, failed requests included.
    return platform::fail(std::string(kTunNeedsPermission));
}

} // namespace chain
