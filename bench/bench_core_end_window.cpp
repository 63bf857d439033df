// The window between a direct core's end and the hold of traffic: requests
// run through the local bridge in front of the Velcor double, the core is
// killed (SIGKILL), and a process of someone else's binds the freed port as
// fast as it can. Prints, over the rounds, how soon the port was taken and
// how many connections and bytes of the bridge reached it. Then 20 deaths of
// the core with the health check running, and the threads left.
#include <poll.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "core_supervisor/core_supervisor.hpp"
#include "core_supervisor/supervisor_internal.hpp"
#include "doubles/velcor-double/velcor_double.hpp"
#include "http_bridge/http_bridge.hpp"
#include "platform/socket.hpp"
#include "support/fake_app.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The desktop's proxy as the supervisor sees it: its hold goes to the bridge.
class BridgeHold final : public core_supervisor::SystemProxyService {
public:
    platform::Result<void> apply(const core_supervisor::ProxyTarget&) override { return {}; }
    platform::Result<void> restore() override { return {}; }
    bool has_target() override { return false; }
    void hold_traffic() override {
        // main swaps the pointer each round under this same mutex, so a hold either finishes on a
        // live bridge or finds null and does nothing.
        std::lock_guard lock(mutex);
        if (bridge) bridge->hold_traffic();
    }
    std::mutex mutex;
    HttpBridge* bridge = nullptr;
};

// One request through the bridge, to the end of its answer.
void one_request(const platform::SocketAddress& bridge, const std::string& origin) {
    // A failed connect, write or read just ends the request: the clients call this in a loop, and
    // requests are expected to fail once the core is dead.
    auto s = platform::connect_tcp(bridge, std::chrono::seconds(2));
    if (!s) return;
    (void)s->set_read_timeout(std::chrono::seconds(2));
    if (!s->write_all("GET http://" + origin + "/ HTTP/1.1\r\nHost: " + origin + "\r\nConnection: close\r\n\r\n"))
        return;
    char buf[4096];
    // "Connection: close" lets the end of the stream mark the end of the answer, so nothing is
    // parsed. The timeout bounds each read at two seconds, so a client gets back to its running
    // flag.
    for (;;) {
        auto got = s->read_some(buf);
        if (!got || *got == 0) return;
    }
}

// The threads of this process, as the system counts them.
int process_threads() {
    std::FILE* f = std::fopen("/proc/self/status", "re");
    if (!f) return -1;
    char line[256];
    int n = -1;
    // sscanf leaves n alone on lines that don't match, so -1 survives if none does. The space in
    // the format also matches the tab after "Threads:".
    while (std::fgets(line, sizeof line, f))
        if (std::sscanf(line, "Threads: %d", &n) == 1) break;
    std::fclose(f);
    return n;
}

class QuickProbe final : public core_supervisor::TunnelProbe {
public:
    // Answers at once with a fixed figure and sends nothing through the tunnel, so the deaths come
    // from the script alone.
    std::optional<double> latency_ms(const std::string&) override { return 5.0; }
};

// Twenty deaths of a connected core under the retry, then a core that stays.
void twenty_deaths() {
    testing_support::FakeApp app(0.01);
    velcor_double::Session session(app.root() / "double");
    std::filesystem::create_directories(app.paths().app_dir / "identity");
    std::FILE* secondary = std::fopen((app.paths().app_dir / "identity" / "velcor-masque-secondary.toml").c_str(), "w");
    if (secondary) std::fclose(secondary);
    std::string script;
    // Sections #1 to #20 each listen, report it, sleep and exit with 1. Run 21 has no section, and
    // it is the one the wait below looks for.
    for (int n = 1; n <= 20; ++n)
        script += "[connect #" + std::to_string(n) +
                  "]\nlisten\nout 2026-01-01T00:00:00Z  INFO velcor: socks5 listening on ${socks}\nsleep 500\nexit 1\n";
    session.set_script(script);
    CoreProfile profile;
    profile.corePath = velcor_double::place(app.root() / "bin").string();
    profile.socksAddress = "127.0.0.1:0";
    CoreSupervisor sup;
    sup.wire({.probe = std::make_shared<QuickProbe>()});
    sup.start_log_emitter(app);
    // Counted after the supervisor and its log emitter are set up, so any threads of theirs are in
    // both figures.
    const int before = process_threads();
    if (!sup.connect(app, profile)) return;
    const auto until = Clock::now() + std::chrono::seconds(120);
    while (Clock::now() < until) {
        int runs = 0;
        for (const auto& r : session.records()) runs += r["mode"] == "connect" ? 1 : 0;
        // The state can read connected during a doomed run too, so the count matters: 20 deaths
        // plus the survivor make 21 connect records.
        if (runs == 21 && sup.status().state == "connected") break;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500)); // threads of the dead runs wind down
    // Read before stop_all, so the threads of the surviving connection are included.
    const int connection_threads = core_supervisor::inner_of(sup).threads.running();
    std::printf("20 core deaths: process threads %d before the connect, %d after; connection threads now %d\n", before,
                process_threads(), connection_threads);
    (void)sup.stop_all();
}

