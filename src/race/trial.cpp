// A lane's worker and trial, the trial core's output reader, the collector,
// and the small shared pieces they run on.
#include <thread>

#include "core_supervisor/core_command.hpp"
#include "core_supervisor/core_lines.hpp"
#include "core_supervisor/core_locator.hpp"
#include "platform/detached_threads.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "race/race_internal.hpp"

namespace race::internal {

// ---------------------------------------------------------------- cancel flag

void CancelFlag::set() {
    {
        std::lock_guard lock(mutex_);
        set_ = true;
    }
    cv_.notify_all();
}

bool CancelFlag::wait_until(Clock::time_point until) {
    std::unique_lock lock(mutex_);
    return cv_.wait_until(lock, until, [this] { return set_.load(); });
}

bool CancelFlag::wait_until(Clock::time_point until, const std::function<bool()>& woken) {
    std::unique_lock lock(mutex_);
    cv_.wait_until(lock, until, [&] { return set_.load() || woken(); });
    return set_.load();
}

void CancelFlag::wake() {
    { std::lock_guard lock(mutex_); }
    cv_.notify_all();
}

// ---------------------------------------------------------------- channel

Sender::Sender(std::shared_ptr<ChannelState> state) : state_(std::move(state)) {
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
}

Sender::~Sender() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        --state_->senders;
    }
    state_->cv.notify_all();
}

void Sender::send(OutcomeMessage message) {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        if (!state_->receiver) return;
        state_->queue.push_back(std::move(message));
    }
    state_->cv.notify_all();
}

void ChannelState::interrupt() {
    {
        std::lock_guard lock(mutex);
        interrupted = true;
    }
    cv.notify_all();
}

Receiver::~Receiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver = false;
    state_->queue.clear();
}

std::optional<OutcomeMessage> Receiver::recv() { return recv_until(Clock::time_point::max()); }

std::optional<OutcomeMessage> Receiver::recv_until(Clock::time_point until) {
    std::unique_lock lock(state_->mutex);
    auto ready = [this] { return !state_->queue.empty() || state_->senders == 0 || state_->interrupted; };
    if (until == Clock::time_point::max()) state_->cv.wait(lock, ready);
    else if (!state_->cv.wait_until(lock, until, ready)) return std::nullopt;
    if (state_->interrupted || state_->queue.empty()) return std::nullopt;
    OutcomeMessage message = std::move(state_->queue.front());
    state_->queue.pop_front();
    return message;
}

Channel make_channel() {
    auto state = std::make_shared<ChannelState>();
    return Channel{Sender(state), Receiver(state), state};
}

// ---------------------------------------------------------------- trial cores

platform::Result<std::optional<platform::ExitStatus>> TrialCore::poll() {
    std::lock_guard lock(mutex_);
    return child_->poll();
}

void TrialCore::end() {
    std::lock_guard lock(mutex_);
    child_->terminate();
}

std::shared_ptr<TrialCore> TrialRegister::adopt(std::unique_ptr<platform::Child> child) {
    auto core = std::make_shared<TrialCore>(std::move(child));
    {
        std::lock_guard lock(mutex_);
        if (!closed_) {
            cores_.push_back(core);
            return core;
        }
    }
    core->end();
    return nullptr;
}

void TrialRegister::end_all() {
    std::vector<std::shared_ptr<TrialCore>> cores;
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        cores.swap(cores_);
    }
    for (auto& core : cores) core->end();
}

bool TrialRegister::begin_start() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++starts_;
    return true;
}

void TrialRegister::end_start() {
    {
        std::lock_guard lock(mutex_);
        --starts_;
    }
    cv_.notify_all();
}

bool TrialRegister::wait_starts() {
    std::unique_lock lock(mutex_);
    const bool waited = starts_ > 0;
    cv_.wait(lock, [this] { return starts_ == 0; });
    return waited;
}

