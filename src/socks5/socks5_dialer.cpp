#include "socks5/socks5_dialer.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/small_thread.hpp"
#include "socks5/socks5.hpp"
#include "socks5/socks5_internal.hpp"

namespace socks5 {

using Clock = std::chrono::steady_clock;

// Connections kept ready at most: enough for a burst of requests at once.
constexpr std::size_t kMostKept = 4;

struct Socks5Dialer::State {
    struct Ready {
        platform::TcpStream stream;
        platform::SocketAddress upstream;
        Clock::time_point greeted;
    };

    struct Kept {
        platform::TcpStream stream;
        platform::SocketAddress upstream;
        std::string host;
        std::uint16_t port = 0;
        Clock::time_point since;
    };

    State(std::chrono::milliseconds k, OriginPoolBounds b, std::chrono::milliseconds n)
        : keep_for(k), pool(b), next_limit(n) {}

    const std::chrono::milliseconds keep_for;
    const OriginPoolBounds pool;
    const std::chrono::milliseconds next_limit;
    std::function<void()> before_waking_for_next; // tests only
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<Ready> ready;  // the oldest first
    std::deque<Kept> origins; // the longest idle first
    std::uint64_t epoch = 0;
    std::size_t opening = 0; // the watcher opening the next one
    // Connections asked for by requests that took a kept one or opened their
    // own: the watcher opens and greets them, off the requests' way.
    std::size_t owed = 0;
    platform::SocketAddress owed_upstream;
    std::chrono::milliseconds owed_timeout{0};
    std::size_t waiters = 0; // requests waiting for the one being opened
    // Requests dialling now: they looked at the hold just before, and a
    // hold waits for them (with `opening`) before it answers.
    std::size_t dialling = 0;
    bool watched = false; // a thread closes the ready ones once too old
    bool closing = false;
    bool held = false; // the tunnel is down: nothing is dialled
};

namespace {

using State = Socks5Dialer::State;

// Opens and greets a connection asked for; the lock is held, and let go
// meanwhile.
void open_owed(State& state, std::unique_lock<std::mutex>& lock) {
    --state.owed;
    ++state.opening;
    const auto upstream = state.owed_upstream;
    const auto timeout = state.owed_timeout;
    lock.unlock();
    // A listener slow to take connections holds the watcher, which closes
    // the old ones too, up for little: it gets none ahead.
    auto next = socks5_steps::open_and_greet(upstream, std::min(timeout, state.next_limit), timeout);
    lock.lock();
    --state.opening;
    // Requests waiting for it hear of it, as of a failure.
    state.changed.notify_all();
    if (!next || state.closing || state.held) return;
    state.ready.push_back(State::Ready{std::move(next).value(), upstream, Clock::now()});
}

// Runs while connections are kept or asked for: opens and greets the ones
// asked for, closes each kept one once it has waited its time, and all at
// once when the dialer goes. With nothing kept it lingers a while, so a busy
// dialer does not start a thread each time its lists empty and fill again.
void watch_kept(const std::shared_ptr<State>& state) {
    // Each wait is bounded by the shorter keeping time, so a connection kept
    // while the watcher waits for a later one is still closed in its time.
    const auto step = std::min(state->keep_for, state->pool.idle);
    std::unique_lock lock(state->mutex);
    auto idle_since = Clock::now();
    for (;;) {
        const auto now = Clock::now();
        std::optional<platform::TcpStream> expired;
        if (!state->ready.empty() && (state->closing || now >= state->ready.front().greeted + state->keep_for)) {
            expired = std::move(state->ready.front().stream);
            state->ready.pop_front();
        } else if (!state->origins.empty() &&
                   (state->closing || now >= state->origins.front().since + state->pool.idle)) {
            expired = std::move(state->origins.front().stream);
            state->origins.pop_front();
        }
        if (expired) {
            lock.unlock();
            expired->close();
            lock.lock();
            continue;
        }
        if (state->closing || state->held) state->owed = 0;
        if (state->owed > 0) {
            open_owed(*state, lock);
            continue;
        }
        if (state->ready.empty() && state->origins.empty()) {
            if (state->closing || now >= idle_since + step) break;
            state->changed.wait_until(lock, idle_since + step);
            continue;
        }
        idle_since = now;
        auto until = now + step;
        if (!state->ready.empty()) until = state->ready.front().greeted + state->keep_for;
        if (!state->origins.empty()) until = std::min(until, state->origins.front().since + state->pool.idle);
        state->changed.wait_until(lock, until);
    }
    state->watched = false;
}

// Starts the watcher unless it runs; the lock is held. Without a thread to
// watch them, nothing is kept.
void ensure_watched(const std::shared_ptr<State>& state, std::vector<platform::TcpStream>& dropped) {
    if (state->watched) return;
    state->watched = platform::start_small_thread([state] { watch_kept(state); });
    if (state->watched) return;
    for (auto& r : state->ready) dropped.push_back(std::move(r.stream));
    for (auto& k : state->origins) dropped.push_back(std::move(k.stream));
    state->ready.clear();
    state->origins.clear();
}

// The youngest kept connection, if it leads to `upstream` and is young
// enough; one that does not is closed and the next looked at.
// With none kept, a request that comes while the watcher opens one no other
// request waits for waits for it: it is on its way, and opening another
// would cost as long.
std::optional<platform::TcpStream> take_ready(State& state, const platform::SocketAddress& upstream) {
    std::optional<platform::TcpStream> taken;
    std::vector<platform::TcpStream> dropped;
    std::unique_lock lock(state.mutex);
    const auto until = Clock::now() + state.next_limit;
    bool waited = false;
    for (;;) {
        while (!state.ready.empty() && !taken) {
            auto& r = state.ready.back();
            if (r.upstream == upstream && Clock::now() < r.greeted + state.keep_for) taken = std::move(r.stream);
            else dropped.push_back(std::move(r.stream));
            state.ready.pop_back();
        }
        if (waited) --state.waiters;
        const bool on_its_way = state.opening + state.owed > state.waiters && state.owed_upstream == upstream;
        if (taken || !on_its_way || state.closing || state.held || Clock::now() >= until) return taken;
        ++state.waiters;
        waited = true;
        state.changed.wait_until(lock, until);
    }
}

// Asks the watcher for the next connection, unless as many as may be kept
// are kept, being opened or asked for already. The request goes on at once.
void ask_for_next(const std::shared_ptr<State>& state, const platform::SocketAddress& upstream,
                  std::chrono::milliseconds timeout) {
    std::vector<platform::TcpStream> dropped;
    std::unique_lock lock(state->mutex);
    if (state->closing || state->held || state->ready.size() + state->opening + state->owed >= kMostKept) return;
    ++state->owed;
    state->owed_upstream = upstream;
    state->owed_timeout = timeout;
    ensure_watched(state, dropped);
    if (!state->watched) {
        state->owed = 0;
        return;
    }
    // Woken after the lock is let go, so the watcher does not wake only to
    // wait for it. Requests waiting in take_ready wait on the same
    // condition: one woken alone could be such a request, which waits on,
    // and the watcher would then sleep with the connection owed while every
    // request that comes meanwhile waits out its limit for it.
    auto before_waking = state->before_waking_for_next;
    lock.unlock();
    if (before_waking) before_waking();
    state->changed.notify_all();
}

} // namespace

Socks5Dialer::Socks5Dialer(std::chrono::milliseconds keep_for, OriginPoolBounds pool,
                           std::chrono::milliseconds next_limit)
    : state_(std::make_shared<State>(keep_for, pool, next_limit)) {}

Socks5Dialer::~Socks5Dialer() {
    std::deque<State::Ready> dropped;
    std::deque<State::Kept> dropped_origins;
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    dropped.swap(state_->ready);
    dropped_origins.swap(state_->origins);
    state_->changed.notify_all();
}

void Socks5Dialer::hold() {
    {
        std::unique_lock lock(state_->mutex);
        state_->held = true;
        state_->changed.notify_all();
        // Dials that looked before the hold land where the tunnel listened
        // (whoever holds its port now is still the program) before the
        // caller may let that port go.
        state_->changed.wait(lock, [&] { return state_->dialling == 0 && state_->opening == 0; });
    }
    forget_kept();
}

void Socks5Dialer::forget_kept() {
    std::deque<State::Ready> dropped;
    std::deque<State::Kept> dropped_origins;
    std::lock_guard lock(state_->mutex);
    ++state_->epoch;
    dropped.swap(state_->ready);
    dropped_origins.swap(state_->origins);
}

std::uint64_t Socks5Dialer::epoch() const {
    std::lock_guard lock(state_->mutex);
    return state_->epoch;
}

std::size_t Socks5Dialer::kept_origins() const {
    std::lock_guard lock(state_->mutex);
    return state_->origins.size();
}

std::optional<platform::TcpStream> Socks5Dialer::take_origin(const platform::SocketAddress& upstream,
                                                             std::string_view host, std::uint16_t port) {
    for (;;) {
        std::optional<platform::TcpStream> taken;
        {
            std::lock_guard lock(state_->mutex);
            if (state_->held) return std::nullopt;
            const auto now = Clock::now();
            // The most recently used first: the least likely to be closed.
            for (auto it = state_->origins.rbegin(); it != state_->origins.rend(); ++it) {
                if (it->port != port || it->host != host || !(it->upstream == upstream)) continue;
                if (now >= it->since + state_->pool.idle) break;
                taken = std::move(it->stream);
                state_->origins.erase(std::next(it).base());
                break;
            }
        }
        if (!taken) return std::nullopt;
        // Neither closed nor sent anything since it was kept: an origin that
        // gave up on it has closed it, and one that answers unasked (a
        // timeout's 408) is no place for the next request.
        if (taken->silent_and_open()) return taken;
    }
}

void Socks5Dialer::keep_origin(platform::TcpStream stream, const platform::SocketAddress& upstream,
                               std::string_view host, std::uint16_t port, std::uint64_t epoch) {
    std::vector<platform::TcpStream> dropped;
    dropped.push_back(std::move(stream));
    std::lock_guard lock(state_->mutex);
    if (state_->closing || state_->held || epoch != state_->epoch || state_->pool.per_origin == 0 ||
        state_->pool.total == 0)
        return;
    auto same = [&](const State::Kept& k) { return k.port == port && k.host == host && k.upstream == upstream; };
    const auto alike = std::count_if(state_->origins.begin(), state_->origins.end(), same);
    if (static_cast<std::size_t>(alike) >= state_->pool.per_origin) {
        auto oldest = std::find_if(state_->origins.begin(), state_->origins.end(), same);
        dropped.push_back(std::move(oldest->stream));
        state_->origins.erase(oldest);
    } else if (state_->origins.size() >= state_->pool.total) {
        dropped.push_back(std::move(state_->origins.front().stream));
        state_->origins.pop_front();
    }
    state_->origins.push_back(State::Kept{std::move(dropped.front()), upstream, std::string(host), port, Clock::now()});
    ensure_watched(state_, dropped);
}

void Socks5Dialer::release_hold() {
    std::lock_guard lock(state_->mutex);
    state_->held = false;
}

std::size_t Socks5Dialer::kept() const {
    std::lock_guard lock(state_->mutex);
    return state_->ready.size();
}

std::size_t Socks5Dialer::waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiters;
}

