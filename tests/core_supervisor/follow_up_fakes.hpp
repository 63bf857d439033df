#pragma once
// Fakes of what follows a connection. Every call is recorded, in order, in
// one shared log, so tests can see the order across services.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core_supervisor/follow_ups.hpp"
#include "platform/process.hpp"

namespace fakes {

using namespace core_supervisor;

class CallLog {
public:
    void add(std::string call) {
        {
            std::lock_guard lock(mutex_);
            calls_.push_back(call);
        }
        wait_at_gate(call);
    }
    // A follow-up that is held: the next call beginning with `prefix` waits
    // inside the fake, before it acts, until open_gate().
    void hold_at(std::string prefix) {
        std::lock_guard lock(gate_mutex_);
        gate_ = Gate{std::move(prefix)};
    }
    // Whether the held call has come (waited for up to `limit`).
    bool gate_reached(std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(gate_mutex_);
        return gate_changed_.wait_for(lock, limit, [&] { return gate_ && gate_->reached; });
    }
    void open_gate() {
        {
            std::lock_guard lock(gate_mutex_);
            if (gate_) gate_->open = true;
        }
        gate_changed_.notify_all();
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
    bool proxy_held = false;                  // held since the last apply
    std::optional<std::string> proxy_refusal; // what apply fails with
    std::optional<std::string> engine;
    bool engine_device = false;                         // the running engine has the network device
    std::optional<std::vector<CarrierHop>> engine_hops; // what the running engine fronts
    bool engine_held = false;                           // it turns everything away
    bool engine_can_hold = true;                        // hold_traffic succeeds with the device
    bool engine_can_carry = true;                       // carry_traffic succeeds while held
    std::optional<std::string> engine_refusal;          // what a start fails with
    std::optional<std::string> retired;                 // the engine a start beside it put aside
    ChainStart last_start;                              // what the last start was given
    bool lan_running = false;
    bool lan_held = false;
    LanSettings lan_settings; // what the running share was opened with
    std::atomic<bool> elevated{false};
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
    struct Gate {
        std::string prefix;
        bool reached = false;
        bool open = false;
    };
    void wait_at_gate(const std::string& call) {
        std::unique_lock lock(gate_mutex_);
        if (!gate_ || gate_->reached || !call.starts_with(gate_->prefix)) return;
        gate_->reached = true;
        gate_changed_.notify_all();
        gate_changed_.wait(lock, [&] { return gate_->open; });
    }
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::mutex gate_mutex_;
    std::condition_variable gate_changed_;
    std::optional<Gate> gate_;
};

class FakeSystemProxy final : public SystemProxyService {
public:
    explicit FakeSystemProxy(CallLog& log) : log_(log) {}
    platform::Result<void> apply(const ProxyTarget& t) override {
        log_.add(std::string("proxy.apply ") + (t.via_chain ? "chain " : "socks ") + t.address);
        std::lock_guard lock(log_.state_mutex);
        if (log_.proxy_refusal) return platform::fail(*log_.proxy_refusal);
        log_.target = t;
        log_.proxy_held = false;
        return {};
    }
    void hold_traffic() override {
        log_.add("proxy.hold");
        std::lock_guard lock(log_.state_mutex);
        if (log_.target) log_.proxy_held = true;
    }
    platform::Result<void> restore() override {
        log_.add("proxy.restore");
        std::lock_guard lock(log_.state_mutex);
        log_.target.reset();
        log_.proxy_held = false;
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
        std::string address = "127.0.0.1:7000";
        {
            std::lock_guard lock(log_.state_mutex);
            log_.last_start = s;
            // Beside a running engine, as the real one: a failed start leaves
            // it running, a started one puts it aside on a port of its own.
            const bool beside = s.beside_running && log_.engine;
            if (!beside) {
                log_.engine.reset();
                log_.engine_held = false;
            }
            if (log_.engine_refusal) return platform::fail(*log_.engine_refusal);
            log_.engine_held = false;
            if (beside) {
                log_.retired = log_.engine;
                address = *log_.engine == "127.0.0.1:7000" ? "127.0.0.1:7001" : "127.0.0.1:7000";
            }
            log_.engine = address;
            log_.engine_device = s.full_tunnel;
            log_.engine_hops = s.hops;
            hook = log_.on_chain_started;
        }
        if (hook) hook();
        return address;
    }
    void stop() override {
        log_.add("chain.stop");
        std::lock_guard lock(log_.state_mutex);
        log_.engine.reset();
        log_.retired.reset();
        log_.engine_held = false;
    }
    void retire(const std::string& listener) override {
        std::lock_guard lock(log_.state_mutex);
        if (log_.retired != listener) return;
        log_.retired.reset();
        log_.add("chain.retire " + listener);
    }
    bool hold_traffic() override {
        log_.add("chain.hold");
        std::lock_guard lock(log_.state_mutex);
        if (!log_.engine || !log_.engine_device || !log_.engine_can_hold) return false;
        log_.engine_held = true;
        return true;
    }
    bool carry_traffic() override {
        log_.add("chain.carry");
        std::lock_guard lock(log_.state_mutex);
        if (!log_.engine || !log_.engine_held || !log_.engine_can_carry) return false;
        log_.engine_held = false;
        return true;
    }
    std::optional<std::string> listen_address() override {
        log_.add("chain.listen_address");
        std::lock_guard lock(log_.state_mutex);
        return log_.engine;
    }
    std::optional<std::vector<CarrierHop>> fronted_hops() override {
        std::lock_guard lock(log_.state_mutex);
        if (!log_.engine) return std::nullopt;
        return log_.engine_hops;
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
        log_.lan_settings = settings;
        return LanShareStatus{true, "192.168.1.5:" + std::to_string(settings.port), !settings.asks_sign_in()};
    }
    // As the real share: a running one closes when `settings` do not
    // enable it and opens anew, held, when they differ.
    std::optional<platform::Result<std::string>> fit(const LanSettings& settings) override {
        {
            std::lock_guard lock(log_.state_mutex);
            if (!log_.lan_running || (settings.enabled && settings == log_.lan_settings)) return std::nullopt;
        }
        const bool closes = !settings.enabled;
        log_.add(closes ? "lan.fit closed" : "lan.fit opened " + std::to_string(settings.port));
        std::lock_guard lock(log_.state_mutex);
        log_.lan_running = !closes;
        log_.lan_held = !closes;
        log_.lan_settings = settings;
        return platform::Result<std::string>(closes ? "closed" : "opened anew");
    }
    void stop() override {
        log_.add("lan.stop");
        std::lock_guard lock(log_.state_mutex);
        log_.lan_running = false;
        log_.lan_held = false;
    }
    bool running() override {
        log_.add("lan.running");
        std::lock_guard lock(log_.state_mutex);
        return log_.lan_running;
    }
    void set_upstream(const std::string& upstream) override {
        log_.add("lan.set_upstream " + upstream);
        std::lock_guard lock(log_.state_mutex);
        log_.lan_held = false;
    }
    void hold_traffic() override {
        log_.add("lan.hold");
        std::lock_guard lock(log_.state_mutex);
        log_.lan_held = true;
    }

private:
    CallLog& log_;
};

class FakeElevation final : public ElevationCheck {
public:
    explicit FakeElevation(CallLog& log) : log_(log) {}
    bool elevated() override {
        log_.add("elevation");
        return log_.elevated.load();
    }

private:
    CallLog& log_;
};

// Psiphon or Tor as the supervisor sees it: a start answers a listener of
// its own (after `start_delay`), and `running` says whether its process lives.
class FakeCarrier final : public core_supervisor::CarrierService {
public:
    FakeCarrier(CallLog& log, CarrierKind kind, std::uint16_t port) : log_(log), kind_(kind), port_(port) {}

