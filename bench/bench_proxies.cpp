// Loopback benchmark of the local proxies. One bulk transfer and many short
// requests to the same loopback origin through (a) a direct SOCKS5
// connection to the upstream, (b) the HTTP bridge, (c) the LAN share and,
// where installed, (d) privoxy and (e) tinyproxy, each forwarding to the same
// SOCKS5 upstream. Prints throughput, requests per second and the latency of
// a request, each also as a ratio to (a).
//
// Run inside the loopback-only namespace: scripts/in-netns build/bench/bench_bench_proxies
// [--bulk-mib N] [--requests N] [--rounds N]. Outside it the two peers are skipped.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_bridge/http_bridge.hpp"
#include "http_bridge/loopback_doubles.hpp"
#include "http_bridge/socks5.hpp"
#include "lan_share/lan_share.hpp"
#include "platform/process.hpp"
#include "support/fake_app.hpp"

namespace {

using platform::SocketAddress;
using platform::TcpStream;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kSmallBody = 512;
std::uint64_t g_bulk_bytes = 512ull << 20;

// The origin: "/bulk" answers g_bulk_bytes, anything else kSmallBody bytes.
void serve_origin(TcpStream& s) {
    std::string head;
    char buffer[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto n = s.read_some(buffer);
        if (!n || *n == 0) return;
        head.append(buffer, *n);
    }
    const bool bulk = head.find(" /bulk ") != std::string::npos;
    const std::uint64_t length = bulk ? g_bulk_bytes : kSmallBody;
    std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(length) + "\r\nConnection: close\r\n\r\n";
    if (!bulk) reply.append(kSmallBody, 's');
    if (!s.write_all(reply)) return;
    if (bulk) {
        const std::string chunk(1 << 16, 'b');
        for (std::uint64_t left = length; left > 0;) {
            auto n = std::min<std::uint64_t>(left, chunk.size());
            if (!s.write_all(std::string_view(chunk.data(), n))) return;
            left -= n;
        }
    }
    s.shutdown_write();
    (void)doubles::read_to_end(s);
}

// Bytes of the body that came back, or nothing on any failure.
using Fetch = std::function<std::optional<std::uint64_t>(const std::string& path)>;

// The status line of the last reply that was not a 200, for the report.
std::string g_last_refusal;
std::mutex g_refusal_mutex;

std::optional<std::uint64_t> body_bytes(TcpStream& s, const std::string& request) {
    if (!s.write_all(request)) return std::nullopt;
    std::vector<char> buffer(1 << 16);
    std::string head;
    std::uint64_t total = 0;
    bool in_body = false;
    for (;;) {
        auto n = s.read_some(std::span<char>(buffer.data(), buffer.size()));
        if (!n) return std::nullopt;
        if (*n == 0) break;
        if (in_body) {
            total += *n;
            continue;
        }
        head.append(buffer.data(), *n);
        if (auto end = head.find("\r\n\r\n"); end != std::string::npos) {
            if (head.compare(0, 12, "HTTP/1.1 200") != 0 && head.compare(0, 12, "HTTP/1.0 200") != 0) {
                std::lock_guard lock(g_refusal_mutex);
                g_last_refusal = head.substr(0, head.find('\r'));
                return std::nullopt;
            }
            total = head.size() - end - 4;
            in_body = true;
        }
    }
    if (!in_body) return std::nullopt;
    return total;
}

// Every way names the origin by this host name; the SOCKS5 upstream maps it
// onto the loopback origin.
constexpr const char* kOriginName = "origin.bench";
std::string authority(const SocketAddress& origin) { return std::string(kOriginName) + ":" + std::to_string(origin.port); }

Fetch direct_socks(SocketAddress socks, SocketAddress origin) {
    return [=](const std::string& path) -> std::optional<std::uint64_t> {
        auto s = http_bridge::socks5_connect(socks, kOriginName, origin.port, 20s);
        if (!s) return std::nullopt;
        return body_bytes(*s, "GET " + path + " HTTP/1.1\r\nHost: " + authority(origin) + "\r\nConnection: close\r\n\r\n");
    };
}

Fetch http_proxy(SocketAddress proxy, SocketAddress origin) {
    return [=](const std::string& path) -> std::optional<std::uint64_t> {
        auto s = platform::connect_tcp(proxy, 20s);
        if (!s) return std::nullopt;
        (void)s->set_no_delay();
        return body_bytes(*s, "GET http://" + authority(origin) + path + " HTTP/1.1\r\nHost: " + authority(origin) +
                                  "\r\nConnection: close\r\n\r\n");
    };
}

struct Figures {
    double mib_per_s = 0;
    double requests_per_s = 0;
    double latency_us = 0;
    bool ok = false;
};

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

Figures measure(const Fetch& fetch, int requests, int rounds) {
    Figures f;
    std::vector<double> bulk;
    for (int r = 0; r < rounds; ++r) {
        auto start = Clock::now();
        auto got = fetch("/bulk");
        double t = seconds_since(start);
        if (!got || *got != g_bulk_bytes) return f;
        bulk.push_back(static_cast<double>(*got) / (1 << 20) / t);
    }
    std::sort(bulk.begin(), bulk.end());
    f.mib_per_s = bulk[bulk.size() / 2];

    // Latency: one request after the other, each on a new connection.
    auto start = Clock::now();
    for (int i = 0; i < requests; ++i)
        if (fetch("/small") != kSmallBody) return f;
    f.latency_us = seconds_since(start) / requests * 1e6;

    // Requests per second: 16 clients at once.
    constexpr int kClients = 16;
    std::atomic<int> failures{0};
    start = Clock::now();
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c)
        clients.emplace_back([&] {
            for (int i = 0; i < requests / kClients; ++i)
                if (fetch("/small") != kSmallBody) ++failures;
        });
    for (auto& t : clients) t.join();
    if (failures > 0) return f;
    f.requests_per_s = (requests / kClients) * kClients / seconds_since(start);
    f.ok = true;
    return f;
}

