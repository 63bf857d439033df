// The threads taking a proxy listener's clients, and the bounds on the
// clients not yet admitted.
#include <array>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http_bridge/proxy_listener.hpp"
#include "http_bridge/proxy_threads.hpp"
#include "platform/detached_threads.hpp"
#include "platform/event_loop.hpp"

namespace http_bridge {

// The not yet admitted clients of one listener, in all and by address. A
// new client always gets a place: when the places are full, the one that
// has waited longest from the address holding the most is closed for it.
class Unadmitted {
public:
    explicit Unadmitted(UnadmittedBounds bounds) : bounds_(std::move(bounds)) {}

    // A place for `client` from `peer`; nothing when its socket cannot be
    // told (the client is then closed at once). The client's place is given
    // up before its descriptor is closed.
    std::optional<AdmissionTicket> enter(const std::shared_ptr<Unadmitted>& self, const platform::TcpStream& client,
                                         const std::optional<platform::SocketAddress>& peer) {
        std::string address;
        if (bounds_.per_address > 0 && peer) address = peer->ip_text();
        // The socket itself is named too, so a client closed for a newer one
        // is never a descriptor reused since.
        auto waiting = client.shutdown_handle();
        if (!waiting) return std::nullopt;
        std::optional<std::string> warn;
        std::uint64_t id = 0;
        {
            std::lock_guard lock(mutex_);
            if (bounds_.per_address > 0 && addresses_.size() >= kAddressesRemembered) forget_idle();
            auto& from = addresses_[address];
            if (bounds_.per_address > 0 && from.waiting.size() >= bounds_.per_address)
                warn = close_oldest(from, address);
            else if (total_ >= bounds_.listener) warn = close_oldest_of_most();
            id = next_id_++;
            from.waiting.emplace(id, *waiting);
            ++total_;
        }
        if (warn && bounds_.crowded) bounds_.crowded(*warn);
        return AdmissionTicket(self, std::move(address), id);
    }

    void leave(const std::string& address, std::uint64_t id) {
        std::lock_guard lock(mutex_);
        auto it = addresses_.find(address);
        if (it == addresses_.end()) return;
        auto entry = it->second.waiting.find(id);
        if (entry == it->second.waiting.end()) return; // closed for a newer client already
        it->second.waiting.erase(entry);
        --total_;
        if (it->second.waiting.empty() && !in_burst(it->second, std::chrono::steady_clock::now())) addresses_.erase(it);
    }

private:
    struct Address {
        // Each ends both directions of its client, waking the client's
        // thread, unless the descriptor names another socket by now.
        std::map<std::uint64_t, platform::TcpStream::ShutdownHandle> waiting; // oldest first
        std::optional<std::chrono::steady_clock::time_point> closed_last;
    };
    static constexpr std::size_t kAddressesRemembered = 1024;
    bool in_burst(const Address& a, std::chrono::steady_clock::time_point now) const {
        return a.closed_last && now - *a.closed_last <= bounds_.quiet;
    }
    // Addresses with no client waiting whose burst is over.
    void forget_idle() {
        const auto now = std::chrono::steady_clock::now();
        std::erase_if(addresses_,
                      [&](const auto& entry) { return entry.second.waiting.empty() && !in_burst(entry.second, now); });
    }
    // Closes the oldest waiting client from `from`: its thread sees the end
    // of its input at once. The address when this starts a burst.
    std::optional<std::string> close_oldest(Address& from, const std::string& address) {
        if (from.waiting.empty()) return std::nullopt;
        auto oldest = from.waiting.begin();
        oldest->second.shutdown_both();
        from.waiting.erase(oldest);
        --total_;
        const auto now = std::chrono::steady_clock::now();
        const bool starts_burst = !in_burst(from, now);
        from.closed_last = now;
        if (starts_burst) return address;
        return std::nullopt;
    }
    // The address holding the most places gives one up; between equals, the
    // one whose oldest has waited longest.
    std::optional<std::string> close_oldest_of_most() {
        auto most = addresses_.end();
        for (auto it = addresses_.begin(); it != addresses_.end(); ++it) {
            if (it->second.waiting.empty()) continue;
            if (most == addresses_.end() || it->second.waiting.size() > most->second.waiting.size() ||
                (it->second.waiting.size() == most->second.waiting.size() &&
                 it->second.waiting.begin()->first < most->second.waiting.begin()->first))
                most = it;
        }
        if (most == addresses_.end()) return std::nullopt;
        return close_oldest(most->second, most->first);
    }

    const UnadmittedBounds bounds_;
    std::mutex mutex_;
    std::size_t total_ = 0;
    std::uint64_t next_id_ = 0;
    std::map<std::string, Address> addresses_;
};

void AdmissionTicket::admit() {
    if (pending_) pending_->leave(address_, id_);
    pending_.reset();
}

// A thread that takes a client serves it itself, so a short request never
// waits for another thread to be handed its client. A few threads wait for
// clients at once, each on a watch of the listener of its own that the
// system wakes alone, so a client wakes one of them and none needs waking
// by another: a thread that takes a client starts a new waiting one only
// when it was the last, and one done serving waits again while fewer than
// kWaiting do, else goes back to the pool. An idle listener holds kWaiting
// threads.
constexpr std::size_t kWaiting = 2;

struct AcceptLoop::State {
    State(platform::TcpListener& l, Serve f, UnadmittedBounds bounds)
        : listener(l), serve(std::move(f)), pending(std::make_shared<Unadmitted>(std::move(bounds))) {}

