// The log's history, the emitter's list and the emitter itself.
#include "core_log/core_log.hpp"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "platform/append_file.hpp"
#include "platform/process.hpp"
#include "platform/stored_file.hpp"

namespace core_log {

// The history and the emitter's list, each bound in entries and in bytes;
// past a bound the oldest go. A message is kept up to kLogMessageBytes.
inline constexpr std::size_t kLogCapacity = 1000;
inline constexpr std::size_t kLogHistoryBytes = 2u * 1024 * 1024;
inline constexpr std::size_t kLogPendingBytes = 1u * 1024 * 1024;
inline constexpr std::size_t kLogMessageBytes = 128u * 1024;
// core.log is moved aside once it is over this, at start and before each
// pass writes, so it never holds more than this and one pass's lines.
inline constexpr std::uintmax_t kLogRotateBytes = 2u * 1024 * 1024;

// What an entry costs to keep, near enough.
std::size_t entry_bytes(const LogEntry& e) {
    return sizeof(LogEntry) + e.stream.size() + e.level.size() + e.message.size();
}

// The newest entries, oldest first, within `entries` and `bytes` (the newest
// is kept whatever its size).
class LogRing {
public:
    LogRing(std::size_t entries, std::size_t bytes) : max_entries_(entries), max_bytes_(bytes) {}
    // Answers how many older entries went to make room.
    std::size_t push(LogEntry entry);
    std::vector<LogEntry> copy() const { return {entries_.begin(), entries_.end()}; }
    // Hands every entry over and empties the ring.
    std::deque<LogEntry> take();
    bool full() const { return entries_.size() >= max_entries_ || bytes_ >= max_bytes_; }

private:
    std::size_t max_entries_;
    std::size_t max_bytes_;
    std::deque<LogEntry> entries_;
    std::size_t bytes_ = 0;
};

// The message cut to kLogMessageBytes, between two characters, with a note.
std::string bounded_message(std::string message);
// "{timestamp} [{stream}/{level}] {message}\n"
std::string format_log_line(const LogEntry& entry);
// Appends the entries to `path` in one write; failures are dropped.
void append_log_file(const std::filesystem::path& path, const std::vector<LogEntry>& entries);
// Moves core.log aside as core.previous.log when it is over kLogRotateBytes.
void rotate_log_file(const std::filesystem::path& log_file);

// Lock order: history, then pending, never both at once (see push). The
// emitter's lock is held only around its wait and its end.
struct CoreLog::State {
    mutable std::mutex history_mutex;
    LogRing history{kLogCapacity, kLogHistoryBytes};

    std::mutex pending_mutex;
    LogRing pending{kLogCapacity, kLogPendingBytes};
    std::size_t dropped = 0; // entries the emitter never had, since its last pass

    // Held over each write of core.log, from taking the entries to the
    // append, so the emitter's passes and the last write keep their order.
    std::mutex file_mutex;
    std::optional<std::filesystem::path> log_file; // set before the emitter starts

    std::mutex emitter_mutex;
    std::condition_variable wake;
    bool ending = false;
    bool nudged = false;  // a line or a status change waits for a pass
    bool hurried = false; // the list is full: the pass goes now

    // Only the first nudge of a pass wakes the emitter: it then waits out
    // its period, and the lines meanwhile have nothing to add to that.
    void nudge() {
        {
            std::lock_guard lock(emitter_mutex);
            if (std::exchange(nudged, true)) return;
        }
        wake.notify_one();
    }
    // The list is full, or the page must see a change at once: the emitter
    // goes without waiting out its period.
    void hurry() {
        {
            std::lock_guard lock(emitter_mutex);
            nudged = true;
            if (std::exchange(hurried, true)) return;
        }
        wake.notify_one();
    }
    std::thread emitter;