std::optional<std::filesystem::path> find_program(const std::string& name) {
    for (const char* dir : {"/usr/sbin", "/usr/bin", "/sbin", "/bin"}) {
        std::filesystem::path p = std::filesystem::path(dir) / name;
        if (std::filesystem::exists(p)) return p;
    }
    return std::nullopt;
}

std::uint16_t free_port() {
    auto l = platform::TcpListener::bind(SocketAddress::loopback(0));
    return l ? l->local_address()->port : 0;
}

// A peer proxy run as a child for the length of the benchmark.
struct Peer {
    std::string label;
    std::unique_ptr<platform::Child> child;
    SocketAddress address;
    std::string skipped;  // why it did not run
};

Peer start_peer(const std::string& label, const std::string& program, const std::filesystem::path& dir,
                const std::function<std::string(std::uint16_t)>& config, std::vector<std::string> args_before_config) {
    Peer peer{label, nullptr, {}, ""};
    if (std::getenv("CORBELLANE_IN_NETNS") == nullptr) {
        peer.skipped = "run inside scripts/in-netns to include it";
        return peer;
    }
    auto path = find_program(program);
    if (!path) {
        peer.skipped = "not installed";
        return peer;
    }
    const std::uint16_t port = free_port();
    const auto file = dir / (program + ".conf");
    std::ofstream(file) << config(port);
    platform::ProcessSpec launch;
    launch.program = *path;
    launch.args = std::move(args_before_config);
    launch.args.push_back(file.string());
    launch.pipe_output = false;
    auto child = platform::spawn(launch);
    if (!child) {
        peer.skipped = child.error();
        return peer;
    }
    peer.child = std::move(child).value();
    peer.address = SocketAddress::loopback(port);
    const auto until = Clock::now() + 10s;
    while (Clock::now() < until) {
        if (platform::connect_tcp(peer.address, 1s).ok()) return peer;
        if (peer.child->try_wait()) break;
        std::this_thread::sleep_for(20ms);
    }
    peer.child->terminate();
    peer.child.reset();
    peer.skipped = "did not start listening";
    return peer;
}

std::string ratio(double value, double base) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", base > 0 ? value / base : 0.0);
    return text;
}

}  // namespace

