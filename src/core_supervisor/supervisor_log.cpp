// The supervisor's record, its small accessors, the log and the emitter.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <system_error>

#include "core_supervisor/supervisor_internal.hpp"

namespace core_supervisor {

// Turns what the supervisor's threads log and change into a bounded history, a log file and app
// events, and arbitrates who may connect, search or scan. Callers and the emitter thread share one
// Inner record, each part of it behind its own mutex. A log line goes into the history ring and a
// pending batch; the emitter drains the batch once a period and sends the status when it is
// flagged as changed. Searches and scans are claimed first and released later, and a cancel taken
// from the record runs after its lock is let go. Waiting threads are woken by a new generation or
// by the end of the supervisor.
Inner& inner_of(CoreSupervisor& supervisor) { return *supervisor.inner_; }

std::uint64_t unix_time_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    // A clock set before 1970 gives a negative count, which would wrap to a huge unsigned value;
    // it becomes 0 instead.
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_time_secs() { return unix_time_ms() / 1000; }

// Until the ring is full, head_ stays 0 and entries are appended. Once full, head_ marks the
// oldest entry: the first overwrite replaces slot 0 and moves head_ to 1, now the oldest.
void LogRing::push(LogEntry entry) {
    if (entries_.size() < kLogCapacity) {
        entries_.push_back(std::move(entry));
        return;
    }
    entries_[head_] = std::move(entry);
    head_ = (head_ + 1) % kLogCapacity;
}

std::vector<LogEntry> LogRing::copy() const {
    std::vector<LogEntry> out;
    out.reserve(entries_.size());
    // Oldest first. The modulo uses the current size, which fits a part-filled ring (head_ is 0)
    // and a full one alike; an empty ring never enters the loop, so nothing is divided by zero.
    for (std::size_t i = 0; i < entries_.size(); ++i) out.push_back(entries_[(head_ + i) % entries_.size()]);
    return out;
}

std::string format_log_line(const LogEntry& e) {
    std::string line = std::to_string(e.timestamp);
    // The 6 counts the fixed characters: two in " [", one slash, two in "] " and the newline.
    line.reserve(line.size() + e.stream.size() + e.level.size() + e.message.size() + 6);
    line += " [";
    line += e.stream;
    line += '/';
    line += e.level;
    line += "] ";
    line += e.message;
    line += '\n';
    return line;
}

// The batch is joined into one buffer so that it usually takes a single write. When the file
// cannot be opened, or a write fails, the remaining text is left out of the file without an error
// to the caller.
void append_log_file(const std::filesystem::path& path, const std::vector<LogEntry>& entries) {
    std::string buffer;
    for (const auto& e : entries) buffer += format_log_line(e);
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return;
    std::size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
        // A signal interrupted the write before any byte went out, so the same range is tried
        // again. A short write instead advances `done` and the loop sends the rest.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

void rotate_log_file(const std::filesystem::path& log_file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(log_file, ec);
    // A missing file sets `ec` and there is nothing to rotate. A file of exactly kLogRotateBytes
    // stays in place.
    if (ec || size <= kLogRotateBytes) return;
    // The rename replaces an earlier core.previous.log, so one older log is kept at most.
    std::filesystem::rename(log_file, log_file.parent_path() / "core.previous.log", ec);
}

// The two locks are taken one after the other, never nested, so reading the history does not hold
// up the emitter's drain.
void Inner::push_log(std::string_view stream, std::string_view level, std::string message) {
    LogEntry entry{unix_time_ms(), std::string(stream), std::string(level), std::move(message)};
    {
        std::lock_guard lock(history_mutex);
        log_history.push(entry);
    }
    std::lock_guard lock(pending_mutex);
    // When full, the pending batch refuses the newest line, while the ring above drops its oldest.
    // A refused line is still in the history but reaches neither the file nor the app.
    if (pending_logs.size() < kLogCapacity) pending_logs.push_back(std::move(entry));
}

void Inner::run_log_emitter(app::AppHandle& handle, std::optional<std::filesystem::path> log_file) {
    const auto period = handle.timings().log_emitter_period;
    std::vector<LogEntry> batch;
    for (;;) {
        {
            std::unique_lock lock(wake_mutex);
            // True means `ending` was set, which cuts the wait short; false means the period
            // passed and a round is due.
            if (wake.wait_for(lock, period, [&] { return ending; })) return;
        }
        batch.clear();
        {
            std::lock_guard lock(pending_mutex);
            // Only the swap happens under the lock, so threads that log never wait for the file or
            // the event. The cleared vector goes back as the new pending batch, its capacity
            // reused.
            batch.swap(pending_logs);
        }
        if (!batch.empty()) {
            if (log_file) append_log_file(*log_file, batch);
            handle.emit("core-logs", write_log_entries(batch));
        }
        // The flag is cleared before the status is copied. A change flagged after this point is
        // sent in the next round; clearing it after the copy could lose that change.
        if (status_dirty.exchange(false)) {
            CoreStatus copy;
            {
                std::lock_guard lock(status_mutex);
                copy = status;
            }
            handle.emit("core-status", core_status_reply(copy));
        }
    }
}

bool Inner::core_process_running() {
    std::string why;
    {
        std::lock_guard lock(core_mutex);
        if (!core_child) return false;
        auto polled = core_child->poll();
        // A poll that succeeds says whether the child has ended, hence the negation.
        if (polled) return !*polled;
        why = polled.error();
    }
    // No wait answers for it any more: it is no core to count on.
    push_log("supervisor", "warn", "cannot tell whether the Velcor core still runs, so it counts as stopped: " + why);
    return false;
}

// fetch_add returns the old value, so 4 becomes 5 and 5 is returned. Waits begun with 4 then end
// early and answer false.
std::uint64_t Inner::advance_generation() {
    const auto g = generation.fetch_add(1) + 1;
    {
        // Nothing is changed under this lock, yet it is needed: a waiter that has tested its
        // condition but not yet gone to sleep still holds the mutex. Without it the notify could
        // fall in that gap and be missed for a whole period.
        std::lock_guard lock(wake_mutex);
    }
    wake.notify_all();
    return g;
}

// True only when the wait ended with `g` still current and the supervisor not ending, so a caller
// can go on with its work on true and must give up on false.
bool Inner::wait_same_generation(std::uint64_t g, std::chrono::milliseconds period) {
    std::unique_lock lock(wake_mutex);
    wake.wait_for(lock, period, [&] { return ending || generation.load() != g; });
    return !ending && generation.load() == g;
}

}  // namespace core_supervisor

using core_supervisor::Inner;

CoreSupervisor::CoreSupervisor() : inner_(std::make_shared<Inner>()) {}

// The generation moves first, so connection waits end before the core is taken away. The child is
// moved out and terminated with core_mutex free, and the emitter is joined before the record can
// go, since it uses a plain pointer to it.
CoreSupervisor::~CoreSupervisor() {
    inner_->advance_generation();
    std::unique_ptr<platform::Child> child;
    {
        std::lock_guard lock(inner_->core_mutex);
        child = std::move(inner_->core_child);
    }
    if (child) child->terminate();
    (void)cancel_scan();
    {
        std::lock_guard lock(inner_->wake_mutex);
        inner_->ending = true;
    }
    inner_->wake.notify_all();
    if (inner_->emitter.joinable()) inner_->emitter.join();
    // Connection threads hold the record themselves; give them a generous
    // while to notice the end so none outlives the handle it was given.
    std::unique_lock lock(inner_->threads_mutex);
    inner_->threads_done.wait_for(lock, std::chrono::seconds(10), [&] { return inner_->threads_running == 0; });
}

void CoreSupervisor::push_log(std::string_view stream, std::string_view level, std::string message) {
    inner_->push_log(stream, level, std::move(message));
}

std::vector<LogEntry> CoreSupervisor::logs() const {
    std::lock_guard lock(inner_->history_mutex);
    return inner_->log_history.copy();
}

// A second call does nothing while the emitter exists. `app` is kept by address and must outlive
// the thread. With no log directory, or one that cannot be created, events are still sent and only
// the file is skipped.
void CoreSupervisor::start_log_emitter(app::AppHandle& app) {
    if (inner_->emitter.joinable()) return;
    inner_->app.store(&app);
    std::optional<std::filesystem::path> log_file;
    std::error_code ec;
    const auto dir = app.paths().log_dir;
    if (!dir.empty()) {
        std::filesystem::create_directories(dir, ec);
        if (!ec) {
            log_file = dir / "core.log";
            // Rotated before the thread starts, so the emitter never appends while the file is
            // being renamed.
            core_supervisor::rotate_log_file(*log_file);
        }
    }
    inner_->emitter = std::thread([inner = inner_.get(), &app, log_file] { inner->run_log_emitter(app, log_file); });
}

CoreStatus CoreSupervisor::status() const {
    std::lock_guard lock(inner_->status_mutex);
    return inner_->status;
}

void CoreSupervisor::set_searching(bool searching, std::optional<std::string> message) {
    std::lock_guard lock(inner_->status_mutex);
    // A search that reports late must not overwrite the state of an open connection.
    if (inner_->status.state == "connected") return;
    inner_->status.state = searching ? "scanning" : "idle";
    inner_->status.statusMessage = std::move(message);
    inner_->mark_dirty();
}

// Any other state, "scanning" included, counts as not stopped, so require_disconnected also
// refuses during a search.
bool CoreSupervisor::is_stopped() const {
    std::lock_guard lock(inner_->status_mutex);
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

// The connection lock is let go before the core is polled, so the two mutexes are not nested. A
// core process still running counts even when no connection is recorded.
bool CoreSupervisor::connection_active() {
    {
        std::lock_guard lock(inner_->connection_mutex);
        if (inner_->connection) return true;
    }
    return core_running();
}

CoreSupervisor::SearchClaim CoreSupervisor::claim_search() {
    // Polled before connection_mutex is taken, because the poll takes core_mutex and may log. A
    // running core is therefore reported even while searches are closed.
    if (core_running()) return SearchClaim::connection_active;
    std::lock_guard lock(inner_->connection_mutex);
    if (inner_->searches_closed) return SearchClaim::closing;
    if (inner_->connection) return SearchClaim::connection_active;
    if (inner_->searching) return SearchClaim::search_running;
    inner_->searching = true;
    return SearchClaim::claimed;
}

// A search may be claimed just before closing and hand over its cancel just after. That cancel is
// run at once on the caller's thread, or the search would never hear of the closing.
void CoreSupervisor::set_search_cancel(std::function<void()> cancel) {
    {
        std::lock_guard lock(inner_->connection_mutex);
        if (!inner_->searches_closed) {
            inner_->search_cancel = std::move(cancel);
            return;
        }
    }
    if (cancel) cancel();
}

void CoreSupervisor::release_search() {
    std::lock_guard lock(inner_->connection_mutex);
    inner_->searching = false;
    inner_->search_cancel = nullptr;
}

// Closes searches for good: nothing here opens them again. A second call finds no cancel to run,
// but still returns true until release_search is called.
bool CoreSupervisor::cancel_search() {
    std::function<void()> cancel;
    bool running = false;
    {
        std::lock_guard lock(inner_->connection_mutex);
        inner_->searches_closed = true;
        running = inner_->searching;
        cancel = std::move(inner_->search_cancel);
        // A moved-from std::function has an unspecified value, so it is emptied explicitly.
        inner_->search_cancel = nullptr;
    }
    // Run outside the lock: the search's own stops log and take the status.
    if (cancel) cancel();
    return running;
}

CoreSupervisor::LogSink CoreSupervisor::log_sink() const {
    // The sink shares ownership of the record, so it may be called after the supervisor is gone.
    return [inner = inner_](std::string_view stream, std::string_view level, std::string message) {
        inner->push_log(stream, level, std::move(message));
    };
}

std::vector<std::string> CoreSupervisor::active_dns() const {
    std::lock_guard lock(inner_->connection_mutex);
    if (!inner_->connection) return {};
    return inner_->connection->profile.dns;
}

std::uint16_t CoreSupervisor::socks_port() const {
    std::string address;
    {
        std::lock_guard lock(inner_->connection_mutex);
        if (!inner_->connection) return 1819;
        address = inner_->connection->profile.socksAddress;
    }
    return core_supervisor::socket_address_port(address, 1819);
}

void CoreSupervisor::clear_blocking() {
    std::lock_guard lock(inner_->status_mutex);
    // Only a real change marks the status, so repeated calls send no extra events.
    if (!inner_->status.blocking) return;
    inner_->status.blocking = false;
    inner_->mark_dirty();
}

std::uint64_t CoreSupervisor::generation() const { return inner_->generation.load(); }

// `type` is looked up inside core_supervisor and must be given without that prefix.
#define CORBELLANE_SERVICE_SETTER(setter, field, type)                  \
    void CoreSupervisor::setter(std::shared_ptr<core_supervisor::type> s) { \
        std::lock_guard lock(inner_->services_mutex);                   \
        inner_->services.field = std::move(s);                          \
    }
CORBELLANE_SERVICE_SETTER(set_system_proxy, system_proxy, SystemProxyService)
CORBELLANE_SERVICE_SETTER(set_chain_engine, chain, ChainEngineService)
CORBELLANE_SERVICE_SETTER(set_lan_share, lan_share, LanShareService)
CORBELLANE_SERVICE_SETTER(set_tunnel_probe, probe, TunnelProbe)
CORBELLANE_SERVICE_SETTER(set_elevation_check, elevation, ElevationCheck)
CORBELLANE_SERVICE_SETTER(set_secondary_identity, secondary, SecondaryIdentityService)
#undef CORBELLANE_SERVICE_SETTER

void CoreSupervisor::set_carriers(std::shared_ptr<core_supervisor::CarrierService> psiphon,
                                  std::shared_ptr<core_supervisor::CarrierService> tor) {
    // Both carriers change under one lock, so a reader holding it never sees a new one beside an
    // old one.
    std::lock_guard lock(inner_->services_mutex);
    inner_->services.psiphon = std::move(psiphon);
    inner_->services.tor = std::move(tor);
}

// Each claim gets a new number, so a late call from an earlier scan is recognised. If scan 4 is
// cancelled and 5 claimed, release_scan(4) leaves 5 alone.
platform::Result<std::uint64_t> CoreSupervisor::claim_scan() {
    std::lock_guard lock(inner_->scan_mutex);
    if (inner_->scan_claim) return platform::fail("a scan is already running");
    inner_->scan_claim = ++inner_->last_scan;
    return *inner_->scan_claim;
}

void CoreSupervisor::release_scan(std::uint64_t scan) {
    std::lock_guard lock(inner_->scan_mutex);
    if (inner_->scan_claim == scan) inner_->scan_claim.reset();
}

// Takes ownership of `child`, which must not be null. If the scan was cancelled between starting
// the child and this call, the claim no longer matches and the child is ended here, or it would
// run on with no owner.
platform::Result<void> CoreSupervisor::register_scan_child(std::uint64_t scan, std::unique_ptr<platform::Child> child) {
    {
        std::lock_guard lock(inner_->scan_mutex);
        if (inner_->scan_claim == scan) {
            inner_->scan_child = std::move(child);
            return {};
        }
    }
    child->terminate();
    return platform::fail("the scan was cancelled");
}

// No value means the scan no longer holds the claim or has no child registered; false means the
// child still runs. True comes once, as it also frees the claim for the next scan.
std::optional<bool> CoreSupervisor::reap_scan_child(std::uint64_t scan) {
    std::lock_guard lock(inner_->scan_mutex);
    if (inner_->scan_claim != scan || !inner_->scan_child) return std::nullopt;
    if (!inner_->scan_child->try_wait()) return false;
    inner_->scan_child.reset();
    inner_->scan_claim.reset();
    return true;
}

bool CoreSupervisor::cancel_scan() {
    std::unique_ptr<platform::Child> child;
    {
        std::lock_guard lock(inner_->scan_mutex);
        if (!inner_->scan_claim) return false;
        // Dropping the claim and taking the child under one lock leaves no gap: a child registered
        // later finds no claim and is terminated there. The answer is true even when no child was
        // registered yet.
        inner_->scan_claim.reset();
        child = std::move(inner_->scan_child);
    }
    if (child) child->terminate();
    return true;
}
