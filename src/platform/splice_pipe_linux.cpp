#include "platform/splice_pipe.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "platform/open_files.hpp"

namespace platform {
namespace {

// Large enough that a bulk transfer takes few calls, small enough that a
// few dozen at once stay far below what the system lets one user hold in
// pipes.
constexpr int kWantedCapacity = 256 * 1024;

Error splice_error(int err, const char* timed_out) {
    if (err == EAGAIN || err == EWOULDBLOCK) return fail(timed_out);
    return fail(std::strerror(err));
}

sigset_t only_sigpipe() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    return set;
}

// Takes off a SIGPIPE held back on this thread.
void take_off_sigpipe(const sigset_t& pipe) {
    const timespec now{0, 0};
    while (sigtimedwait(&pipe, nullptr, &now) < 0 && errno == EINTR) {}
}

// A write to a socket through splice() raises SIGPIPE when the peer is gone,
// whatever the program does with send()'s flag against it. The signal is
// held back on this thread meanwhile and any one raised is taken off.
class HeldSigpipe {
public:
    HeldSigpipe() : pipe_(only_sigpipe()) {
        sigset_t pending;
        // One already pending on this thread is not ours to take.
        already_pending_ = sigpending(&pending) == 0 && sigismember(&pending, SIGPIPE) == 1;
        held_ = pthread_sigmask(SIG_BLOCK, &pipe_, &before_) == 0;
    }
    ~HeldSigpipe() {
        if (!held_) return;
        if (raised_ && !already_pending_) take_off_sigpipe(pipe_);
        pthread_sigmask(SIG_SETMASK, &before_, nullptr);
    }
    void raised() { raised_ = true; }

private:
    const sigset_t pipe_;
    sigset_t before_{};
    bool held_ = false;
    bool already_pending_ = false;
    bool raised_ = false;
};

} // namespace

std::optional<SplicePipe> SplicePipe::open() {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    UniqueFd read_end(ends[0]);
    UniqueFd write_end(ends[1]);
    if (!leaves_file_reserve(std::max(ends[0], ends[1]))) return std::nullopt;
    // A system that allows less keeps the pipe as it was made.
    int capacity = ::fcntl(ends[1], F_SETPIPE_SZ, kWantedCapacity);
    if (capacity < 0) capacity = ::fcntl(ends[1], F_GETPIPE_SZ);
    if (capacity <= 0) return std::nullopt;
    return SplicePipe(std::move(read_end), std::move(write_end), static_cast<std::size_t>(capacity));
}

long SplicePipe::move_in(int from_fd, unsigned flags) {
    for (;;) {
        const ssize_t n =
            ::splice(from_fd, nullptr, write_end_.get(), nullptr, capacity_ - held_, SPLICE_F_MOVE | flags);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) held_ += static_cast<std::size_t>(n);
        return n;
    }
}

long SplicePipe::move_out(int to_fd, unsigned flags) {
    for (;;) {
        const ssize_t n = ::splice(read_end_.get(), nullptr, to_fd, nullptr, held_, SPLICE_F_MOVE | flags);
        if (n < 0 && errno == EINTR) continue;
        if (n > 0) held_ -= static_cast<std::size_t>(n);
        return n;
    }
}

Result<std::size_t> SplicePipe::take_from(const TcpStream& from) {
    const long n = move_in(from.fd(), 0);
    if (n < 0) return splice_error(errno, "the read timed out");
    return static_cast<std::size_t>(n);
}

long SplicePipe::take_ready(int from_fd) { return move_in(from_fd, SPLICE_F_NONBLOCK); }

long SplicePipe::give_ready(int to_fd) { return move_out(to_fd, SPLICE_F_NONBLOCK); }

void hold_sigpipe_on_this_thread() {
    const sigset_t pipe = only_sigpipe();
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
}

void drop_held_sigpipe() { take_off_sigpipe(only_sigpipe()); }

Result<void> SplicePipe::give_all(TcpStream& to) {
    if (held_ == 0) return {};
    HeldSigpipe held;
    while (held_ > 0) {
        const long n = move_out(to.fd(), 0);
        if (n > 0) continue;
        const int err = n < 0 ? errno : EPIPE;
        if (err == EPIPE) held.raised();
        return splice_error(err, "the write timed out");
    }
    return {};
}

} // namespace platform