    // Touched only by threads counted in `waiting`; stop() waits for that
    // count to fall to zero once `stopping` is set, and no thread enters
    // afterwards.
    platform::TcpListener& listener;
    Serve serve;
    std::shared_ptr<Unadmitted> pending;

    // Held while a client is taken and counted, so clients are counted in
    // the order they were accepted: one taken later can never have the last
    // place before it.
    std::mutex mutex;
    std::condition_variable left;
    std::size_t waiting = 0;                  // waiting for a client, or started to
    std::vector<platform::EventLoop> watches; // watches of the listener, unused now
    bool stopping = false;
};

namespace {

using AcceptState = AcceptLoop::State;

void take_clients(const std::shared_ptr<AcceptState>& a);

// Starts a thread that goes straight to waiting; its place in `waiting` is
// already held. False when no thread could be had.
bool start_acceptor(const std::shared_ptr<AcceptState>& a) {
    if (proxy_threads().run([a] { take_clients(a); })) return true;
    std::lock_guard lock(a->mutex);
    --a->waiting;
    a->left.notify_all();
    return false;
}

using Watch = std::optional<platform::EventLoop>;

// A new watch of the listener, woken alone among the waiting ones; nothing
// when none could be made.
Watch new_watch(const AcceptState& a) {
    auto watch = platform::EventLoop::open();
    if (!watch) return std::nullopt;
    if (!watch->watch(a.listener.fd(), platform::EventLoop::Watch::readable_alone, nullptr)) return std::nullopt;
    return std::move(watch).value();
}

// A watch of the listener for this thread; nothing when none could be had
// (the thread then polls the listener).
Watch borrow_watch(AcceptState& a) {
    {
        std::lock_guard lock(a.mutex);
        if (!a.watches.empty()) {
            Watch watch(std::move(a.watches.back()));
            a.watches.pop_back();
            return watch;
        }
    }
    return new_watch(a);
}

// A watch no longer waited on, by a thread still counted in `waiting`; the
// lock is held. Only as many are kept as threads may wait at once.
void give_back_watch(AcceptState& a, Watch& watch) {
    if (!watch) return;
    if (a.watches.size() + a.waiting - 1 < kWaiting) a.watches.push_back(std::move(*watch));
    watch.reset();
}

// Until the listener has a client to take, or has been woken for good.
void wait_for_client(const AcceptState& a, Watch& watch) {
    if (watch) {
        std::array<platform::EventLoop::Event, 1> event{};
        (void)watch->wait(event, std::nullopt);
        return;
    }
    a.listener.wait_for_client();
}

// Accept, serve, and again while this thread is needed at the listener.
// Starts with its place in `waiting` held.
void take_clients(const std::shared_ptr<AcceptState>& a) {
    for (;;) {
        Watch watch = borrow_watch(*a);
        std::optional<platform::TcpStream> client;
        std::optional<AdmissionTicket> ticket;
        bool start_next = false;
        for (;;) {
            wait_for_client(*a, watch);
            std::unique_lock lock(a->mutex);
            if (a->stopping) {
                give_back_watch(*a, watch);
                --a->waiting;
                a->left.notify_all();
                return;
            }
            auto taken = a->listener.take_waiting();
            if (!taken) {
                // Out of descriptors or memory: give the system a moment.
                lock.unlock();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
                continue;
            }
            // Another waiting thread may have taken it first.
            if (!*taken) continue;
            give_back_watch(*a, watch);
            client.emplace(std::move((*taken)->stream));
            ticket = a->pending->enter(a->pending, *client, (*taken)->from);
            // The last one waiting starts the next before it serves.
            start_next = a->waiting == 1;
            if (!start_next) --a->waiting;
            break;
        }
        // Without a thread for the next, this one serves and then comes back.
        if (start_next) (void)start_acceptor(a);
        if (ticket) {
            // One client's failure never reaches anyone else.
            try {
                a->serve(std::move(*client), std::move(*ticket));
            } catch (...) {
                platform::log_thread_exception("a proxy client's thread");
            }
        } // else the client is closed at once
        client.reset();
        std::lock_guard lock(a->mutex);
        if (a->stopping || a->waiting >= kWaiting) return;
        ++a->waiting;
    }
}

} // namespace

platform::Result<AcceptLoop> AcceptLoop::start(platform::TcpListener& listener, Serve serve, UnadmittedBounds bounds) {
    // The waiting threads take clients without waiting in accept, which
    // only one of them would leave with each client.
    if (auto nonblocking = listener.set_nonblocking(); !nonblocking) return std::move(nonblocking).take_error();
    auto state = std::make_shared<State>(listener, std::move(serve), std::move(bounds));
    // The first waiting threads' watches are made here, before the loop is
    // handed back.
    for (std::size_t i = 0; i < kWaiting; ++i)
        if (Watch watch = new_watch(*state)) state->watches.push_back(std::move(*watch));
    state->waiting = kWaiting;
    for (std::size_t i = 0; i < kWaiting; ++i)
        if (!start_acceptor(state) && i == 0) return platform::fail("no thread could be started for the listener");
    return AcceptLoop(std::move(state));
}

AcceptLoop& AcceptLoop::operator=(AcceptLoop&& other) noexcept {
    if (this != &other) {
        stop();
        state_ = std::move(other.state_);
    }
    return *this;
}

void AcceptLoop::stop() {
    if (!state_) return;
    {
        std::lock_guard lock(state_->mutex);
        state_->stopping = true;
    }
    state_->listener.wake();
    std::unique_lock lock(state_->mutex);
    state_->left.wait(lock, [&] { return state_->waiting == 0; });
    lock.unlock();
    state_.reset();
}

} // namespace http_bridge
