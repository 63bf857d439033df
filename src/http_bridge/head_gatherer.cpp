/*
 * Collects the first bytes of many clients on one event loop thread and passes each client to a
 * pool thread once its head is there. gather() queues a client under the mutex and wakes the loop;
 * the gathering thread moves it into `waiting`, watches its descriptor and reads as input arrives.
 * From there a client leaves by being served, or by being dropped when its input ends, its
 * deadline passes or the loop stops. Since `waiting` belongs to that one thread, only the queue
 * and the stop flag need the lock.
 */
#include "http_bridge/head_gatherer.hpp"

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "http_bridge/http_serving.hpp"
#include "http_bridge/proxy_threads.hpp"
#include "platform/detached_threads.hpp"
#include "platform/event_loop.hpp"

namespace http_bridge {

namespace {

using Clock = std::chrono::steady_clock;

struct Gathered {
    platform::TcpStream client;
    AdmissionTicket ticket;
    std::string bytes;
    // Set once in gather() and passed on to `serve`, so time spent gathering counts against what
    // is left of the request.
    Clock::time_point deadline;
};

// The head has come when a line is blank where a line begins, or more has
// come than a head may hold (the server refuses it then).
bool head_has_come(std::string_view bytes) {
    if (bytes.size() > kHeadLimit) return true;
    if (bytes.starts_with("\n") || bytes.starts_with("\r\n")) return true;
    // All the bytes are searched each time, so a blank line split between two reads is still
    // found: "Host: a\r\n\r" does not match, and the next "\n" completes "\n\r\n".
    return bytes.find("\n\n") != std::string_view::npos || bytes.find("\n\r\n") != std::string_view::npos;
}

// A client is told by its descriptor.
void* tag_of(int fd) { return reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)); }
int fd_of(void* tag) { return static_cast<int>(reinterpret_cast<std::intptr_t>(tag)); }

} // namespace

struct HeadGatherer::State {
    Serve serve;
    std::chrono::milliseconds deadline;
    platform::EventLoop loop;
    platform::LoopWake wake;
    std::mutex mutex; // guards `arriving` and `stopping`
    std::vector<Gathered> arriving;
    bool stopping = false;
    std::thread thread;

    // The gathering thread's own: by the descriptor each is watched under.
    std::map<int, Gathered> waiting;

    void run();
    void take_arriving();
    void read_from(int fd);
    void close_passed(Clock::time_point now);
    // Unwatches while the descriptor is still open, since its number may name another socket once
    // closed. The erase makes `it` invalid.
    void drop(std::map<int, Gathered>::iterator it) {
        loop.unwatch(it->first);
        it->second.ticket.admit(); // the place goes before the descriptor
        waiting.erase(it);
    }
};

void HeadGatherer::State::take_arriving() {
    std::vector<Gathered> taken;
    {
        std::lock_guard lock(mutex);
        // Swapped out so the lock is not held while the clients are registered, and gather() is
        // not kept waiting.
        taken.swap(arriving);
    }
    for (auto& g : taken) {
        // Read before the move below, which leaves `g` without its stream.
        const int fd = g.client.fd();
        if (!loop.watch(fd, platform::EventLoop::Watch::readable, tag_of(fd))) continue; // closed with `g`
        waiting.emplace(fd, std::move(g));
        // Bytes that came before the watch are told by it all the same.
    }
}

void HeadGatherer::State::read_from(int fd) {
    auto it = waiting.find(fd);
    // An event may name a client that has already left the map.
    if (it == waiting.end()) return;
    Gathered& g = it->second;
    std::array<char, 8192> buffer;
    for (;;) {
        const auto got = g.client.read_ready(buffer);
        if (got.state == platform::TcpStream::Transfer::State::moved) {
            g.bytes.append(buffer.data(), got.bytes);
            if (head_has_come(g.bytes)) break;
            continue;
        }
        // Nothing more for now: the bytes so far stay in the map until the loop reports the
        // descriptor again.
        if (got.state == platform::TcpStream::Transfer::State::would_block) return;
        // Its input ended (or the listener closed it for a newer client)
        // before its head came: no request, nothing is answered.
        drop(it);
        return;
    }
    // From here the pool thread alone reads this client, so the loop must stop reporting it first.
    loop.unwatch(fd);
    auto job = std::make_shared<Gathered>(std::move(g));
    waiting.erase(it);
    // The job is shared so the ticket is still at hand here when no thread starts. `serve` is
    // copied so the pool thread does not depend on this state, which may be gone before it
    // finishes.
    const bool started = proxy_threads().run([serve = serve, job] {
        try {
            serve(std::move(job->client), std::move(job->ticket), std::move(job->bytes), job->deadline);
        } catch (...) {
            platform::log_thread_exception("a proxy client's thread");
        }
    });
    if (!started) job->ticket.admit(); // closed with the job
}

