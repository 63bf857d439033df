#pragma once
// Small records of the supervisor's state, each with its own guard: which
// search for a way out holds the supervisor, how the running chain engine
// holds the network device, the second device's registration, and the
// ports of ended children kept for the next ones.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core_supervisor/core_supervisor.hpp"
#include "http_bridge/held_port.hpp"
#include "platform/port_handover.hpp"
#include "platform/socket.hpp"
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
// child has ended, the port answers as the hold does. The next child takes
// the socket at the moment it binds its address (offer_to), and it is that
// child's from then on; otherwise the copy is let go when the connection
// ends, so no other process can take the port and be sent what was meant
// for the tunnel.
// Its lock is taken under any of the supervisor's and nothing under it.
class KeptPort {
public:
    // The copy of a running child's listener, in place of any kept before;
    // an invalid one (no copy could be had) changes nothing.
    void keep(platform::UniqueFd copy) {
        if (!copy.valid()) return;
        std::optional<http_bridge::HeldPort> gone;
        platform::UniqueFd before;
        std::lock_guard lock(state_->mutex);
        ++state_->turn;
        gone = std::exchange(state_->answering, std::nullopt);
        before = std::exchange(state_->socket, std::move(copy));
        state_->handing = false;
    }
    // The child has ended: the kept port (if any) answers as the hold does.
    // The failure says why it cannot; the port is then free.
    platform::Result<void> answer_as_held() {
        platform::UniqueFd gone;
        std::lock_guard lock(state_->mutex);
        if (!state_->socket.valid() || state_->answering) return {};
        if (state_->handing) {
            state_->answer_again = true;
            return {};
        }
        auto answering = start_answering(*state_);
        if (!answering) gone = std::move(state_->socket);
        return answering;
    }
    // The port is free.
    void release() {
        platform::UniqueFd socket;
        std::optional<http_bridge::HeldPort> answering;
        std::lock_guard lock(state_->mutex);
        ++state_->turn;
        socket = std::move(state_->socket);
        answering = std::exchange(state_->answering, std::nullopt);
        state_->handing = false;
    }
    // Offers the kept port (if any) to the child `handover` goes with: it
    // answers as it does now until that child binds its address, and is
    // the child's to accept on from then on. When the handover cannot be
    // made, the port is let go before the child's program runs, and
    // `unavailable` hears why.
    void offer_to(platform::PortHandover& handover, std::function<void(const std::string& why)> unavailable) {
        platform::Result<void> offered;
        {
            std::lock_guard lock(state_->mutex);
            if (!state_->socket.valid()) return;
            auto bound = platform::bound_address(state_->socket);
            std::optional<platform::SocketAddress> address;
            if (bound) address = *bound;
            offered = handover.offer(state_->socket,
                                     [weak = std::weak_ptr<State>(state_), turn = state_->turn, address, unavailable](
                                         platform::PortHandover::Step step, const std::string& why) {
                                         if (const auto state = weak.lock())
                                             if (told(*state, turn, address, step) &&
                                                 step == platform::PortHandover::Step::unavailable && unavailable)
                                                 unavailable(why);
                                     });
        }
        if (offered) return;
        release();
        if (unavailable) unavailable(offered.error());
    }

private:
    struct State {
        std::mutex mutex;
        platform::UniqueFd socket;
        std::optional<http_bridge::HeldPort> answering;
        // Counts the sockets kept, so a handover of one let go since
        // changes nothing.
        std::uint64_t turn = 0;
        // A child binds the port now: nothing answers on it meanwhile.
        bool handing = false;
        // It answered before the handover began, or its child ended since.
        bool answer_again = false;
    };
    static platform::Result<void> start_answering(State& state) {
        auto copy = platform::another_descriptor(state.socket);
        if (!copy) return std::move(copy).take_error();
        auto answering = http_bridge::HeldPort::answer(std::move(copy).value());
        if (!answering) return std::move(answering).take_error();
        state.answering.emplace(std::move(answering).value());
        return {};
    }
    // One step of a handover of the socket kept at `turn` (bound to
    // `address`); false when neither that socket nor another copy of the
    // same port is kept any more.
    static bool told(State& state, std::uint64_t turn, const std::optional<platform::SocketAddress>& address,
                     platform::PortHandover::Step step) {
        using Step = platform::PortHandover::Step;
        std::optional<http_bridge::HeldPort> stopped;
        platform::UniqueFd gone;
        std::lock_guard lock(state.mutex);
        if (state.turn != turn) {
            // Kept again since (a copy taken from a child, say): the same
            // port is the same socket, handed over all the same.
            auto bound = state.socket.valid() ? platform::bound_address(state.socket)
                                              : platform::Result<platform::SocketAddress>(platform::fail("none"));
            if (!address || !bound || *bound != *address) return false;
            // The copy kept since is the one to keep: most often the new
            // child's own listener, copied as it said it listens, before
            // this thread told of the hand.
            if (step == Step::handed || step == Step::unavailable) return true;
        }
        switch (step) {
            case Step::handing:
                state.handing = true;
                state.answer_again = state.answering.has_value();
                stopped = std::exchange(state.answering, std::nullopt);
                break;
            case Step::not_handed:
                state.handing = false;
                if (std::exchange(state.answer_again, false) && !start_answering(state)) gone = std::move(state.socket);
                break;
            case Step::handed:
                // The child listens on it now, and its own copy is kept
                // again once it is ready; until then nothing here may answer
                // on it.
            case Step::unavailable:
                ++state.turn;
                state.handing = false;
                state.answer_again = false;
                gone = std::move(state.socket);
                stopped = std::exchange(state.answering, std::nullopt);
                break;
        }
        return true;
    }
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace core_supervisor