    void push(std::string_view stream, std::string_view level, std::string message);
    // Takes what waits, with a note for what was left out, and appends it to
    // core.log: the batch, for the page.
    std::vector<LogEntry> write_pending();
    void run_emitter(app::AppHandle& app, const std::function<void()>& after_each_pass);
};

std::uint64_t unix_time_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::size_t LogRing::push(LogEntry entry) {
    bytes_ += entry_bytes(entry);
    entries_.push_back(std::move(entry));
    std::size_t dropped = 0;
    while (entries_.size() > 1 && (entries_.size() > max_entries_ || bytes_ > max_bytes_)) {
        bytes_ -= entry_bytes(entries_.front());
        entries_.pop_front();
        ++dropped;
    }
    return dropped;
}

std::deque<LogEntry> LogRing::take() {
    bytes_ = 0;
    return std::exchange(entries_, {});
}

std::string bounded_message(std::string message) {
    if (message.size() <= kLogMessageBytes) return message;
    std::size_t cut = kLogMessageBytes;
    // Not inside a character: back over its continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
    message.resize(cut);
    message += platform::kLineCutMarker;
    return message;
}

std::string dropped_note(std::size_t dropped) {
    return std::to_string(dropped) + (dropped == 1 ? " log line was" : " log lines were") +
           " left out here: they came faster than they could be written";
}

std::string format_log_line(const LogEntry& e) {
    std::string line = std::to_string(e.timestamp);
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

void append_log_file(const std::filesystem::path& path, const std::vector<LogEntry>& entries) {
    std::string buffer;
    for (const auto& e : entries) buffer += format_log_line(e);
    (void)platform::append_to_file(path, buffer);
}

void rotate_log_file(const std::filesystem::path& log_file) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(log_file, ec);
    if (ec || size <= kLogRotateBytes) return;
    std::filesystem::rename(log_file, log_file.parent_path() / "core.previous.log", ec);
}

void CoreLog::State::push(std::string_view stream, std::string_view level, std::string message) {
    LogEntry entry{unix_time_ms(), std::string(stream), std::string(level), bounded_message(std::move(message))};
    {
        std::lock_guard lock(history_mutex);
        history.push(entry);
    }
    bool full = false;
    {
        std::lock_guard lock(pending_mutex);
        dropped += pending.push(std::move(entry));
        full = pending.full();
    }
    if (full) hurry();
    else nudge();
}

std::vector<LogEntry> CoreLog::State::write_pending() {
    std::lock_guard file_lock(file_mutex);
    std::vector<LogEntry> batch;
    std::size_t left_out = 0;
    std::deque<LogEntry> taken;
    {
        std::lock_guard lock(pending_mutex);
        taken = pending.take();
        left_out = std::exchange(dropped, 0);
    }
    // The oldest went: the note stands where they were.
    if (left_out > 0) batch.push_back(LogEntry{unix_time_ms(), "supervisor", "warn", dropped_note(left_out)});
    std::move(taken.begin(), taken.end(), std::back_inserter(batch));
    if (!batch.empty() && log_file) {
        rotate_log_file(*log_file);
        append_log_file(*log_file, batch);
    }
    return batch;
}

void CoreLog::State::run_emitter(app::AppHandle& handle, const std::function<void()>& after_each_pass) {
    const auto period = handle.timings().log_emitter_period;
    for (;;) {
        {
            // Idle, the emitter sleeps until there is something to send, so a
            // quiet program wakes nobody; what comes within one period after
            // that goes out as one batch, or at once when the list fills.
            std::unique_lock lock(emitter_mutex);
            wake.wait(lock, [&] { return ending || nudged; });
            if (ending) return;
            if (wake.wait_for(lock, period, [&] { return ending || hurried; }) && ending) return;
            nudged = false;
            hurried = false;
        }
        const auto batch = write_pending();
        if (!batch.empty()) handle.emit("core-logs", write_log_entries(batch));
        if (after_each_pass) after_each_pass();
    }
}

CoreLog::CoreLog() : state_(std::make_shared<State>()) {}

CoreLog::~CoreLog() { stop_emitter(); }

void CoreLog::push(std::string_view stream, std::string_view level, std::string message) {
    state_->push(stream, level, std::move(message));
}

std::vector<LogEntry> CoreLog::entries() const {
    std::lock_guard lock(state_->history_mutex);
    return state_->history.copy();
}

CoreLog::Sink CoreLog::sink() const {
    return [state = state_](std::string_view stream, std::string_view level, std::string message) {
        state->push(stream, level, std::move(message));
    };
}

bool CoreLog::start_emitter(app::AppHandle& app, std::function<void()> after_each_pass) {
    if (state_->emitter.joinable()) return false;
    std::optional<std::filesystem::path> log_file;
    std::error_code ec;
    const auto dir = app.paths().log_dir;
    // The log tells what the user did and where: it is theirs alone, the
    // files an older version left readable to others included.
    if (!dir.empty() && platform::make_private_folder(dir)) {
        log_file = dir / "core.log";
        for (const auto& file : {*log_file, dir / "core.previous.log"})
            std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                         ec);
        rotate_log_file(*log_file);
    }
    state_->log_file = std::move(log_file);
    state_->emitter =
        std::thread([state = state_.get(), &app, pass = std::move(after_each_pass)] { state->run_emitter(app, pass); });
    return true;
}

void CoreLog::nudge() { state_->nudge(); }

void CoreLog::hurry() { state_->hurry(); }

void CoreLog::stop_emitter() {
    {
        std::lock_guard lock(state_->emitter_mutex);
        state_->ending = true;
    }
    state_->wake.notify_all();
    if (state_->emitter.joinable()) state_->emitter.join();
    // The program's last moments (the stop, whether the proxy went back)
    // are what a report most needs: they reach core.log, if not the page.
    (void)state_->write_pending();
}

} // namespace core_log
