#include "http_bridge/tunnel_relay.hpp"

#include <array>
#include <cerrno>
#include <list>
#include <mutex>
#include <optional>
#include <string>

#include "platform/event_loop.hpp"
#include "platform/small_thread.hpp"
#include "platform/splice_pipe.hpp"

namespace http_bridge {
namespace {

constexpr std::size_t kScratch = 64 * 1024;
// Reads of one socket in a row before the loop turns to the others; what
// is left waits on the ready list, as an edge will not come again for it.
constexpr int kReadsPerTurn = 16;
constexpr int kEventsPerWait = 256;
// A download (a read from the upstream that fills the scratch buffer) goes
// on through a pipe of its own until the tunnel ends, so its bytes stay in
// the kernel. One loop's tunnels hold at most this many at once; past that
// bursts are copied, so many busy tunnels never cost many more descriptors.
// An upload is always copied. Spliced on, bytes reach the upstream in
// page-sized pieces, 16 to a 64 KiB segment where a copy gives it two or
// three, and the process that reads them pays for each piece: danted,
// which reads an upload on one thread and is the slowest step of it, spent
// some 15 % more CPU per byte on spliced ones and lost speed with it. A
// download loses nothing by splicing, as the client reads cheaply, and the
// pipe saves this relay a third of its CPU (bench_proxies' tunnel table,
// with the upstream's CPU beside ours, up and down, in interleaved rounds).
constexpr std::size_t kMostPipes = 64;

struct Tunnel;

// One socket of a tunnel. `pending` holds what was read from the other one
// and not yet taken by this one; it is empty (and holds no memory) while
// the tunnel is idle.
struct Side {
    platform::TcpStream stream;
    Tunnel* tunnel = nullptr;
    Side* peer = nullptr;
    std::string pending;
    std::size_t pending_at = 0;
    // What comes toward this socket goes through this pipe, once a burst
    // has come; bytes it holds are held back like `pending`.
    std::optional<platform::SplicePipe> pipe;
    bool read_done = false;  // its end of stream was read
    bool write_shut = false; // the other side's end was passed on to it
    bool shut_after_pending = false;
    bool on_ready_list = false;
};

struct Tunnel {
    std::array<Side, 2> sides;
    bool dead = false;
    bool nonblocking = false; // both sockets, once a pipe is opened
    std::list<Tunnel>::iterator self;
};

} // namespace

struct TunnelRelay::Loop {
    std::optional<platform::EventLoop> events;
    std::optional<platform::LoopWake> wake;
    std::mutex mutex;
    std::list<Tunnel> tunnels;
    bool owner_gone = false;
    // Tunnels the loop must end: their second socket could not be watched.
    std::vector<Tunnel*> doomed;
    std::atomic<std::size_t> open{0};

    // Touched by the loop's thread only.
    std::vector<char> scratch;
    std::vector<Side*> ready;
    std::vector<Tunnel*> ended;
    std::size_t pipes = 0;