    platform::Result<std::string> start(const CoreProfile& profile,
                                        const std::optional<std::string>& upstream) override {
        const std::string name(carrier_kind_name(kind_));
        log_.add(name + ".start" + (upstream ? " via " + *upstream : "") +
                 (kind_ == CarrierKind::psiphon ? " region=" + profile.psiphon.egressRegion : ""));
        const int stops_before = stops.load();
        std::this_thread::sleep_for(start_delay);
        if (fail_with) return platform::fail(*fail_with);
        // As the real carriers do: a stop during the start ends it.
        if (stops.load() != stops_before)
            return platform::fail(std::string(carrier_display_name(kind_)) + " was stopped while it was starting");
        running = true;
        carrying = true;
        return "127.0.0.1:" + std::to_string(port_);
    }
    void stop() override {
        log_.add(std::string(carrier_kind_name(kind_)) + ".stop");
        ++stops;
        running = false;
        carrying = false;
        std::lock_guard lock(process_mutex);
        if (process) process->terminate();
    }
    std::optional<CarrierHop> socks_address() override {
        if (!carrying) return std::nullopt;
        return CarrierHop{"127.0.0.1:" + std::to_string(port_), false, kind_, std::nullopt};
    }
    bool is_running() override {
        std::lock_guard lock(process_mutex);
        if (process) return running && !process->try_wait();
        return running;
    }
    platform::UniqueFd end_signal() override {
        std::lock_guard lock(process_mutex);
        return process ? process->end_signal() : platform::UniqueFd();
    }
    // A real process standing for the carrier's, when a test gives one: its
    // end is what the carrier's end signal tells of.
    std::mutex process_mutex;
    std::unique_ptr<platform::Child> process;
    std::optional<std::string> exit_region() override { return region; }

    std::atomic<bool> running{false};
    std::atomic<int> stops{0};
    std::atomic<bool> carrying{false};
    std::chrono::milliseconds start_delay{0};
    std::optional<std::string> fail_with;
    std::optional<std::string> region;

private:
    CallLog& log_;
    CarrierKind kind_;
    std::uint16_t port_;
};

inline std::shared_ptr<SystemProxyService> CallLog::system_proxy() { return std::make_shared<FakeSystemProxy>(*this); }
inline std::shared_ptr<ChainEngineService> CallLog::chain() { return std::make_shared<FakeChain>(*this); }
inline std::shared_ptr<LanShareService> CallLog::lan_share() { return std::make_shared<FakeLanShare>(*this); }
inline std::shared_ptr<ElevationCheck> CallLog::elevation() { return std::make_shared<FakeElevation>(*this); }

} // namespace fakes
