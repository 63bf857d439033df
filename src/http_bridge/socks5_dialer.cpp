#include "http_bridge/socks5_dialer.hpp"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "http_bridge/socks5_internal.hpp"
#include "platform/small_thread.hpp"

namespace http_bridge {

using Clock = std::chrono::steady_clock;

// Connections kept ready at most: enough for a burst of requests at once.
constexpr std::size_t kMostKept = 4;
constexpr std::chrono::milliseconds kNextConnectLimit{200};

struct Socks5Dialer::State {
    struct Ready {
        platform::TcpStream stream;
        platform::SocketAddress upstream;
        Clock::time_point greeted;
    };

    explicit State(std::chrono::milliseconds k) : keep_for(k) {}

    const std::chrono::milliseconds keep_for;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<Ready> ready;  // the oldest first
    std::size_t opening = 0;  // requests opening the next ones
    bool watched = false;     // a thread closes the ready ones once too old
    bool closing = false;
    bool held = false;        // the tunnel is down: nothing is dialled
};

namespace {

using State = Socks5Dialer::State;

// Runs while connections are kept ready: closes each once it has waited
// keep_for, and all at once when the dialer goes.
void watch_ready(const std::shared_ptr<State>& state) {
    std::unique_lock lock(state->mutex);
    while (!state->ready.empty()) {
        const auto until = state->ready.front().greeted + state->keep_for;
        if (!state->closing && Clock::now() < until) {
            state->changed.wait_until(lock, until);
            continue;
        }
        auto expired = std::move(state->ready.front().stream);
        state->ready.pop_front();
        lock.unlock();
        expired.close();
        lock.lock();
    }
    state->watched = false;
}

// The youngest kept connection, if it leads to `upstream` and is young
// enough; one that does not is closed and the next looked at.
std::optional<platform::TcpStream> take_ready(State& state, const platform::SocketAddress& upstream) {
    std::optional<platform::TcpStream> taken;
    std::vector<platform::TcpStream> dropped;
    std::lock_guard lock(state.mutex);
    while (!state.ready.empty() && !taken) {
        auto& r = state.ready.back();
        if (r.upstream == upstream && Clock::now() < r.greeted + state.keep_for) taken = std::move(r.stream);
        else dropped.push_back(std::move(r.stream));
        state.ready.pop_back();
    }
    return taken;
}

// Opens and greets the next connection, unless as many as may be kept are
// kept or being opened.
void open_next(const std::shared_ptr<State>& state, const platform::SocketAddress& upstream,
               std::chrono::milliseconds timeout) {
    {
        std::lock_guard lock(state->mutex);
        if (state->closing || state->held || state->ready.size() + state->opening >= kMostKept) return;
        ++state->opening;
    }
    // Opened while a request waits, so it may never hold that request up
    // for long: a listener slow to take connections gets none ahead.
    auto next = socks5_steps::open_and_greet(upstream, std::min(timeout, kNextConnectLimit), timeout);
    std::lock_guard lock(state->mutex);
    --state->opening;
    if (!next || state->closing || state->held) return;
    state->ready.push_back(State::Ready{std::move(next).value(), upstream, Clock::now()});
    if (state->watched) return;
    state->watched = platform::start_small_thread([state] { watch_ready(state); });
    // Without a thread to watch them, none are kept.
    if (!state->watched) state->ready.clear();
}

}  // namespace

Socks5Dialer::Socks5Dialer(std::chrono::milliseconds keep_for) : state_(std::make_shared<State>(keep_for)) {}

Socks5Dialer::~Socks5Dialer() {
    std::deque<State::Ready> dropped;
    std::lock_guard lock(state_->mutex);
    state_->closing = true;
    dropped.swap(state_->ready);
    state_->changed.notify_all();
}

void Socks5Dialer::hold() {
    std::deque<State::Ready> dropped;
    std::lock_guard lock(state_->mutex);
    state_->held = true;
    dropped.swap(state_->ready);
}

void Socks5Dialer::release_hold() {
    std::lock_guard lock(state_->mutex);
    state_->held = false;
}

std::size_t Socks5Dialer::kept() const {
    std::lock_guard lock(state_->mutex);
    return state_->ready.size();
}

platform::Result<platform::TcpStream> Socks5Dialer::connect(const platform::SocketAddress& upstream,
                                                            std::string_view host, std::uint16_t port,
                                                            std::chrono::milliseconds timeout) {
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
            auto opened = open_and_greet(upstream, timeout, timeout);
            if (!opened) return opened;
            stream = std::move(opened).value();
        }
        platform::Result<void> failure;
        auto end = read_method_reply(stream, failure);
        if (end == ReplyEnd::replied) {
            if (auto r = send_request(stream, host, port); !r) {
                // A host too long to name fails on any connection.
                if (was_kept && host.size() <= kLongestHost) continue;
                return std::move(r).take_error();
            }
            // The listener now reaches for the target: the next connection
            // is opened meanwhile.
            if (!next_opened) open_next(state_, upstream, timeout);
            next_opened = true;  // once, a request tried again included
            end = read_request_reply(stream, failure);
        }
        if (end == ReplyEnd::replied) return stream;
        if (end == ReplyEnd::closed_unanswered && was_kept) continue;
        return std::move(failure).take_error();
    }
}

}  // namespace http_bridge
