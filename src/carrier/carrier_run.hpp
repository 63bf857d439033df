#pragma once
// What the Tor and Psiphon carriers share about running their program: the
// status behind its lock, the process, the ring of its last output lines, the
// readers of its pipes, and the run generation that every start and stop
// moves on, so a start a stop overtook fails with "… was stopped while it was
// starting" and the readers of an old run end.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/detached_threads.hpp"
#include "platform/line_ring.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "platform/socket.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace carrier {

inline constexpr std::size_t kRingLines = 400;

// `Status` has state, pid, socksPort and lastError (and, when it has one, a
// statusMessage that a failure clears).
template <class Status>
struct CarrierRun {
    // `name`: the carrier's display name in its messages ("Tor", "Psiphon").
    CarrierRun(std::string carrier_name, platform::LogLine l)
        : name(std::move(carrier_name)), log(std::move(l)), ring(kRingLines) {}
    virtual ~CarrierRun() = default;
    CarrierRun(const CarrierRun&) = delete;
    CarrierRun& operator=(const CarrierRun&) = delete;

    const std::string name;
    platform::LogLine log; // where the carrier's log lines go

    mutable std::mutex status_mutex;
    Status status;

    mutable std::mutex child_mutex;
    std::unique_ptr<platform::Child> child;

    mutable std::mutex ring_mutex;
    platform::LineRing ring;

    // Every start and stop adds one; threads of a run end once it moved on.
    std::atomic<std::uint64_t> generation{0};
    // The generation of the newest start: a start that failed after a newer
    // one began leaves the carrier to that newer start.
    std::atomic<std::uint64_t> newest_start{0};

    // The readers of the runs' pipes; the body of each holds the record.
    platform::DetachedThreads readers;

    // Stops are serialised, so a start that fails because of a stop records
    // its failure after that stop has reset the status, never before.
    std::mutex stop_mutex;

    void push_log(std::string_view level, std::string message) const {
        if (log) log(level, std::move(message));
    }
    std::string stopped_while_starting() const { return name + " was stopped while it was starting"; }

    // The status a stop leaves: the first one, unless a carrier keeps
    // something across its runs.
    virtual void reset_status(Status& s) { s = Status{}; }

    void stop() {
        std::lock_guard serial(stop_mutex);
        stop_locked();
    }
    // A stop asked for leaves the carrier at rest: the start it overtakes
    // fails to its caller but no longer owns the carrier, so it does not
    // mark the status "error" after this stop reset it.
    void stop_asked() {
        std::lock_guard serial(stop_mutex);
        newest_start.store(0);
        stop_locked();
    }
    // A start of generation `g` failed with `message`: unless a newer start
    // owns the carrier, it is stopped and the status says "error".
    void finish_failed_start(std::uint64_t g, const std::string& message) {
        std::lock_guard serial(stop_mutex);
        if (newest_start.load() != g) return;
        stop_locked();
        set_failed(message);
    }
    // Under stop_mutex. The process is ended outside the slot's lock, so the
    // start's wait never blocks on it meanwhile.
    void stop_locked() {
        generation.fetch_add(1);
        std::unique_ptr<platform::Child> ended;
        {
            std::lock_guard lock(child_mutex);
            ended = std::move(child);
        }
        if (ended) ended->terminate();
        std::lock_guard lock(status_mutex);
        reset_status(status);
    }
    void set_failed(const std::string& message) {
        std::lock_guard lock(status_mutex);
        status.state = "error";
        if constexpr (requires { status.statusMessage.reset(); }) status.statusMessage.reset();
        status.lastError = message;
    }

    // A start's first step: any run is stopped and the start's generation opened.
    std::uint64_t begin_start() {
        stop();
        const std::uint64_t g = generation.fetch_add(1) + 1;
        newest_start.store(g);
        return g;
    }
    // Starts the program for the start of generation `g`. A process that
    // cannot be created is a failed start ("cannot start {name}: …"), not a
    // status left "connecting" with no word of why.
    platform::Result<std::unique_ptr<platform::Child>> spawn_run(const platform::ProcessSpec& command,
                                                                 std::uint64_t g) {
        auto started = platform::spawn(command);
        if (!started) {
            std::string message = "cannot start " + name + ": " + started.error();
            if (generation.load() == g) set_failed(message);
            return platform::fail(std::move(message));
        }
        return std::move(*started);
    }
    // Keeps the process of the start of generation `g` (its pipes taken
    // already), unless a stop came in meanwhile: then it is ended.
    platform::Result<void> keep_run(std::unique_ptr<platform::Child> run, std::uint64_t g) {
        const auto pid = static_cast<std::uint32_t>(run->pid());
        {
            std::unique_lock lock(child_mutex);
            if (generation.load() != g) {
                lock.unlock();
                run->terminate();
                return platform::fail(stopped_while_starting());
            }
            child = std::move(run);
        }
        std::lock_guard lock(status_mutex);
        status.pid = pid;
        return {};
    }

    Status status_copy() const {
        std::lock_guard lock(status_mutex);
        return status;
    }
    std::vector<std::string> lines() const {
        std::lock_guard lock(ring_mutex);
        return ring.copy();
    }
    // 127.0.0.1:socksPort while "connected".
    std::optional<platform::SocketAddress> socks_address() const {
        std::lock_guard lock(status_mutex);
        if (status.state != "connected" || !status.socksPort) return std::nullopt;
        return platform::SocketAddress::loopback(*status.socksPort);
    }
    // A process is held and has not exited.
    bool is_running() const {
        std::lock_guard lock(child_mutex);
        return child && !child->try_wait();
    }
    // Turns readable the moment the held process ends; invalid without one.
    platform::UniqueFd end_signal() const {
        std::lock_guard lock(child_mutex);
        return child ? child->end_signal() : platform::UniqueFd();
    }
    // A copy of its SOCKS listener while "connected" (Child::copy_listener).
    platform::Result<platform::UniqueFd> copy_listener() const {
        const auto socks = socks_address();
        if (!socks) return platform::fail(name + " is not carrying");
        std::lock_guard lock(child_mutex);
        if (!child) return platform::fail(name + " is not running");
        return child->copy_listener(socks->port);
    }
};

// The body of a reader of one pipe of the run of generation `g`: each
// non-blank line, trimmed, goes into the ring and then to `on_line`. It ends
// at the end of the pipe, at a line that is not valid UTF-8, or at the first
// line after the generation moved on (that line is dropped).
template <class Status, class OnLine>
void read_run_lines(CarrierRun<Status>& run, int fd, std::uint64_t g, OnLine&& on_line) {
    platform::read_lines_while(fd, [&](std::string_view raw) {
        if (run.generation.load() != g) return false;
        if (!platform::is_valid_utf8(raw)) return false;
        const std::string_view line = platform::trim_white_space(raw);
        if (line.empty()) return true;
        {
            std::lock_guard lock(run.ring_mutex);
            run.ring.push(std::string(line));
        }
        on_line(line);
        return true;
    });
}

} // namespace carrier