// A loopback web server: every request gets one small page.
class Origin {
public:
    Origin() : listener_(std::move(platform::TcpListener::bind(platform::SocketAddress::loopback(0)).value())) {
        address_ = listener_.local_address()->to_string();
        thread_ = std::thread([this] {
            for (;;) {
                auto c = listener_.accept();
                if (!c) return;
                // The detached thread owns its connection and captures nothing of Origin, so it
                // may outlive the object.
                std::thread([c = std::move(*c)]() mutable {
                    char buf[4096];
                    (void)c.set_read_timeout(std::chrono::seconds(2));
                    (void)c.read_some(buf);
                    (void)c.write_all("HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\nfrom origin");
                }).detach();
            }
        });
    }
    ~Origin() {
        // Waking makes the blocked accept fail, which ends the loop; a join without it would wait
        // forever.
        listener_.wake();
        thread_.join();
    }
    const std::string& address() const { return address_; }

private:
    platform::TcpListener listener_;
    std::string address_;
    std::thread thread_;
};

struct Round {
    double taken_ms = -1; // from the kill to the squatter's bind
    int connections = 0;  // of the bridge, at the squatter
    long bytes = 0;
};

} // namespace

int main() {
    constexpr int kRounds = 20;
    constexpr int kClients = 8;
    testing_support::FakeApp app;
    velcor_double::Session session(app.root() / "double");
    Origin origin;
    CoreProfile profile;
    profile.corePath = velcor_double::place(app.root() / "bin").string();
    profile.socksAddress = "127.0.0.1:0";
    // Keeps the supervisor from starting a replacement core while the squatter is counting.
    profile.autoReconnect = false;
    auto hold = std::make_shared<BridgeHold>();
    CoreSupervisor sup;
    sup.wire({.system_proxy = hold});
    sup.start_log_emitter(app);

    std::vector<Round> rounds;
    for (int round = 0; round < kRounds; ++round) {
        if (!sup.connect(app, profile)) return 1;
        const auto until = Clock::now() + std::chrono::seconds(20);
        while (sup.status().state != "connected" && Clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        const auto status = sup.status();
        // The profile asked for port 0, so the port the squatter must take is read from the
        // status.
        const auto core = platform::SocketAddress::parse(status.socksAddress);
        if (!core || !status.pid) return 1;
        auto bridge = HttpBridge::start(*core, app.timings());
        if (!bridge) return 1;
        {
            std::lock_guard lock(hold->mutex);
            hold->bridge = &*bridge;
        }
        std::atomic<bool> running{true};
        std::vector<std::thread> clients;
        for (int i = 0; i < kClients; ++i)
            clients.emplace_back([&] {
                while (running.load()) one_request(bridge->address(), origin.address());
            });
        std::this_thread::sleep_for(std::chrono::milliseconds(100)); // requests in flight

        Round r;
        std::atomic<bool> squatting{true};
        std::thread squatter([&] {
            const auto killed = Clock::now();
            std::optional<platform::TcpListener> taken;
            // Tries without a pause. The thread is started before the signal is sent, so early
            // binds fail while the core still has the port, and the first success comes as soon as
            // it can be had.
            while (squatting.load() && !taken) {
                auto bound = platform::TcpListener::bind(*core);
                if (bound) taken = std::move(*bound);
            }
            if (!taken) return;
            r.taken_ms = std::chrono::duration<double, std::milli>(Clock::now() - killed).count();
            const auto listen_until = Clock::now() + std::chrono::seconds(1);
            while (Clock::now() < listen_until) {
                pollfd p{taken->fd(), POLLIN, 0};
                // Polling in 20 ms steps lets the loop see its deadline when nobody connects;
                // accept alone would block past it.
                if (::poll(&p, 1, 20) <= 0) continue;
                auto c = taken->accept();
                if (!c) break;
                ++r.connections;
                (void)c->set_read_timeout(std::chrono::milliseconds(50));
                // One read of at most 512 bytes per connection: a longer request adds no more than
                // that, and a silent one counts as a connection with no bytes.
                char buf[512];
                if (auto got = c->read_some(buf)) r.bytes += static_cast<long>(*got);
            }
        });
        ::kill(static_cast<pid_t>(*status.pid), SIGKILL);
        // The squatter writes r without a lock, so r may be read only after this join. The clients
        // run on meanwhile, so the bridge has requests for the whole second the squatter listens.
        squatter.join();
        squatting = false;
        running = false;
        for (auto& t : clients) t.join();
        {
            // Cleared under the lock before the stop, since the bridge is destroyed at the end of
            // this round while the hold and the supervisor live on.
            std::lock_guard lock(hold->mutex);
            hold->bridge = nullptr;
        }
        bridge->stop();
        (void)sup.stop_all();
        rounds.push_back(r);
    }
    int reached = 0, total_connections = 0;
    long total_bytes = 0;
    double slowest = 0, fastest = 1e9;
    for (const auto& r : rounds) {
        // Counts rounds, not connections: rounds with 0, 3 and 1 connections give 2 reached and 4
        // in total.
        reached += r.connections > 0 ? 1 : 0;
        total_connections += r.connections;
        total_bytes += r.bytes;
        if (r.taken_ms >= 0) {
            slowest = std::max(slowest, r.taken_ms);
            fastest = std::min(fastest, r.taken_ms);
        }
    }
    std::printf("core killed under %d clients, %d rounds: port taken %.2f-%.2f ms after the kill\n", kClients, kRounds,
                fastest, slowest);
    std::printf("  rounds where the bridge reached the squatter: %d of %d; connections %d, bytes %ld\n", reached,
                kRounds, total_connections, total_bytes);
    // The supervisor and the origin above are still alive, so their threads are in both process
    // counts it prints.
    twenty_deaths();
    return 0;
}
