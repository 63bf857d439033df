// The supervisor's record and its small accessors: the status, the search
// claim, the generation and its waits.
#include <chrono>

#include "core_supervisor/supervisor_internal.hpp"

namespace core_supervisor {

Inner& inner_of(CoreSupervisor& supervisor) { return *supervisor.inner_; }

void Inner::emit_status_if_changed(app::AppHandle& handle) {
    // Cleared before the copy is taken: a change marked after this point is sent by the next call,
    // at worst repeating a status, never losing one.
    if (!status_dirty.exchange(false)) return;
    CoreStatus copy;
    {
        std::lock_guard lock(status_mutex);
        copy = status;
    }
    handle.emit("core-status", core_status_reply(copy));
    // The log says when traffic started to flow, as the page shows it.
    if (copy.state == "connected" && emitted_state != "connected")
        push_log("supervisor", "info", "connected: the proxy at " + copy.socksAddress + " carries traffic");
    emitted_state = copy.state;
}

// Takes no lock itself, so it counts on the caller holding status_mutex. The reason survives only
// while its own generation is starting up with attempt 0; at attempt 1, or once connected, it is
// dropped for good and a later return to attempt 0 does not bring it back.
void Inner::keep_restart_reason() {
    if (!restart_reason) return;
    const std::string& state = status.state;
    const bool under_way =
        state == "starting" || state == "scanning" || state == "connecting" || state == "reconnecting";
    // A retry counts its attempts and says why the last one failed.
    if (under_way && status.attempt == 0 && restart_reason->generation == generation.load())
        status.statusMessage = restart_reason->text;
    else restart_reason.reset();
}

bool Inner::core_process_running() {
    std::string why;
    {
        std::lock_guard lock(core_mutex);
        if (!core_child) return false;
        auto polled = core_child->poll();
        // A poll that succeeds holds a value once the process has ended, hence the negation. A
        // failed poll falls through, so the log line is written after core_mutex is released.
        if (polled) return !*polled;
        why = polled.error();
    }
    // No wait answers for it any more: it is no core to count on.
    push_log("supervisor", "warn", "cannot tell whether the Velcor core still runs, so it counts as stopped: " + why);
    return false;
}

std::uint64_t Inner::advance_generation() {
    // fetch_add gives the old value, so the 1 is added again: from 4, both the counter and g
    // become 5.
    const auto g = generation.fetch_add(1) + 1;
    { std::lock_guard lock(wake_mutex); }
    // A waiter tests the generation under wake_mutex. Taking that lock once after the change means
    // the waiter either saw the new number or is already asleep and gets this call; without it the
    // wake-up could be lost.
    wake.notify_all();
    return g;
}

// True only if the whole period passed with g still current; a newer generation or the program's
// end cuts the wait short and gives false.
bool Inner::wait_same_generation(std::uint64_t g, std::chrono::milliseconds period) {
    std::unique_lock lock(wake_mutex);
    wake.wait_for(lock, period, [&] { return ending || generation.load() != g; });
    return !ending && generation.load() == g;
}

} // namespace core_supervisor

using core_supervisor::Inner;

CoreSupervisor::CoreSupervisor() : ConnectionSettings(std::make_shared<Inner>()) {}

CoreSupervisor::~CoreSupervisor() {
    // Moves first, so threads comparing generations already find theirs outdated when the core is
    // ended below.
    inner_->advance_generation();
    std::unique_ptr<platform::Child> child;
    {
        std::lock_guard lock(inner_->core_mutex);
        child = std::move(inner_->core_child);
    }
    if (child) child->terminate();
    (void)inner_->scans.cancel();
    {
        // A thread that read the generation after the advance above would still match it; only
        // this flag ends its wait.
        std::lock_guard lock(inner_->wake_mutex);
        inner_->ending = true;
    }
    inner_->wake.notify_all();
    inner_->program_log.stop_emitter();
    // Connection threads hold the record themselves; give them a generous
    // while to notice the end so none outlives the handle it was given.
    (void)inner_->threads.wait_all(std::chrono::seconds(10));
}