    void run();
    void handle(Side* s, std::uint32_t readiness);
    void pump(Side* from);
    bool pump_piped(Side* from);
    bool give_piped(Side* to);
    void open_pipe(Side* to);
    void close_pipe(Side* to);
    bool flush(Side* to);
    void pass_on_end(Side* to);
    void end(Tunnel* t, bool failed);
    void end_if_both_ways_done(Tunnel* t);
};

namespace {

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

bool toward_client(const Side* s) { return s == &s->tunnel->sides[0]; }

// Bytes read for this side and not yet written to it.
bool holds_back(const Side* s) { return !s->pending.empty() || (s->pipe && s->pipe->held() > 0); }

} // namespace

void TunnelRelay::Loop::end(Tunnel* t, bool failed) {
    if (t->dead) return;
    t->dead = true;
    for (auto& s : t->sides) {
        // Taken out by hand: a child process forked meanwhile may hold the
        // socket too, and the close alone would then leave it watched.
        events->unwatch(s.stream.fd());
        // A failed direction ends the other one too.
        if (failed) s.stream.shutdown_both();
        s.stream.close();
        std::string().swap(s.pending);
        close_pipe(&s);
    }
    // Freed after the batch: later events of this batch may still name it.
    ended.push_back(t);
}

void TunnelRelay::Loop::end_if_both_ways_done(Tunnel* t) {
    if (t->dead) return;
    for (const auto& s : t->sides)
        if (!s.read_done || !s.peer->write_shut) return;
    end(t, false);
}

void TunnelRelay::Loop::pass_on_end(Side* to) {
    if (holds_back(to)) {
        to->shut_after_pending = true;
        return;
    }
    to->stream.shutdown_write();
    to->write_shut = true;
}

// Writes what `to` holds; false when the tunnel failed.
bool TunnelRelay::Loop::flush(Side* to) {
    if (to->pending_at < to->pending.size()) {
        const auto sent = to->stream.write_ready(std::string_view(to->pending).substr(to->pending_at));
        to->pending_at += sent.bytes;
        if (sent.state == platform::TcpStream::Transfer::State::failed) {
            end(to->tunnel, true);
            return false;
        }
        if (sent.state == platform::TcpStream::Transfer::State::would_block) return true;
    }
    std::string().swap(to->pending);
    to->pending_at = 0;
    if (to->pipe && to->pipe->held() > 0 && !give_piped(to)) return !to->tunnel->dead;
    if (to->shut_after_pending) {
        to->stream.shutdown_write();
        to->write_shut = true;
    }
    return true;
}

// Moves what `from` has to its peer until `from` is empty, the peer holds
// back, or this turn's reads are used up.
void TunnelRelay::Loop::pump(Side* from) {
    Side* to = from->peer;
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
        if (from->read_done || holds_back(to)) return;
        if (to->pipe) {
            if (!pump_piped(from)) return;
            continue;
        }
        const auto got = from->stream.read_ready(scratch);
        using State = platform::TcpStream::Transfer::State;
        if (got.state == State::ended) {
            from->read_done = true;
            pass_on_end(to);
            return;
        }
        if (got.state == State::failed) end(from->tunnel, true);
        if (got.state != State::moved) return;
        const auto sent = to->stream.write_ready(std::string_view(scratch.data(), got.bytes));
        if (sent.state == State::failed) {
            end(from->tunnel, true);
            return;
        }
        if (sent.bytes < got.bytes) {
            // The peer holds back: the rest waits with it, and `from` is
            // read again once the peer has taken it.
            to->pending.assign(scratch.data() + sent.bytes, got.bytes - sent.bytes);
            to->pending_at = 0;
            return;
        }
        if (got.bytes == scratch.size() && toward_client(to)) open_pipe(to);
    }
    if (!from->on_ready_list) {
        from->on_ready_list = true;
        ready.push_back(from);
    }
}

// One move through the pipe toward `from`'s peer, which holds nothing back;
// false when this turn is over (nothing more to read, the peer holds bytes
// back, the end, or a failure).
bool TunnelRelay::Loop::pump_piped(Side* from) {
    Side* to = from->peer;
    const long n = to->pipe->take_ready(from->stream.fd());
    if (n == 0) {
        from->read_done = true;
        pass_on_end(to);
        return false;
    }
    if (n < 0) {
        if (errno == EINTR) return true;
        if (!would_block(errno)) end(from->tunnel, true);
        return false;
    }
    return give_piped(to);
}

// Writes what the pipe toward `to` holds; false when some is held back or
// the tunnel failed.
bool TunnelRelay::Loop::give_piped(Side* to) {
    while (to->pipe->held() > 0) {
        const long n = to->pipe->give_ready(to->stream.fd());
        if (n > 0) continue;
        if (n < 0 && would_block(errno)) return false;
        if (n < 0 && errno == EPIPE) platform::drop_held_sigpipe();
        end(to->tunnel, true);
        return false;
    }
    return true;
}

void TunnelRelay::Loop::open_pipe(Side* to) {
    if (pipes >= kMostPipes) return;
    Tunnel* t = to->tunnel;
    if (!t->nonblocking) {
        // The pipe's moves must never wait on a socket.
        for (auto& s : t->sides)
            if (!s.stream.set_nonblocking()) return;
        t->nonblocking = true;
    }
    to->pipe = platform::SplicePipe::open();
    if (to->pipe) ++pipes; // else out of descriptors: the burst is copied
}

void TunnelRelay::Loop::close_pipe(Side* to) {
    if (!to->pipe) return;
    to->pipe.reset();
    --pipes;
}

void TunnelRelay::Loop::handle(Side* s, std::uint32_t readiness) {
    Tunnel* t = s->tunnel;
    if (t->dead) return;
    if (holds_back(s) && (readiness & (platform::kWritable | platform::kFailed | platform::kHungUp))) {
        if (!flush(s)) return;
        // What was held back for `s` is gone: its source may go on.
        if (!holds_back(s)) pump(s->peer);
        if (t->dead) return;
    }
    if (readiness & (platform::kReadable | platform::kPeerClosed | platform::kFailed | platform::kHungUp)) pump(s);
    end_if_both_ways_done(t);
}