int main(int argc, char** argv) {
    int requests = 2000;
    int rounds = 3;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string flag = argv[i];
        if (flag == "--bulk-mib") g_bulk_bytes = std::stoull(argv[i + 1]) << 20;
        else if (flag == "--requests") requests = std::max(16, std::stoi(argv[i + 1]));
        else if (flag == "--rounds") rounds = std::max(1, std::stoi(argv[i + 1]));
    }

    testing_support::TempDir dir;
    doubles::LoopbackServer origin(serve_origin);
    doubles::Socks5Double socks;
    socks.route(kOriginName, origin.address());
    auto bridge = HttpBridge::start(socks.address());
    if (!bridge) {
        std::fprintf(stderr, "the bridge did not start: %s\n", bridge.error().c_str());
        return 1;
    }
    LanDoor door;
    LanSettings share;
    share.enabled = true;
    share.port = 0;
    auto opened = door.start(socks.address(), share);
    if (!opened) {
        std::fprintf(stderr, "the LAN share did not open: %s\n", opened.error().c_str());
        return 1;
    }
    const std::string share_port = opened->address->substr(opened->address->rfind(':') + 1);
    const std::string socks_text = socks.address().to_string();

    std::vector<Peer> peers;
    peers.push_back(start_peer(
        "(d) privoxy", "privoxy", dir.path(),
        [&](std::uint16_t port) {
            return "listen-address 127.0.0.1:" + std::to_string(port) + "\nforward-socks5 / " + socks_text +
                   " .\nconfdir /etc/privoxy\nlogdir " + dir.path().string() + "\n";
        },
        {"--no-daemon"}));
    peers.push_back(start_peer(
        "(e) tinyproxy", "tinyproxy", dir.path(),
        [&](std::uint16_t port) {
            return "Port " + std::to_string(port) + "\nListen 127.0.0.1\nTimeout 60\nMaxClients 200\n"
                   "LogLevel Critical\nUpstream socks5 " + socks_text + "\n";
        },
        {"-d", "-c"}));

    struct Way {
        std::string label;
        Fetch fetch;
    };
    std::vector<Way> ways = {
        {"(a) direct SOCKS5", direct_socks(socks.address(), origin.address())},
        {"(b) HTTP bridge", http_proxy(bridge->address(), origin.address())},
        {"(c) LAN share", http_proxy(SocketAddress::loopback(static_cast<std::uint16_t>(std::stoi(share_port))),
                                     origin.address())},
    };
    for (auto& p : peers)
        if (p.child) ways.push_back({p.label, http_proxy(p.address, origin.address())});

    std::printf("bulk %llu MiB (median of %d), %d short requests (%d bytes) one after another and from 16 clients\n",
                static_cast<unsigned long long>(g_bulk_bytes >> 20), rounds, requests, static_cast<int>(kSmallBody));
    std::printf("%-20s %12s %7s %12s %7s %12s %7s\n", "way", "bulk MiB/s", "x (a)", "requests/s", "x (a)",
                "latency us", "x (a)");
    Figures base;
    for (const auto& way : ways) {
        Figures f = measure(way.fetch, requests, rounds);
        if (!f.ok) {
            std::printf("%-20s failed: a transfer did not complete (%s)\n", way.label.c_str(),
                        g_last_refusal.empty() ? "no reply" : g_last_refusal.c_str());
            g_last_refusal.clear();
            continue;
        }
        if (way.label.starts_with("(a)")) base = f;
        std::printf("%-20s %12.0f %7s %12.0f %7s %12.1f %7s\n", way.label.c_str(), f.mib_per_s,
                    ratio(f.mib_per_s, base.mib_per_s).c_str(), f.requests_per_s,
                    ratio(f.requests_per_s, base.requests_per_s).c_str(), f.latency_us,
                    ratio(f.latency_us, base.latency_us).c_str());
    }
    for (const auto& p : peers)
        if (!p.child) std::printf("%-20s skipped: %s\n", p.label.c_str(), p.skipped.c_str());
    for (auto& p : peers)
        if (p.child) p.child->terminate();
    return 0;
}