void CoreSupervisor::wire(core_supervisor::FollowUps follow_ups) {
    // The engine's end is one of the connection's: told on the engine's own
    // thread, which must not wait, it is handled on a connection thread.
    if (follow_ups.chain)
        follow_ups.chain->on_unexpected_end([weak = std::weak_ptr<Inner>(inner_)](std::string reason) {
            // The engine's callback holds the record weakly, since the record owns the services
            // and a strong pointer would keep both alive forever. The generation is read here,
            // when the engine ends, not when the new thread gets to run.
            if (const auto in = weak.lock())
                in->start_thread([in, g = in->generation.load(), reason = std::move(reason)]() mutable {
                    in->handle_engine_ended(g, std::move(reason));
                });
        });
    std::lock_guard lock(inner_->services_mutex);
    inner_->services = std::move(follow_ups);
}

core_log::CoreLog& CoreSupervisor::log() const { return inner_->program_log; }

void CoreSupervisor::push_log(std::string_view stream, std::string_view level, std::string message) {
    inner_->push_log(stream, level, std::move(message));
}

void CoreSupervisor::start_log_emitter(app::AppHandle& app) {
    // The emitter keeps a raw pointer and a reference, which is why the destructor stops it while
    // the record still exists.
    if (inner_->program_log.start_emitter(app, [inner = inner_.get(), &app] { inner->emit_status_if_changed(app); }))
        inner_->app.store(&app);
}

scan_slot::ScanSlot& CoreSupervisor::scans() { return inner_->scans; }

CoreStatus CoreSupervisor::status() const {
    std::lock_guard lock(inner_->status_mutex);
    return inner_->status;
}

void CoreSupervisor::set_searching(bool searching, std::optional<std::string> message) {
    inner_->change_status([&](CoreStatus& s) {
        // A search that reports late must not overwrite a live connection's status.
        if (s.state == "connected") return false;
        s.state = searching ? "scanning" : "idle";
        s.statusMessage = std::move(message);
        return true;
    });
}

bool CoreSupervisor::is_stopped() const {
    std::lock_guard lock(inner_->status_mutex);
    // "error" counts as stopped even though a tunnel may still be retried in the background;
    // connection_active looks at the connection itself.
    return inner_->status.state == "idle" || inner_->status.state == "error";
}

platform::Result<void> CoreSupervisor::require_disconnected(const std::string& message) const {
    if (is_stopped()) return {};
    return platform::fail(message);
}

std::optional<std::string> CoreSupervisor::connected_socks_address() const {
    std::lock_guard lock(inner_->status_mutex);
    if (inner_->status.state != "connected") return std::nullopt;
    return inner_->status.socksAddress;
}

bool CoreSupervisor::core_running() { return inner_->core_process_running(); }

bool CoreSupervisor::connection_active() {
    {
        std::lock_guard lock(inner_->connection_mutex);
        if (inner_->connection) return true;
    }
    return core_running();
}

CoreSupervisor::SearchClaim CoreSupervisor::claim_search() {
    if (core_running()) return SearchClaim::connection_active;
    // stop_all drops the connection and takes the search's cancel under this same lock, so a claim
    // falls wholly before or after a stop.
    std::lock_guard lock(inner_->connection_mutex);
    return inner_->search.claim(inner_->connection.has_value());
}

void CoreSupervisor::set_search_cancel(std::function<void()> cancel) { inner_->search.set_cancel(std::move(cancel)); }

void CoreSupervisor::release_search() { inner_->search.release(); }

bool CoreSupervisor::cancel_search() { return inner_->search.close(); }

void CoreSupervisor::clear_blocking() { inner_->clear_blocking(); }

std::uint64_t CoreSupervisor::generation() const { return inner_->generation.load(); }