platform::Result<Socks5Tunnel> Socks5Dialer::connect(const platform::SocketAddress& upstream, std::string_view host,
                                                     std::uint16_t port, std::chrono::milliseconds timeout) {
    using namespace socks5_steps;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->held) return platform::fail(std::string(kTrafficHeld));
    }
    bool next_opened = false;
    // A kept connection the listener has closed meanwhile ends before its
    // reply; the request then goes on a new one.
    for (auto kept = take_ready(*state_, upstream);; kept.reset()) {
        const bool was_kept = kept.has_value();
        platform::TcpStream stream;
        if (was_kept) {
            stream = std::move(*kept);
        } else {
            // Looked at again right before the dial: a hold may have come
            // while the request waited, and the port may be another's now.
            {
                std::lock_guard lock(state_->mutex);
                if (state_->held) return platform::fail(std::string(kTrafficHeld));
                ++state_->dialling;
            }
            auto opened = open_and_greet(upstream, timeout, timeout);
            bool held_meanwhile = false;
            {
                std::lock_guard lock(state_->mutex);
                --state_->dialling;
                held_meanwhile = state_->held;
                if (held_meanwhile) state_->changed.notify_all(); // the hold waits for it
            }
            if (held_meanwhile) return platform::fail(std::string(kTrafficHeld));
            if (!opened) return std::move(opened).take_error();
            stream = std::move(opened).value();
        }
        platform::Result<void> failure;
        std::string first_bytes;
        auto end = read_method_reply(stream, failure);
        if (end == ReplyEnd::replied) {
            if (auto r = send_request(stream, host, port); !r) {
                // A host too long to name fails on any connection.
                if (was_kept && host.size() <= kLongestHost) continue;
                return std::move(r).take_error();
            }
            // The listener now reaches for the target: the watcher opens the
            // next connection meanwhile.
            if (!next_opened) ask_for_next(state_, upstream, timeout);
            next_opened = true; // once, a request tried again included
            end = read_request_reply(stream, failure, &first_bytes);
        }
        if (end == ReplyEnd::replied) return Socks5Tunnel{std::move(stream), std::move(first_bytes)};
        if (end == ReplyEnd::closed_unanswered && was_kept) continue;
        return std::move(failure).take_error();
    }
}

platform::Result<Socks5Tunnel> dial_socks5(Socks5Dialer* dialer, const platform::SocketAddress& upstream,
                                           std::string_view host, std::uint16_t port,
                                           std::chrono::milliseconds timeout) {
    if (dialer) return dialer->connect(upstream, host, port, timeout);
    auto opened = socks5_connect(upstream, host, port, timeout);
    if (!opened) return std::move(opened).take_error();
    return Socks5Tunnel{std::move(opened).value(), {}};
}

void before_waking_for_next_for_testing(Socks5Dialer& dialer, std::function<void()> step) {
    std::lock_guard lock(dialer.state_->mutex);
    dialer.state_->before_waking_for_next = std::move(step);
}

} // namespace socks5
