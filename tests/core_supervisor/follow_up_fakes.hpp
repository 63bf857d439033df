#pragma once
// Fakes of what follows a connection. Every call is recorded, in order, in
// one shared log, so tests can see the order across services.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core_supervisor/follow_ups.hpp"

namespace fakes {

using namespace core_supervisor;

class CallLog {
public:
    void add(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    std::vector<std::string> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(calls_, {});
    }
    std::vector<std::string> peek() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

    std::shared_ptr<SystemProxyService> system_proxy();
    std::shared_ptr<ChainEngineService> chain();
    std::shared_ptr<LanShareService> lan_share();
    std::shared_ptr<ElevationCheck> elevation();

    // What the fakes hold, for tests to read or preset.
    std::mutex state_mutex;
    std::optional<ProxyTarget> target;
    std::optional<std::string> engine;
    bool lan_running = false;
    // Run inside the engine's start, after it is listening (tests use it to
    // stop in between).
    std::function<void()> on_chain_started;
    // What the supervisor gave the engine to tell of its end with.
    std::function<void(std::string)> engine_ended;
    // The engine ends by itself: it no longer runs, and the supervisor is told.
    void end_engine(std::string reason) {
        std::function<void(std::string)> tell;
        {
            std::lock_guard lock(state_mutex);
            engine.reset();
            tell = engine_ended;
        }
        if (tell) tell(std::move(reason));
    }

private:
    std::mutex mutex_;
    std::vector<std::string> calls_;
};

class FakeSystemProxy final : public SystemProxyService {
public:
    explicit FakeSystemProxy(CallLog& log) : log_(log) {}
    void apply(const ProxyTarget& t) override {
        log_.add(std::string("proxy.apply ") + (t.via_chain ? "chain " : "socks ") + t.address);
        std::lock_guard lock(log_.state_mutex);
        log_.target = t;
    }
    platform::Result<void> restore() override {
        log_.add("proxy.restore");
        std::lock_guard lock(log_.state_mutex);
        log_.target.reset();
        return {};
    }
    bool has_target() override {
        std::lock_guard lock(log_.state_mutex);
        return log_.target.has_value();
    }

private:
    CallLog& log_;
};

class FakeChain final : public ChainEngineService {
public:
    explicit FakeChain(CallLog& log) : log_(log) {}
    platform::Result<std::string> start(const ChainStart& s) override {
        std::string hops;
        if (s.hops)
            for (const auto& h : *s.hops) hops += h.socks + " udp=" + std::to_string(h.udp);
        log_.add("chain.start hops=" + hops + " port=" + std::to_string(s.socks_port));
        std::function<void()> hook;
        {
            std::lock_guard lock(log_.state_mutex);
            log_.engine = "127.0.0.1:7000";
            hook = log_.on_chain_started;
        }
        if (hook) hook();
        return std::string("127.0.0.1:7000");
    }
    void stop() override {
        log_.add("chain.stop");
        std::lock_guard lock(log_.state_mutex);
        log_.engine.reset();
    }
    std::optional<std::string> listen_address() override {
        log_.add("chain.listen_address");
        std::lock_guard lock(log_.state_mutex);
        return log_.engine;
    }
    void on_unexpected_end(std::function<void(std::string)> ended) override {
        std::lock_guard lock(log_.state_mutex);
        log_.engine_ended = std::move(ended);
    }

private:
    CallLog& log_;
};

class FakeLanShare final : public LanShareService {
public:
    explicit FakeLanShare(CallLog& log) : log_(log) {}
    platform::Result<LanShareStatus> start(const std::string& upstream, const LanSettings& settings) override {
        log_.add("lan.start " + upstream);
        std::lock_guard lock(log_.state_mutex);
        log_.lan_running = true;
        return LanShareStatus{true, "192.168.1.5:" + std::to_string(settings.port), !settings.asks_sign_in()};
    }
    void stop() override {
        log_.add("lan.stop");
        std::lock_guard lock(log_.state_mutex);
        log_.lan_running = false;
    }
    bool running() override {
        log_.add("lan.running");
        std::lock_guard lock(log_.state_mutex);
        return log_.lan_running;
    }
    void set_upstream(const std::string& upstream) override { log_.add("lan.set_upstream " + upstream); }

private:
    CallLog& log_;
};

class FakeElevation final : public ElevationCheck {
public:
    explicit FakeElevation(CallLog& log) : log_(log) {}
    bool elevated() override {
        log_.add("elevation");
        return false;
    }

private:
    CallLog& log_;
};

inline std::shared_ptr<SystemProxyService> CallLog::system_proxy() { return std::make_shared<FakeSystemProxy>(*this); }
inline std::shared_ptr<ChainEngineService> CallLog::chain() { return std::make_shared<FakeChain>(*this); }
inline std::shared_ptr<LanShareService> CallLog::lan_share() { return std::make_shared<FakeLanShare>(*this); }
inline std::shared_ptr<ElevationCheck> CallLog::elevation() { return std::make_shared<FakeElevation>(*this); }

} // namespace fakes
