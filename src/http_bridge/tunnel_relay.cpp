#include "http_bridge/tunnel_relay.hpp"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <list>
#include <mutex>
#include <string>

#include "platform/small_thread.hpp"

namespace http_bridge {
namespace {

constexpr std::size_t kScratch = 64 * 1024;
// Reads of one socket in a row before the loop turns to the others; what
// is left waits on the ready list, as an edge will not come again for it.
constexpr int kReadsPerTurn = 16;
constexpr int kEventsPerWait = 256;

struct Tunnel;

// One socket of a tunnel. `pending` holds what was read from the other one
// and not yet taken by this one; it is empty (and holds no memory) while
// the tunnel is idle.
struct Side {
    int fd = -1;
    Tunnel* tunnel = nullptr;
    Side* peer = nullptr;
    std::string pending;
    std::size_t pending_at = 0;
    bool read_done = false;         // its end of stream was read
    bool write_shut = false;        // the other side's end was passed on to it
    bool shut_after_pending = false;
    bool on_ready_list = false;
};

struct Tunnel {
    std::array<Side, 2> sides;
    bool dead = false;
    std::list<Tunnel>::iterator self;
};

}  // namespace

struct TunnelRelay::Loop {
    int epoll_fd = -1;
    int wake_fd = -1;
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

    ~Loop() {
        if (epoll_fd >= 0) ::close(epoll_fd);
        if (wake_fd >= 0) ::close(wake_fd);
    }

