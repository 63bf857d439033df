#pragma once
// Small records of the supervisor's state, each with its own guard: which
// search for a way out holds the supervisor, how the running chain engine
// holds the network device, the second device's registration, and the
// ports of ended children kept for the next ones.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "core_supervisor/core_supervisor.hpp"
#include "http_bridge/held_port.hpp"
#include "platform/unique_fd.hpp"

namespace core_supervisor {

// The search for a way out that holds the supervisor, and how to end it
// early. A search and a connection never overlap: a search is claimed, and a
// connect asks whether one runs, under the connection's lock, which is taken
// before this record's. Nothing is locked under this record's lock; the
// search's cancel always runs outside it.
class SearchHold {
public:
    // The search is the supervisor's now (`claimed`), unless the program is
    // closing, a connection is open, or another search runs.
    CoreSupervisor::SearchClaim claim(bool connection_open) {
        std::lock_guard lock(mutex_);
        if (closed_) return CoreSupervisor::SearchClaim::closing;
        if (connection_open) return CoreSupervisor::SearchClaim::connection_active;
        if (running_) return CoreSupervisor::SearchClaim::search_running;
        running_ = true;
        return CoreSupervisor::SearchClaim::claimed;
    }
    bool running() const {
        std::lock_guard lock(mutex_);
        return running_;
    }
    // Kept to end the search early; once closed, it is run at once instead.
    void set_cancel(std::function<void()> cancel) {
        {
            std::lock_guard lock(mutex_);
            if (!closed_) {
                cancel_ = std::move(cancel);
                return;
            }
        }
        if (cancel) cancel();
    }
    // The cancel of the search that runs (none when none runs), which this
    // record no longer keeps.
    std::function<void()> take_cancel() {
        std::lock_guard lock(mutex_);
        auto cancel = running_ ? std::move(cancel_) : std::function<void()>();
        cancel_ = nullptr;
        return cancel;
    }
    // The search has answered and let go.
    void release() {
        std::lock_guard lock(mutex_);
        running_ = false;
        cancel_ = nullptr;
    }
    // No search is claimed from now on (the program is closing); the one
    // that runs, if any, is cancelled. True when one ran.
    bool close() {
        std::function<void()> cancel;
        bool was_running = false;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            was_running = running_;
            cancel = std::move(cancel_);
            cancel_ = nullptr;
        }
        // Outside the lock: the search's own stops log and take the status.
        if (cancel) cancel();
        return was_running;
    }

private:
    mutable std::mutex mutex_;
    bool running_ = false;
    // Ends the running search early (set by the search once it runs).
    std::function<void()> cancel_;
    bool closed_ = false;
};

// How the running chain engine holds the network device: whether it was
// started with it, and whether it turns every connection away while the
// tunnel is down. Changed only under the supervisor's traffic lock.
class EngineDevice {
public:
    bool device() const { return device_.load(); }
    bool held() const { return held_.load(); }
    // The engine was started afresh, with the network device or without.
    void started(bool with_device) {
        held_ = false;
        device_ = with_device;
    }
    // No engine runs.
    void stopped() { started(false); }
    // It turns every connection away (true) or carries again (false).
    void set_held(bool holding) { held_ = holding; }

private:
    std::atomic<bool> device_{false};
    std::atomic<bool> held_{false};
};

// The registration of the second device MASQUE in MASQUE needs: started at
// most once at a time, and started again only after one was cut short.
class SecondDevice {
public:
    // A registration runs, or ran to its end.
    bool begun() const { return begun_.load(); }
    // True for the one caller that starts the registration.
    bool begin() { return !begun_.exchange(true); }
    // The registration was cut short (a stop, a newer connection): a later
    // connection may start it again.
    void cut_short() { begun_ = false; }
    // True the first time connection `g` is to say why it registers nothing.
    bool first_left_out(std::uint64_t g) { return left_out_.exchange(g) != g; }

private:
    std::atomic<bool> begun_{false};
    // The connection whose log says why it registers nothing (a chained one).
    std::atomic<std::uint64_t> left_out_{0};
};

// A port the program has shown (the direct core's SOCKS address, the chain
// engine's), held by a copy of the listening socket of the child that bound
// it. While the child runs, the copy only keeps the port taken; once the
// child has ended, the port answers as the hold does. It is let go only just
// before the next child is started to bind it, or when the connection ends,
// so no other process can take it and be sent what was meant for the tunnel.
// Its lock is taken under any of the supervisor's and nothing under it.
class KeptPort {
public:
    // The copy of a running child's listener, in place of any kept before;
    // an invalid one (no copy could be had) changes nothing.
    void keep(platform::UniqueFd copy) {
        if (!copy.valid()) return;
        std::optional<http_bridge::HeldPort> gone;
        std::lock_guard lock(mutex_);
        gone = std::exchange(answering_, std::nullopt);
        copy_ = std::move(copy);
    }
    // The child has ended: the kept port (if any) answers as the hold does.
    // The failure says why it cannot; the port is then free.
    platform::Result<void> answer_as_held() {
        std::lock_guard lock(mutex_);
        if (!copy_.valid()) return {};
        auto answering = http_bridge::HeldPort::answer(std::move(copy_));
        if (!answering) return std::move(answering).take_error();
        answering_.emplace(std::move(answering).value());
        return {};
    }
    // The port is free.
    void release() {
        platform::UniqueFd copy;
        std::optional<http_bridge::HeldPort> answering;
        std::lock_guard lock(mutex_);
        copy = std::move(copy_);
        answering = std::exchange(answering_, std::nullopt);
    }

private:
    std::mutex mutex_;
    platform::UniqueFd copy_;
    std::optional<http_bridge::HeldPort> answering_;
};

} // namespace core_supervisor