void HeadGatherer::State::close_passed(Clock::time_point now) {
    for (auto it = waiting.begin(); it != waiting.end();) {
        // Taken first, because drop() erases the current entry.
        auto next = std::next(it);
        if (it->second.deadline <= now) drop(it);
        it = next;
    }
}

void HeadGatherer::State::run() {
    std::array<platform::EventLoop::Event, 64> events{};
    // With a deadline of 10 s the first sweep comes after 10 s and later ones about 1 s apart, so
    // a client due at 10.5 s is closed at about 11 s.
    auto next_sweep = Clock::now() + deadline;
    for (;;) {
        const auto now = Clock::now();
        // Rounded up: 0.4 ms cut down to 0 would make the loop spin until the sweep is due.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(std::max(next_sweep - now, Clock::duration(0)));
        auto n = loop.wait(events, left);
        {
            std::lock_guard lock(mutex);
            // Checked before the events are handled, so no further client is taken or served once
            // a stop is seen.
            if (stopping) break;
        }
        if (n) {
            for (std::size_t i = 0; i < *n; ++i) {
                if (events[i].tag == &wake) {
                    wake.clear();
                    take_arriving();
                } else {
                    read_from(fd_of(events[i].tag));
                }
            }
        }
        if (Clock::now() >= next_sweep) {
            close_passed(Clock::now());
            // Each waits no more than its deadline and a tenth.
            next_sweep = Clock::now() + std::max(deadline / 10, std::chrono::milliseconds(1));
        }
    }
    while (!waiting.empty()) drop(waiting.begin());
}

platform::Result<std::shared_ptr<HeadGatherer>> HeadGatherer::start(Serve serve, std::chrono::milliseconds deadline) {
    auto loop = platform::EventLoop::open();
    if (!loop) return std::move(loop).take_error();
    auto wake = platform::LoopWake::open();
    if (!wake) return std::move(wake).take_error();
    auto state = std::shared_ptr<State>(
        new State{std::move(serve), deadline, std::move(loop).value(), std::move(wake).value(), {}, {}, false, {}, {}});
    // The tag is the wake's own address, which run() compares against, so it is watched only after
    // it has its final place in the heap state.
    if (auto watched = state->loop.watch(state->wake.fd(), platform::EventLoop::Watch::readable, &state->wake);
        !watched)
        return std::move(watched).take_error();
    try {
        // A plain pointer is enough, because stop() joins the thread before the gatherer lets go
        // of the state.
        state->thread = std::thread([raw = state.get()] {
            platform::name_this_thread("corbellane-heads");
            raw->run();
        });
    } catch (const std::system_error& e) {
        return platform::fail(std::string("no thread could be started for the bridge: ") + e.what());
    }
    return std::shared_ptr<HeadGatherer>(new HeadGatherer(std::move(state)));
}

HeadGatherer::~HeadGatherer() { stop(); }

void HeadGatherer::gather(platform::TcpStream client, AdmissionTicket ticket) {
    Gathered g{std::move(client), std::move(ticket), {}, Clock::now() + state_->deadline};
    {
        std::lock_guard lock(state_->mutex);
        // Checked under the lock that stop() sets the flag under, so nothing joins the queue after
        // that.
        if (state_->stopping) {
            g.ticket.admit();
            return;
        }
        state_->arriving.push_back(std::move(g));
    }
    state_->wake.wake();
}

void HeadGatherer::stop() {
    {
        std::lock_guard lock(state_->mutex);
        if (state_->stopping) return;
        state_->stopping = true;
    }
    state_->wake.wake();
    if (state_->thread.joinable()) state_->thread.join();
    // Clients queued but never picked up by the thread. With the thread joined and gather()
    // turning new ones away, the queue needs no lock here.
    for (auto& g : state_->arriving) g.ticket.admit();
    state_->arriving.clear();
}

} // namespace http_bridge
