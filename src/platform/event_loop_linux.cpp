/*
 * Wraps one epoll instance: watch() registers a descriptor with a tag, and wait() hands that tag
 * back with epoll's flags translated into the header's bits. Tags are passed through and never
 * dereferenced here. A LoopWake is an eventfd that the caller watches like another descriptor, so
 * wake() on one thread ends a wait() on another; until clear() drains it, a `readable` watch
 * reports it on every wait.
 */
#include "platform/event_loop.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>

namespace platform {
namespace {

constexpr std::size_t kMostPerWait = 256;

std::uint32_t epoll_events(EventLoop::Watch how) {
    switch (how) {
        case EventLoop::Watch::edges:
            return EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
        case EventLoop::Watch::readable:
            return EPOLLIN;
        case EventLoop::Watch::readable_alone:
            return EPOLLIN | EPOLLEXCLUSIVE;
    }
    return EPOLLIN;
}

// Epoll reports EPOLLHUP and EPOLLERR unasked, so even a `readable` watch can yield kHungUp or
// kFailed, with or without kReadable.
std::uint32_t ready_bits(std::uint32_t events) {
    std::uint32_t ready = 0;
    if (events & EPOLLIN) ready |= kReadable;
    if (events & EPOLLOUT) ready |= kWritable;
    if (events & EPOLLRDHUP) ready |= kPeerClosed;
    if (events & EPOLLHUP) ready |= kHungUp;
    if (events & EPOLLERR) ready |= kFailed;
    return ready;
}

} // namespace

Result<EventLoop> EventLoop::open() {
    UniqueFd fd(::epoll_create1(EPOLL_CLOEXEC));
    if (!fd.valid()) return fail(std::strerror(errno));
    return EventLoop(std::move(fd));
}

Result<void> EventLoop::watch(int fd, Watch how, void* tag) {
    epoll_event e{};
    e.events = epoll_events(how);
    e.data.ptr = tag;
    if (::epoll_ctl(fd_.get(), EPOLL_CTL_ADD, fd, &e) != 0) return fail(std::strerror(errno));
    return {};
}

void EventLoop::unwatch(int fd) { ::epoll_ctl(fd_.get(), EPOLL_CTL_DEL, fd, nullptr); }

Result<std::size_t> EventLoop::wait(std::span<Event> into, std::optional<std::chrono::milliseconds> timeout) {
    // Filled by the kernel up to what it returns: not cleared on each turn.
    std::array<epoll_event, kMostPerWait> events;
    // A span of 1000 still gets at most 256 events a call; an empty one gives 0, which epoll_wait
    // refuses with EINVAL.
    const int most = static_cast<int>(std::min(into.size(), events.size()));
    const int n = ::epoll_wait(fd_.get(), events.data(), most, timeout ? static_cast<int>(timeout->count()) : -1);
    if (n < 0) {
        if (errno == EINTR) return std::size_t{0};
        return fail(std::strerror(errno));
    }
    for (int i = 0; i < n; ++i) {
        const auto at = static_cast<std::size_t>(i);
        into[at] = Event{events[at].data.ptr, ready_bits(events[at].events)};
    }
    return static_cast<std::size_t>(n);
}

Result<LoopWake> LoopWake::open() {
    // Nonblocking, so clear() without a pending wake returns at once instead of hanging the loop.
    UniqueFd fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!fd.valid()) return fail(std::strerror(errno));
    return LoopWake(std::move(fd));
}

void LoopWake::wake() {
    // Wakes add up in the counter: three before a clear() make it 3, and a single read takes it
    // back to 0.
    const std::uint64_t one = 1;
    (void)!::write(fd_.get(), &one, sizeof one);
}

void LoopWake::clear() {
    std::uint64_t count = 0;
    (void)!::read(fd_.get(), &count, sizeof count);
}

bool hung_up_now(int fd) {
    // No events are requested, since poll reports POLLHUP and POLLERR regardless; waiting data
    // alone therefore does not count.
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

} // namespace platform
