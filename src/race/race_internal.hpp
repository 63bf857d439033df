#pragma once
// The moving parts of a race, shared by its .cpp files and its tests: the
// cancel flag, the outcome channel, the lock-guarded slots, the register of
// trial cores, and the thread bodies.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "app_handle/app_handle.hpp"
#include "core_supervisor/core_supervisor.hpp"
#include "platform/process.hpp"
#include "platform/unique_fd.hpp"
#include "race/lanes.hpp"
#include "race/race.hpp"

namespace race::internal {

using Clock = std::chrono::steady_clock;

// Set once, when the race has decided. Waits on it end the moment it is set.
class CancelFlag {
public:
    void set();
    bool is_set() const { return set_.load(); }
    // Sleeps until `until` unless the flag is set first; true when it is set.
    bool wait_until(Clock::time_point until);
    // The same, also ending early once `woken` holds (checked at each wake()).
    bool wait_until(Clock::time_point until, const std::function<bool()>& woken);
    // Wakes the waits so that they look at their own condition again.
    void wake();

private:
    std::atomic<bool> set_{false};
    std::mutex mutex_;
    std::condition_variable cv_;
};

// What one lane came to: carried (with the gateway its core named) or failed (with why).
struct Outcome {
    bool carried = false;
    std::optional<std::string> text;
    static Outcome carried_via(std::optional<std::string> gateway) { return {true, std::move(gateway)}; }
    static Outcome failed(std::string why) { return {false, std::move(why)}; }
};

struct OutcomeMessage {
    Outcome outcome;
    Lane lane;
    std::uint64_t seconds = 0; // since the worker began
};

// Unbounded, many senders, one receiver; closed once every sender is gone.
struct ChannelState {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<OutcomeMessage> queue;
    std::size_t senders = 0;
    bool receiver = true;
    bool interrupted = false; // the race was abandoned: receiving ends now
    // Every receive from now on answers none at once.
    void interrupt();
};

class Sender {
public:
    explicit Sender(std::shared_ptr<ChannelState> state);
    Sender(const Sender& other) : Sender(other.state_) {}
    Sender(Sender&& other) noexcept : state_(std::move(other.state_)) {}
    Sender& operator=(const Sender&) = delete;
    ~Sender();
    // Dropped without notice once the receiver is gone.
    void send(OutcomeMessage message);

private:
    std::shared_ptr<ChannelState> state_;
};

class Receiver {
public:
    explicit Receiver(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {}
    Receiver(Receiver&&) = default;
    ~Receiver();
    // The next message; none once the channel is closed and empty.
    std::optional<OutcomeMessage> recv();
    // The same, giving up at `until`.
    std::optional<OutcomeMessage> recv_until(Clock::time_point until);

private:
    std::shared_ptr<ChannelState> state_;
};

struct Channel {
    Sender sender;
    Receiver receiver;
    std::weak_ptr<ChannelState> state; // to interrupt the receiving
};
Channel make_channel();

// One value behind its own lock, held only to read or replace it.
template <class T>
class Slot {
public:
    void put(T value) {
        std::lock_guard lock(mutex_);
        value_ = std::move(value);
    }
    std::optional<T> get() const {
        std::lock_guard lock(mutex_);
        return value_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<T> value_;
};
using RemedySlot = Slot<Remedy>;
using GatewaySlot = Slot<std::string>;

// One trial core: its trial asks whether it exited, the race may end it.
class TrialCore {
public:
    explicit TrialCore(std::unique_ptr<platform::Child> child) : child_(std::move(child)) {}
    // Its exit status once it ended, without waiting; the system's reason
    // when it cannot be asked.
    platform::Result<std::optional<platform::ExitStatus>> poll();
    // Ended (killed, then reaped); nothing when it already was.
    void end();
    pid_t pid() const { return pid_; }

private:
    std::mutex mutex_;
    std::unique_ptr<platform::Child> child_;
    pid_t pid_ = child_ ? child_->pid() : -1;
};

// Every trial core of one race and every start of Psiphon or Tor under way,
// so that the decision can end them all: nothing a trial started outlives
// the race.
class TrialRegister {
public:
    // Keeps the core; once the race has decided it is ended at once and none
    // is answered.
    std::shared_ptr<TrialCore> adopt(std::unique_ptr<platform::Child> child);
    // Closes the register and ends every core it holds.
    void end_all();
    // A start of a way out (Psiphon, Tor or a trial core) may begin only
    // before the decision; the race answers only once none is under way, so
    // no start touches what the race was handed after it answered.
    bool begin_start();
    void end_start();
    // Waits until no start is under way; true when one was.
    bool wait_starts();

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    bool closed_ = false;
    std::vector<std::shared_ptr<TrialCore>> cores_;
    int starts_ = 0;
};

// The ports handed to this race's trial cores. A port is only free until a
// core binds it, so two lanes asking at once could be offered the same one;
// each lane gets a port no other lane of the race holds.
class PortBook {
public:
    using Pick = std::function<platform::Result<std::uint16_t>()>;
    platform::Result<std::uint16_t> take(const Pick& pick);

private:
    std::mutex mutex_;
    std::set<std::uint16_t> given_;
};

// What the race, its workers and their trials share. Workers and the
// collector outlive the race's answer: each holds this (and the log) itself.
struct RaceShared {
    CancelFlag cancel;
    TrialRegister trials;
    PortBook ports;
    app::Timings timings;
    RaceServices services;
    core_log::CoreLog::Sink log;
    // Set when the program's exit ended the race before it decided.
    std::atomic<bool> abandoned{false};
};

// How a lane that had not reported ends once the race is over: the
// decision came first, or the user stopped the search before the lane got
// its turn or while it was trying.
inline constexpr std::string_view kAnsweredFirst = "another way out answered first";
inline constexpr std::string_view kStoppedByUser = "stopped by the user";
inline constexpr std::string_view kNotStarted = "not started: the search was stopped before its turn";
std::string decided_end(const RaceShared& shared, bool started);

// One lane's thread: waits out its start delay (or the decision), runs the
// trial, sends the outcome with its whole seconds.
void race_worker(Lane lane, std::chrono::milliseconds delay, CoreProfile base, app::AppHandle& app,
                 std::shared_ptr<RaceShared> shared, Sender sender, std::shared_ptr<RemedySlot> remedy);

// Starts the lane's way out and probes through it until a probe answers, the
// budget runs out or the race decides. A trial core is ended before it returns.
Outcome run_lane_trial(app::AppHandle& app, const Lane& lane, const CoreProfile& base,
                       const std::shared_ptr<RaceShared>& shared, const std::shared_ptr<RemedySlot>& remedy);

// Reads a trial core's standard error: gateway lines fill the gateway slot,
// TLS failures the remedy slot, and a line announcing its SOCKS5 listener
// calls `listening`, a filled gateway slot `named`. Nothing is logged.
// Drains the stream to its end.
void read_trial_output(platform::UniqueFd err, std::shared_ptr<RemedySlot> remedy, std::shared_ptr<GatewaySlot> gateway,
                       std::function<void()> listening = {}, std::function<void()> named = {});

// Whether a core's output line announces its SOCKS5 listener.
bool announces_listener(std::string_view line);

// Logs the reports still to come, waiting up to `wait` for each.
void race_collector(Receiver receiver, const core_log::CoreLog::Sink& log, std::size_t missing,
                    std::chrono::milliseconds wait);

} // namespace race::internal