    void run();
    void handle(Side* s, std::uint32_t events);
    void pump(Side* from);
    bool flush(Side* to);
    void pass_on_end(Side* to);
    void end(Tunnel* t, bool failed);
    void end_if_both_ways_done(Tunnel* t);
};

namespace {

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

}  // namespace

void TunnelRelay::Loop::end(Tunnel* t, bool failed) {
    if (t->dead) return;
    t->dead = true;
    for (auto& s : t->sides) {
        // Taken out by hand: a child process forked meanwhile may hold the
        // socket too, and the close alone would then leave it watched.
        ::epoll_ctl(epoll_fd, EPOLL_CTL_DEL, s.fd, nullptr);
        // A failed direction ends the other one too.
        if (failed) ::shutdown(s.fd, SHUT_RDWR);
        ::close(s.fd);
        s.fd = -1;
        std::string().swap(s.pending);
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
    if (!to->pending.empty()) {
        to->shut_after_pending = true;
        return;
    }
    ::shutdown(to->fd, SHUT_WR);
    to->write_shut = true;
}

// Writes what `to` holds; false when the tunnel failed.
bool TunnelRelay::Loop::flush(Side* to) {
    while (to->pending_at < to->pending.size()) {
        const ssize_t n = ::send(to->fd, to->pending.data() + to->pending_at, to->pending.size() - to->pending_at,
                                 MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            if (would_block(errno)) return true;
            end(to->tunnel, true);
            return false;
        }
        to->pending_at += static_cast<std::size_t>(n);
    }
    std::string().swap(to->pending);
    to->pending_at = 0;
    if (to->shut_after_pending) {
        ::shutdown(to->fd, SHUT_WR);
        to->write_shut = true;
    }
    return true;
}

// Moves what `from` has to its peer until `from` is empty, the peer holds
// back, or this turn's reads are used up.
void TunnelRelay::Loop::pump(Side* from) {
    Side* to = from->peer;
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
        if (from->read_done || !to->pending.empty()) return;
        const ssize_t n = ::recv(from->fd, scratch.data(), scratch.size(), MSG_DONTWAIT);
        if (n == 0) {
            from->read_done = true;
            pass_on_end(to);
            return;
        }
        if (n < 0) {
            if (errno == EINTR) continue;
            if (!would_block(errno)) end(from->tunnel, true);
            return;
        }
        const auto got = static_cast<std::size_t>(n);
        std::size_t sent = 0;
        while (sent < got) {
            const ssize_t w = ::send(to->fd, scratch.data() + sent, got - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
            if (w < 0) {
                if (errno == EINTR) continue;
                if (!would_block(errno)) {
                    end(from->tunnel, true);
                    return;
                }
                break;
            }
            sent += static_cast<std::size_t>(w);
        }
        if (sent < got) {
            // The peer holds back: the rest waits with it, and `from` is
            // read again once the peer has taken it.
            to->pending.assign(scratch.data() + sent, got - sent);
            to->pending_at = 0;
            return;
        }
    }
    if (!from->on_ready_list) {
        from->on_ready_list = true;
        ready.push_back(from);
    }
}

void TunnelRelay::Loop::handle(Side* s, std::uint32_t events) {
    Tunnel* t = s->tunnel;
    if (t->dead) return;
    if (!s->pending.empty() && (events & (EPOLLOUT | EPOLLERR | EPOLLHUP))) {
        if (!flush(s)) return;
        // What was held back for `s` is gone: its source may go on.
        if (s->pending.empty()) pump(s->peer);
        if (t->dead) return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) pump(s);
    end_if_both_ways_done(t);
}

void TunnelRelay::Loop::run() {
    std::array<epoll_event, kEventsPerWait> events{};
    scratch.resize(kScratch);
    for (;;) {
        const int n = ::epoll_wait(epoll_fd, events.data(), kEventsPerWait, ready.empty() ? -1 : 0);
        if (n < 0 && errno != EINTR) break;
        for (int i = 0; i < n; ++i) {
            auto* s = static_cast<Side*>(events[static_cast<std::size_t>(i)].data.ptr);
            if (s == nullptr) {
                std::uint64_t count = 0;
                (void)!::read(wake_fd, &count, sizeof count);
                std::vector<Tunnel*> failed;
                {
                    std::lock_guard lock(mutex);
                    failed.swap(doomed);
                }
                for (Tunnel* t : failed) end(t, true);
                continue;
            }
            handle(s, events[static_cast<std::size_t>(i)].events);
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
        loop->epoll_fd = ::epoll_create1(EPOLL_CLOEXEC);
        loop->wake_fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (loop->epoll_fd < 0 || loop->wake_fd < 0) return platform::fail(std::strerror(errno));
        epoll_event wake{};
        wake.events = EPOLLIN;
        wake.data.ptr = nullptr;
        if (::epoll_ctl(loop->epoll_fd, EPOLL_CTL_ADD, loop->wake_fd, &wake) != 0)
            return platform::fail(std::strerror(errno));
        started.push_back(loop);
    }
    // The threads start last, so a failure above leaves none behind.
    std::size_t running = 0;
    for (auto& loop : started) {
        if (!platform::start_small_thread([loop] {
                platform::name_this_thread("corbellane-relay");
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
        const std::uint64_t one = 1;
        (void)!::write(loop->wake_fd, &one, sizeof one);
    }
}

std::size_t TunnelRelay::open_tunnels() const {
    std::size_t total = 0;
    for (const auto& loop : loops_) total += loop->open.load();
    return total;
}

void TunnelRelay::carry(platform::TcpStream client, platform::TcpStream upstream, std::optional<Keepalive> keepalive) {
    if (keepalive) (void)upstream.set_keepalive(keepalive->idle, keepalive->interval, keepalive->probes);
    Loop& loop = *loops_[next_.fetch_add(1) % loops_.size()];
    Tunnel* t = nullptr;
    {
        std::lock_guard lock(loop.mutex);
        t = &loop.tunnels.emplace_back();
        t->self = std::prev(loop.tunnels.end());
        loop.open.store(loop.tunnels.size());
    }
    t->sides[0].fd = client.release();
    t->sides[1].fd = upstream.release();
    for (int i = 0; i < 2; ++i) {
        t->sides[i].tunnel = t;
        t->sides[i].peer = &t->sides[1 - i];
    }
    // Edge-triggered: each socket is added once and never changed; the
    // loop reads until a socket is empty and writes until it is full.
    const auto watch = [&](Side& s) {
        epoll_event e{};
        e.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        e.data.ptr = &s;
        return ::epoll_ctl(loop.epoll_fd, EPOLL_CTL_ADD, s.fd, &e) == 0;
    };
    if (!watch(t->sides[1])) {
        // The loop cannot watch this tunnel (out of memory or of watches):
        // it is relayed on this thread instead.
        relay_both_ways(platform::TcpStream(platform::UniqueFd(t->sides[0].fd)),
                        platform::TcpStream(platform::UniqueFd(t->sides[1].fd)));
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
    const std::uint64_t one = 1;
    (void)!::write(loop.wake_fd, &one, sizeof one);
}

}  // namespace http_bridge
