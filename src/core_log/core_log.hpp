#pragma once
// The program's log: every subsystem logs into it from any thread. It keeps
// the last 1000 entries (2 MiB) as the history the page asks for, and the
// entries waiting for the emitter (at most 1000, 1 MiB; past that the oldest
// go and the next pass says how many), which appends them to core.log and
// sends them as "core-logs" on each pass. A message is kept up to 128 KiB.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle/app_handle.hpp"
#include "profile/records.hpp"

namespace core_log {

// Milliseconds since 1970 by the wall clock (0 before 1970): the entries' stamp.
std::uint64_t unix_time_ms();

class CoreLog {
public:
    using Sink = std::function<void(std::string_view stream, std::string_view level, std::string message)>;
    CoreLog();
    // Ends the emitter.
    ~CoreLog();
    CoreLog(const CoreLog&) = delete;
    CoreLog& operator=(const CoreLog&) = delete;

    void push(std::string_view stream, std::string_view level, std::string message);
    // The history, oldest first.
    std::vector<LogEntry> entries() const;
    // The log as a value that keeps it alive, for threads that may outlive
    // the caller that started them.
    Sink sink() const;
    // Rotates core.log when it is over 2 MiB (and again before any pass
    // writes to it while it is) and starts the thread that, one log_emitter_period after
    // a line or a nudge (at once when the list is full), writes and sends the
    // waiting entries, then runs `after_each_pass`. Once; false when it
    // already runs.
    bool start_emitter(app::AppHandle& app, std::function<void()> after_each_pass);
    // Something other than a line waits to be sent by the next pass (the
    // status changed): the emitter sleeps until a line or this wakes it.
    void nudge();
    // The same, for a change the page must see at once (the status left or
    // reached "connected"): the next pass goes without waiting out its period.
    void hurry();
    // Ends the emitter's thread and waits for it, then appends what still
    // waits to core.log (the page is not sent it). Safe to call again: each
    // call writes what came since. Every way out of the program ends here.
    void stop_emitter();

private:
    struct State;
    std::shared_ptr<State> state_;
};

} // namespace core_log