void TunnelRelay::Loop::run() {
    std::array<platform::EventLoop::Event, kEventsPerWait> batch{};
    scratch.resize(kScratch);
    for (;;) {
        using std::chrono::milliseconds;
        const auto n = events->wait(batch, ready.empty() ? std::nullopt : std::optional(milliseconds(0)));
        if (!n) break;
        for (std::size_t i = 0; i < *n; ++i) {
            auto* s = static_cast<Side*>(batch[i].tag);
            if (s == nullptr) {
                wake->clear();
                std::vector<Tunnel*> failed;
                {
                    std::lock_guard lock(mutex);
                    failed.swap(doomed);
                }
                for (Tunnel* t : failed) end(t, true);
                continue;
            }
            handle(s, batch[i].ready);
        }
        // Sides that had more to read than one turn allows.
        std::vector<Side*> again;
        again.swap(ready);
        for (Side* s : again) {
            s->on_ready_list = false;
            if (s->tunnel->dead) continue;
            pump(s);
            end_if_both_ways_done(s->tunnel);
        }
        std::erase_if(ready, [](Side* s) { return s->tunnel->dead; });
        std::lock_guard lock(mutex);
        for (Tunnel* t : ended) tunnels.erase(t->self);
        open.store(tunnels.size());
        ended.clear();
        if (owner_gone && tunnels.empty()) break;
    }
}

platform::Result<std::shared_ptr<TunnelRelay>> TunnelRelay::start(std::size_t loops) {
    std::vector<std::shared_ptr<Loop>> started;
    for (std::size_t i = 0; i < std::max<std::size_t>(1, loops); ++i) {
        auto loop = std::make_shared<Loop>();
        auto events = platform::EventLoop::open();
        if (!events) return std::move(events).take_error();
        auto wake = platform::LoopWake::open();
        if (!wake) return std::move(wake).take_error();
        loop->events.emplace(std::move(events).value());
        loop->wake.emplace(std::move(wake).value());
        // Its events come with no tag: no tunnel's side is named nullptr.
        auto watched = loop->events->watch(loop->wake->fd(), platform::EventLoop::Watch::readable, nullptr);
        if (!watched) return std::move(watched).take_error();
        started.push_back(loop);
    }
    // The threads start last, so a failure above leaves none behind.
    std::size_t running = 0;
    for (auto& loop : started) {
        if (!platform::start_small_thread([loop] {
                platform::name_this_thread("corbellane-relay");
                platform::hold_sigpipe_on_this_thread();
                loop->run();
            }))
            break;
        ++running;
    }
    std::shared_ptr<TunnelRelay> relay(new TunnelRelay(std::move(started)));
    if (running < relay->loops_.size()) {
        // The ones already running end with the relay.
        relay->loops_.resize(running);
        return platform::fail("no thread could be had for the tunnel relay");
    }
    return relay;
}

TunnelRelay::~TunnelRelay() {
    for (auto& loop : loops_) {
        {
            std::lock_guard lock(loop->mutex);
            loop->owner_gone = true;
        }
        loop->wake->wake();
    }
}

std::size_t TunnelRelay::open_tunnels() const {
    std::size_t total = 0;
    for (const auto& loop : loops_) total += loop->open.load();
    return total;
}

void TunnelRelay::carry(platform::TcpStream client, platform::TcpStream upstream, std::optional<Keepalive> keepalive,
                        std::string to_client, std::string to_upstream) {
    if (keepalive) (void)upstream.set_keepalive(keepalive->idle, keepalive->interval, keepalive->probes);
    Loop& loop = *loops_[next_.fetch_add(1) % loops_.size()];
    Tunnel* t = nullptr;
    {
        std::lock_guard lock(loop.mutex);
        t = &loop.tunnels.emplace_back();
        t->self = std::prev(loop.tunnels.end());
        loop.open.store(loop.tunnels.size());
    }
    t->sides[0].stream = std::move(client);
    t->sides[1].stream = std::move(upstream);
    for (int i = 0; i < 2; ++i) {
        t->sides[i].tunnel = t;
        t->sides[i].peer = &t->sides[1 - i];
    }
    // Sent once the loop sees the socket take bytes.
    t->sides[0].pending = std::move(to_client);
    t->sides[1].pending = std::move(to_upstream);
    // Edge-triggered: each socket is added once and never changed; the
    // loop reads until a socket is empty and writes until it is full.
    const auto watch = [&](Side& s) {
        return loop.events->watch(s.stream.fd(), platform::EventLoop::Watch::edges, &s).ok();
    };
    if (!watch(t->sides[1])) {
        // The loop cannot watch this tunnel (out of memory or of watches):
        // it is relayed on this thread instead.
        Side& c = t->sides[0];
        Side& u = t->sides[1];
        if (c.stream.write_all(c.pending) && u.stream.write_all(u.pending))
            relay_both_ways(std::move(c.stream), std::move(u.stream));
        std::lock_guard lock(loop.mutex);
        loop.tunnels.erase(t->self);
        loop.open.store(loop.tunnels.size());
        return;
    }
    if (watch(t->sides[0])) return;
    // The loop may be relaying the upstream's first bytes already: the
    // tunnel is its to end.
    {
        std::lock_guard lock(loop.mutex);
        loop.doomed.push_back(t);
    }
    loop.wake->wake();
}

} // namespace http_bridge