platform::Result<std::uint16_t> PortBook::take(const Pick& pick) {
    // The system seldom offers a port twice; a few tries are plenty.
    for (int attempt = 0; attempt < 8; ++attempt) {
        auto port = pick();
        if (!port) return port;
        std::lock_guard lock(mutex_);
        if (given_.insert(*port).second) return port;
    }
    return platform::fail("no free local port: only ports other trials hold were offered");
}

// ---------------------------------------------------------------- output reader

bool announces_listener(std::string_view line) {
    const std::string lower = platform::ascii_lower(line);
    return lower.find("socks5 listening on ") != std::string::npos ||
           lower.find("socks5 server listening on ") != std::string::npos;
}

void read_trial_output(platform::UniqueFd err, std::shared_ptr<RemedySlot> remedy, std::shared_ptr<GatewaySlot> gateway,
                       std::function<void()> listening, std::function<void()> named) {
    // A stray byte costs the line its own character, never the lane its later
    // lines; a line past the bound is read as its head, the rest skipped.
    platform::read_lines(err.get(), [&](std::string_view raw) {
        const std::string line = platform::lossy_utf8(raw);
        if (auto endpoint = core_supervisor::parse_gateway_line(line)) {
            gateway->put(std::move(*endpoint));
            if (named) named();
        }
        if (auto found = classify_tls_failure(line)) remedy->put(*found);
        if (listening && announces_listener(line)) listening();
    });
}

// ---------------------------------------------------------------- the trial

std::string decided_end(const RaceShared& shared, bool started) {
    if (!shared.abandoned) return std::string(kAnsweredFirst);
    return std::string(started ? kStoppedByUser : kNotStarted);
}

