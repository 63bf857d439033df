// Loopback benchmark of the speed test. The same loopback origin serves the
// throughput endpoint's 10,000,000 bytes; each round times (a) run_speed_test
// through a SOCKS5 listener, (b) a plain read of the same reply through the
// same listener (same request, same 64 KiB buffer, the clock from the first
// data) and (c) the same read straight from the origin. Prints the median
// Mbps of each and the ratios of (a) to (b) and (b) to (c).
//
// Run inside the loopback-only namespace:
//   scripts/in-netns build/bench/bench_probes [--rounds N]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app_handle/outside_hosts.hpp"
#include "carrier_probe/probe_request.hpp"
#include "http_bridge/loopback_doubles.hpp"
#include "latency/latency.hpp"
#include "socks5/socks5.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using platform::TcpStream;

void serve_download(TcpStream& s) {
    if (doubles::read_head(s).find("\r\n\r\n") == std::string::npos) return;
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\nConnection: close\r\n\r\n";
    if (!s.write_all(head)) return;
    const std::string chunk(1 << 16, 'b');
    for (std::uint64_t left = latency::kSpeedTestBytes; left > 0;) {
        const auto n = std::min<std::uint64_t>(left, chunk.size());
        if (!s.write_all(std::string_view(chunk.data(), n))) return;
        left -= n;
    }
}

// Megabits per second of one plain read of the reply on `stream`.
double raw_read(TcpStream stream) {
    const auto host = app::kOutsideHosts.throughput;
    if (!stream.write_all(carrier_probe::probe_request("GET", "/__down?bytes=10000000", host))) return 0;
    auto buffer = std::make_unique<char[]>(latency::kSpeedTestBuffer);
    std::uint64_t total = 0;
    Clock::time_point started{};
    for (;;) {
        auto n = stream.read_some(std::span<char>(buffer.get(), latency::kSpeedTestBuffer));
        if (!n || *n == 0) break;
        if (total == 0) started = Clock::now();
        total += *n;
    }
    const double seconds = std::max(0.001, std::chrono::duration<double>(Clock::now() - started).count());
    return static_cast<double>(total) * 8 / seconds / 1e6;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    int rounds = 15;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--rounds") rounds = std::max(1, std::atoi(argv[++i]));

    doubles::LoopbackServer origin(serve_download);
    doubles::Socks5Double socks;
    socks.route(std::string(app::kOutsideHosts.throughput), origin.address());

    std::vector<double> probe, through, direct;
    for (int r = 0; r < rounds; ++r) {
        auto result = latency::run_speed_test(socks.address());
        if (!result) {
            std::fprintf(stderr, "speed test failed: %s\n", result.error().c_str());
            return 1;
        }
        probe.push_back(result->mbps);
        auto s = socks5::socks5_connect(socks.address(), app::kOutsideHosts.throughput, 80, std::chrono::seconds(10));
        if (s) through.push_back(raw_read(std::move(s).value()));
        auto d = platform::connect_tcp(origin.address(), std::chrono::seconds(10));
        if (d) direct.push_back(raw_read(std::move(d).value()));
    }
    const double a = median(probe), b = median(through), c = median(direct);
    std::printf("speed test, 10,000,000 bytes over loopback, median of %d rounds\n", rounds);
    std::printf("  run_speed_test through SOCKS5   %9.0f Mbps\n", a);
    std::printf("  raw read through SOCKS5         %9.0f Mbps\n", b);
    std::printf("  raw read straight from origin   %9.0f Mbps\n", c);
    std::printf("  ratio speed test / raw (SOCKS5) %9.2f\n", b > 0 ? a / b : 0.0);
    std::printf("  ratio raw SOCKS5 / raw direct   %9.2f\n", c > 0 ? b / c : 0.0);
    return 0;
}
