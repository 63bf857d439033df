#pragma once
// What the race tests run against: Psiphon and Tor stand-ins whose starts a
// test scripts, a loopback "outside world" that answers the probe, and the
// probe itself, which asks for a DNS-over-HTTPS host through a SOCKS5 listener.
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>

#include "http_bridge/loopback_doubles.hpp"
#include "race/race.hpp"
#include "socks5/socks5.hpp"

namespace race_testing {

// A trial core that names its gateway, then listens and says so.
inline constexpr const char* kCarries =
    "err 2026-01-01T00:00:00Z  INFO velcor: selected MASQUE gateway 162.159.198.1:443, rtt 42ms\n"
    "listen\nout 2026-01-01T00:00:00Z  INFO velcor: socks5 listening on ${socks}\nhang\n";

// Ended and reaped (a zombie would still answer).
inline bool process_gone(std::int64_t pid) { return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// A carrier whose start carries after `delay` (through a SOCKS5 double that
// reaches the outside server) or fails with `failure`; stop() ends a start
// under way, as the real carriers' generation counters do.
class FakeWayOut final : public race::WayOut {
public:
    FakeWayOut(std::string name, platform::SocketAddress outside) : name_(std::move(name)) {
        socks_.route("cloudflare-dns.com", outside);
    }
    void script(std::chrono::milliseconds delay, std::optional<std::string> failure = std::nullopt) {
        std::lock_guard lock(mutex_);
        delay_ = delay;
        failure_ = std::move(failure);
    }
    // A start under way (and every later one) carries at once.
    void carry_now() {
        {
            std::lock_guard lock(mutex_);
            delay_ = std::chrono::milliseconds(0);
            failure_.reset();
            released_ = true;
        }
        cv_.notify_all();
    }
    platform::Result<std::string> start(const CoreProfile&) override {
        std::unique_lock lock(mutex_);
        const int generation = ++generation_;
        ++starts_;
        state_ = "starting";
        cv_.wait_for(lock, delay_, [&] { return generation_ != generation || released_; });
        if (generation_ != generation) return platform::fail(name_ + " was stopped while it was starting");
        if (failure_) {
            state_ = "idle";
            return platform::fail(*failure_);
        }
        state_ = "connected";
        return socks_.address().to_string();
    }
    void stop() override {
        {
            std::lock_guard lock(mutex_);
            ++generation_;
            state_ = "idle";
        }
        cv_.notify_all();
    }
    // Its SOCKS5 listener, as a start that carries answers it.
    platform::SocketAddress address() const { return socks_.address(); }
    std::string state() {
        std::lock_guard lock(mutex_);
        return state_;
    }
    int starts() {
        std::lock_guard lock(mutex_);
        return starts_;
    }

private:
    std::string name_;
    doubles::Socks5Double socks_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::chrono::milliseconds delay_{0};
    std::optional<std::string> failure_;
    bool released_ = false;
    int generation_ = 0;
    int starts_ = 0;
    std::string state_ = "idle";
};

// The outside world: one byte to whoever connects.
inline doubles::LoopbackServer answering_outside() {
    return doubles::LoopbackServer([](platform::TcpStream& s) { (void)s.write_all("H"); });
}

// Asks for cloudflare-dns.com:443 through the listener; one byte back carries.
inline platform::Result<void> probe_through(const platform::SocketAddress& socks,
                                            const std::function<bool()>& should_stop) {
    if (should_stop()) return platform::fail("no targets were tried");
    auto stream = socks5::socks5_connect(socks, "cloudflare-dns.com", 443, std::chrono::seconds(5));
    if (!stream) return platform::fail("cloudflare-dns.com: " + stream.error());
    (void)stream->set_read_timeout(std::chrono::seconds(5));
    char byte = 0;
    auto n = stream->read_some(std::span<char>(&byte, 1));
    if (!n) return platform::fail("cloudflare-dns.com: nothing came back: " + n.error());
    if (*n == 0) return platform::fail("cloudflare-dns.com: the connection closed without an answer");
    return {};
}

} // namespace race_testing