namespace {

std::uint64_t whole_seconds_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

// Standard output is not kept; only a line announcing the listener counts,
// a line past the bound by its head.
void watch_output(platform::UniqueFd out, const std::function<void()>& listening) {
    platform::read_lines(out.get(), [&](std::string_view line) {
        if (announces_listener(line)) listening();
    });
}

std::chrono::milliseconds budget_of(const Lane& lane, const CoreProfile& profile, const app::Timings& t) {
    switch (lane.carrier) {
        case CarrierKind::psiphon:
            return t.race_psiphon_budget;
        case CarrierKind::tor:
            return t.race_tor_budget;
        case CarrierKind::velcor:
            break;
    }
    return t.race_engine_second * static_cast<std::int64_t>(core_supervisor::connect_deadline_secs(profile));
}

// Starts Psiphon or Tor for the lane; its SOCKS listener, or why not.
platform::Result<std::string> start_carrier(const Lane& lane, const CoreProfile& profile, RaceShared& shared) {
    const auto& way = lane.carrier == CarrierKind::psiphon ? shared.services.psiphon : shared.services.tor;
    if (!way)
        return platform::fail(std::string(carrier_display_name(lane.carrier)) +
                              " is not installed"); // no such lane is built
    return way->start(profile);
}

// begin_start and end_start around one start of a way out.
class StartUnderWay {
public:
    explicit StartUnderWay(TrialRegister& trials) : trials_(trials), begun_(trials.begin_start()) {}
    ~StartUnderWay() {
        if (begun_) trials_.end_start();
    }
    StartUnderWay(const StartUnderWay&) = delete;
    StartUnderWay& operator=(const StartUnderWay&) = delete;
    bool begun() const { return begun_; }

private:
    TrialRegister& trials_;
    bool begun_;
};

// What a trial started: for the engine, its trial core and whether it
// announced its listener yet; for Psiphon and Tor, neither. However the
// trial ends, its core is ended and reaped before the trial returns.
struct TrialWay {
    std::shared_ptr<TrialCore> core;
    std::shared_ptr<std::atomic<bool>> listening; // the trial core announced its listener
    TrialWay() = default;
    TrialWay(const TrialWay&) = delete;
    TrialWay& operator=(const TrialWay&) = delete;
    ~TrialWay() {
        if (core) core->end();
    }
    bool listens() const { return listening && listening->load(); }
};

// Starts a trial core for the lane on a port of its own, its two streams
// read by threads of their own; its SOCKS listener, or why not.
platform::Result<std::string> start_trial_core(app::AppHandle& app, CoreProfile& profile,
                                               const std::shared_ptr<RaceShared>& shared_ptr,
                                               const std::shared_ptr<RemedySlot>& remedy,
                                               const std::shared_ptr<GatewaySlot>& gateway, TrialWay& way) {
    RaceShared& shared = *shared_ptr;
    auto port = shared.ports.take(shared.services.free_port ? shared.services.free_port : platform::free_loopback_port);
    if (!port) return platform::fail(port.error());
    profile.socksAddress = "127.0.0.1:" + std::to_string(*port);
    auto path = core_supervisor::locate_core(app, profile.corePath);
    if (!path) return platform::fail(path.error());
    auto command = core_supervisor::build_core_command(app, profile, *path, *shared.services.adapters);
    if (!command) return platform::fail(command.error());
    command->pipe_output = true;
    auto child = platform::spawn(*command);
    if (!child) return platform::fail("failed to start a trial engine: " + child.error());
    platform::UniqueFd out = (*child)->take_stdout();
    platform::UniqueFd err = (*child)->take_stderr();
    way.core = shared.trials.adopt(std::move(*child));
    if (!way.core) return platform::fail(decided_end(shared, true));
    // The wait after a probe that came too early ends when the core
    // announces its listener.
    auto listening = std::make_shared<std::atomic<bool>>(false);
    way.listening = listening;
    std::function<void()> announce = [listening, shared_ptr] {
        listening->store(true);
        shared_ptr->cancel.wake();
    };
    platform::background_threads().start(
        [out = std::move(out), announce]() mutable { watch_output(std::move(out), announce); });
    std::function<void()> named = [shared_ptr] { shared_ptr->cancel.wake(); };
    platform::background_threads().start([err = std::move(err), remedy, gateway, announce, named]() mutable {
        read_trial_output(std::move(err), remedy, gateway, announce, named);
    });
    return profile.socksAddress;
}

// Starts the lane's way out; its SOCKS listener, or why not. The start is
// the only part that reaches what the race was handed (the application's
// folders, the carriers, the adapters); the race answers only once no start
// is under way.
platform::Result<std::string> start_way_out(app::AppHandle& app, const Lane& lane, CoreProfile& profile,
                                            const std::shared_ptr<RaceShared>& shared_ptr,
                                            const std::shared_ptr<RemedySlot>& remedy,
                                            const std::shared_ptr<GatewaySlot>& gateway, TrialWay& way) {
    StartUnderWay start(shared_ptr->trials);
    if (!start.begun()) return platform::fail(decided_end(*shared_ptr, true));
    if (!lane.engine()) return start_carrier(lane, profile, *shared_ptr);
    return start_trial_core(app, profile, shared_ptr, remedy, gateway, way);
}

// Why the trial core is gone, once it is: the race's decision when that is
// what ended it.
std::optional<Outcome> core_gone(TrialCore& core, const RaceShared& shared) {
    auto exited = core.poll();
    if (!exited) return Outcome::failed("cannot monitor trial engine: " + exited.error());
    if (!*exited) return std::nullopt;
    // Ended by the race's decision: that is what the report says.
    if ((*exited)->ended_by_us || shared.cancel.is_set()) return Outcome::failed(decided_end(shared, true));
    return Outcome::failed("trial engine exited with " + (*exited)->text());
}

// Probes through the started way out until a probe answers, the deadline
// passes, a listening way out has failed every probe for a while, its core
// is gone, or the race decides.
Outcome probe_way_out(RaceShared& shared, const TrialWay& way, const GatewaySlot& gateway,
                      const platform::SocketAddress& socks, Clock::time_point deadline) {
    // Psiphon and Tor listen once started; a trial core once it says so.
    std::optional<Clock::time_point> listened_at;
    if (!way.core) listened_at = Clock::now();
    std::string failure = "never answered";
    // Asked before each host a probe tries: no host is begun after the
    // decision or past the deadline.
    const std::function<bool()> should_stop = [&shared, deadline] {
        return shared.cancel.is_set() || Clock::now() >= deadline;
    };
    for (;;) {
        if (Clock::now() >= deadline) return Outcome::failed(failure);
        if (shared.cancel.is_set()) return Outcome::failed(decided_end(shared, true));
        if (way.core) {
            if (auto gone = core_gone(*way.core, shared)) return std::move(*gone);
        }
        if (!listened_at && way.listens()) listened_at = Clock::now();
        auto probed = shared.services.probe(socks, should_stop);
        if (probed) {
            // The core names its gateway before it listens, but on its other
            // stream: a loaded machine may read that line only after the probe
            // answered. The winner keeps the gateway it carried on.
            if (way.core && !gateway.get())
                shared.cancel.wait_until(Clock::now() + shared.timings.race_gateway_line_wait,
                                         [&] { return gateway.get().has_value(); });
            return Outcome::carried_via(gateway.get());
        }
        if (shared.cancel.is_set()) return Outcome::failed(decided_end(shared, true));
        failure = probed.error();
        // The deadline is there for finding a way out at all. One that
        // listens while every handshake through it fails is given up once it
        // has done so for a while, rather than asked once a second for the
        // rest of the budget.
        if (listened_at && Clock::now() - *listened_at >= shared.timings.race_listening_window)
            return Outcome::failed(failure);
        // A probe sent before the core listened is tried again once it does.
        const bool listened = way.listens();
        shared.cancel.wait_until(std::min(deadline, Clock::now() + shared.timings.race_probe_retry),
                                 [&] { return !listened && way.listens(); });
    }
}

} // namespace

