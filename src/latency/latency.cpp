/*
 * Measures a tunnel from the outside: one function times a request, one counts a large download,
 * one reads the trace reply. Each opens its own SOCKS5 connection, sends a single HTTP request on
 * it and blocks the calling thread until it has a result. The download and the trace read until
 * the far side closes, which is how they know the reply has ended. Failures come back as values,
 * an empty optional from the probe and an error text from the other two.
 */
#include "latency/latency.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "app_handle/outside_hosts.hpp"
#include "carrier_probe/probe_request.hpp"
#include "platform/utf8.hpp"
#include "socks5/socks5.hpp"

namespace latency {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kRefused = "the tunnel refused the connection";

// A failed SOCKS5 connect through the tunnel, said once: the listener's own
// refusal already says so; a listener that is gone or a broken greeting is
// named after it.
platform::Error tunnel_refused(const std::string& error) {
    // An error that already begins with the phrase passes unchanged; one such as "timed out"
    // becomes "the tunnel refused the connection: timed out".
    if (error.starts_with(kRefused)) return platform::fail(error);
    return platform::fail(std::string(kRefused) + ": " + error);
}

} // namespace

std::optional<double> latency_probe(const platform::SocketAddress& socks, const app::Timings& timings) {
    const auto start = Clock::now();
    const auto limit = timings.latency_probe_limit;
    auto stream = socks5::socks5_connect(socks, app::kOutsideHosts.latency, 80, limit);
    if (!stream) return std::nullopt;
    if (!stream->set_read_timeout(limit) || !stream->set_write_timeout(limit)) return std::nullopt;
    if (!stream->write_all(carrier_probe::probe_request("HEAD", "/", app::kOutsideHosts.latency))) return std::nullopt;
    // One byte is enough to stop the clock, so the rest of the answer is left unread. A read of 0
    // means the far side closed without answering, which counts as a failed probe.
    char byte = 0;
    auto got = stream->read_some(std::span<char>(&byte, 1));
    if (!got || *got == 0) return std::nullopt;
    stream->close();
    // The start was taken before the connect, so the figure holds the SOCKS5 handshake as well as
    // the request and its answer.
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

platform::Result<SpeedResult> run_speed_test(const platform::SocketAddress& socks, const app::Timings& timings) {
    const auto limit = timings.speed_test_limit;
    auto stream = socks5::socks5_connect(socks, app::kOutsideHosts.throughput, 80, limit);
    if (!stream) return tunnel_refused(stream.error());
    if (auto r = stream->set_read_timeout(limit); !r) return std::move(r).take_error();
    const std::string path = "/__down?bytes=" + std::to_string(kSpeedTestBytes);
    if (auto sent = stream->write_all(carrier_probe::probe_request("GET", path, app::kOutsideHosts.throughput)); !sent)
        return platform::fail("could not send the request: " + sent.error());

    // One buffer, reused: only the count is kept.
    auto buffer = std::make_unique<char[]>(kSpeedTestBuffer);
    std::uint64_t total = 0;
    std::optional<Clock::time_point> started;
    for (;;) {
        auto got = stream->read_some(std::span<char>(buffer.get(), kSpeedTestBuffer));
        if (!got) return platform::fail("the transfer stopped early: " + got.error());
        if (*got == 0) break;
        // Set when the first data is in hand, so the connect and the wait for the server do not
        // lower the rate. It has a value whenever total is above 0.
        if (!started) started = Clock::now();
        total += *got;
    }
    // Taken before the close, so shutting the connection down is not counted as transfer time.
    const auto ended = Clock::now();
    stream->close();
    // Must come before started is read below: with no data it was never set.
    if (total == 0) return platform::fail("the endpoint sent nothing back");
    if (total < kSmallestTransfer)
        return platform::fail("only " + std::to_string(total) + " of " + std::to_string(kSpeedTestBytes) +
                              " bytes arrived before the connection closed");
    SpeedResult result;
    // The floor of a millisecond keeps the division finite when everything came in a single read.
    result.seconds = std::max(0.001, std::chrono::duration<double>(ended - *started).count());
    // Bytes to megabits per second: 10,000,000 bytes in 2 seconds are 80,000,000 bits, so 40.
    result.mbps = static_cast<double>(total) * 8.0 / result.seconds / 1'000'000.0;
    result.bytes = total;
    return result;
}

platform::Result<ExitInfo> exit_trace(const platform::SocketAddress& socks, bool chained, const app::Timings& timings) {
    const auto limit = timings.exit_trace_limit;
    auto stream = socks5::socks5_connect(socks, app::kOutsideHosts.trace, 80, limit);
    if (!stream) return tunnel_refused(stream.error());
    if (auto r = stream->set_read_timeout(limit); !r) return std::move(r).take_error();
    if (auto sent = stream->write_all(carrier_probe::probe_request("GET", "/cdn-cgi/trace", app::kOutsideHosts.trace));
        !sent)
        return platform::fail("could not send the request: " + sent.error());

    // A trace is a few hundred bytes; an endpoint that keeps sending is not
    // one, and must not fill the memory.
    std::string raw;
    char buffer[16384];
    for (;;) {
        auto got = stream->read_some(buffer);
        if (!got) return platform::fail("the reply was cut short: " + got.error());
        if (*got == 0) break;
        // Tested before the append, so raw never grows past the limit; a reply of exactly that
        // size is still accepted.
        if (raw.size() + *got > kTraceReplyLimit)
            return platform::fail("the trace endpoint sent more than 1 MiB, which is not a trace reply");
        raw.append(buffer, *got);
    }
    stream->close();

    const std::string reply = platform::lossy_utf8(raw);
    // The blank line ends the headers, and the 4 skips its "\r\n\r\n". The status code is not
    // looked at: an error page is refused below for want of an ip line.
    const auto end = reply.find("\r\n\r\n");
    if (end == std::string::npos) return platform::fail("the reply was not a complete HTTP response");
    const std::string_view body = std::string_view(reply).substr(end + 4);

    ExitInfo info;
    auto ip = trace_value(body, "ip");
    if (!ip || ip->empty()) return platform::fail("the reply carried no address");
    info.ip = std::move(*ip);
    info.country = trace_value(body, "loc").value_or("??");
    info.colo = trace_value(body, "colo").value_or("");
    info.warp = trace_value(body, "warp") == "on";
    info.gateway = trace_value(body, "gateway") == "on";
    info.chained = chained;
    return info;
}

std::optional<std::string> trace_value(std::string_view body, std::string_view key) {
    while (true) {
        const auto newline = body.find('\n');
        std::string_view line = body.substr(0, newline);
        if (newline != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > key.size() && line.substr(0, key.size()) == key && line[key.size()] == '=')
            return std::string(platform::trim_white_space(line.substr(key.size() + 1)));
        // No newline means this was the last line; otherwise the view moves past the newline, so
        // each round shortens it.
        if (newline == std::string_view::npos) return std::nullopt;
        body.remove_prefix(newline + 1);
    }
}

} // namespace latency