Outcome run_lane_trial(app::AppHandle& app, const Lane& lane, const CoreProfile& base,
                       const std::shared_ptr<RaceShared>& shared_ptr, const std::shared_ptr<RemedySlot>& remedy) {
    RaceShared& shared = *shared_ptr;
    CoreProfile profile = lane_profile(base, lane);
    auto gateway = std::make_shared<GatewaySlot>();
    const auto deadline = Clock::now() + budget_of(lane, profile, shared.timings);

    TrialWay way;
    auto socks_text = start_way_out(app, lane, profile, shared_ptr, remedy, gateway, way);
    if (!socks_text) return Outcome::failed(socks_text.error());
    auto socks = platform::SocketAddress::parse(*socks_text);
    if (!socks) return Outcome::failed(*socks_text + " is not an address");
    return probe_way_out(shared, way, *gateway, *socks, deadline);
}

void race_worker(Lane lane, std::chrono::milliseconds delay, CoreProfile base, app::AppHandle& app,
                 std::shared_ptr<RaceShared> shared, Sender sender, std::shared_ptr<RemedySlot> remedy) {
    const auto start = Clock::now();
    Outcome outcome = shared->cancel.wait_until(start + delay) ? Outcome::failed(decided_end(*shared, false))
                                                               : run_lane_trial(app, lane, base, shared, remedy);
    sender.send({std::move(outcome), std::move(lane), whole_seconds_since(start)});
}

// ---------------------------------------------------------------- collector

void race_collector(Receiver receiver, const core_log::CoreLog::Sink& log, std::size_t missing,
                    std::chrono::milliseconds wait) {
    for (std::size_t i = 0; i < missing; ++i) {
        auto message = receiver.recv_until(Clock::now() + wait);
        if (!message) {
            log("supervisor", "warn", "searching: a way out never reported what it did");
            return;
        }
        const std::string label = lane_label(message->lane);
        const std::string secs = std::to_string(message->seconds);
        if (message->outcome.carried)
            log("supervisor", "info", "searching: " + label + " would also have carried, after " + secs + "s");
        else
            log("supervisor", "info",
                "searching: " + label + " did not carry after " + secs + "s -- " + message->outcome.text.value_or(""));
    }
}

} // namespace race::internal
