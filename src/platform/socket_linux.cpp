/*
 * Implements TCP streams, listeners, address conversion and name lookup on Linux sockets, turning
 * system errors into Result texts. Addresses pass through to_raw on the way to the system and
 * through from_raw on the way back. Reads with a deadline try without waiting and poll only when
 * the socket is empty; without one they block under the socket's own timeout. Connects run
 * non-blocking under a poll and are set back to blocking before the stream is handed out. Threads
 * that block here are woken by shutting the socket down, so its descriptor number stays with its
 * owner.
 */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/detached_threads.hpp"
#include "platform/open_files.hpp"
#include "platform/socket.hpp"

namespace platform {
namespace {

// A blocking socket with a timeout option reports the passed timeout as EAGAIN, hence the timeout
// text for it. The default suits reads; write_all gives its own.
Error sys_error(int err, const char* timed_out = "the read timed out") {
    if (err == EAGAIN || err == EWOULDBLOCK) return fail(timed_out);
    return fail(std::strerror(err));
}
// Must come straight after the failed call, before anything else can change errno.
Error last_error() { return sys_error(errno); }

// An all-zero timeval means no timeout to the system, so a missing value leaves it zero and a
// given one is raised to at least 1 ms. 1500 ms becomes 1 s and 500000 us.
Result<void> set_timeout(int fd, int option, std::optional<std::chrono::milliseconds> timeout) {
    timeval tv{};
    if (timeout) {
        auto ms = std::max<long long>(1, timeout->count());
        tv.tv_sec = static_cast<time_t>(ms / 1000);
        tv.tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
    }
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return last_error();
    return {};
}

struct RawAddress {
    sockaddr_storage storage{};
    socklen_t length = 0;
    const sockaddr* get() const { return reinterpret_cast<const sockaddr*>(&storage); }
};

// Fills the structure of the right family and copies its bytes into the storage, which is large
// enough for both. The address bytes are in network order already; only the port is converted.
// `length` must be that of the family, not of the whole storage.
RawAddress to_raw(const SocketAddress& a) {
    RawAddress r;
    if (a.v6) {
        sockaddr_in6 s{};
        s.sin6_family = AF_INET6;
        s.sin6_port = htons(a.port);
        std::memcpy(&s.sin6_addr, a.ip.data(), 16);
        std::memcpy(&r.storage, &s, sizeof s);
        r.length = sizeof s;
    } else {
        sockaddr_in s{};
        s.sin_family = AF_INET;
        s.sin_port = htons(a.port);
        std::memcpy(&s.sin_addr, a.ip.data(), 4);
        std::memcpy(&r.storage, &s, sizeof s);
        r.length = sizeof s;
    }
    return r;
}

// The family in the storage decides how the rest is read. For IPv4 the last twelve bytes of `ip`
// stay zero, so the default comparison of two addresses holds.
Result<SocketAddress> from_raw(const sockaddr_storage& storage) {
    SocketAddress a;
    if (storage.ss_family == AF_INET6) {
        sockaddr_in6 s{};
        std::memcpy(&s, &storage, sizeof s);
        a.v6 = true;
        std::memcpy(a.ip.data(), &s.sin6_addr, 16);
        a.port = ntohs(s.sin6_port);
    } else if (storage.ss_family == AF_INET) {
        sockaddr_in s{};
        std::memcpy(&s, &storage, sizeof s);
        std::memcpy(a.ip.data(), &s.sin_addr, 4);
        a.port = ntohs(s.sin_port);
    } else {
        return fail("the socket has no IP address");
    }
    return a;
}

using NameQuery = int (*)(int, sockaddr*, socklen_t*);
// getsockname and getpeername share one signature, so one function serves both the local and the
// remote end.
Result<SocketAddress> query_name(int fd, NameQuery query) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (query(fd, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return last_error();
    return from_raw(storage);
}

int family_of(const SocketAddress& a) { return a.v6 ? AF_INET6 : AF_INET; }

} // namespace

std::optional<SocketAddress> SocketAddress::parse(std::string_view text) {
    std::string_view host;
    std::string_view port_text;
    SocketAddress a;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        // At least the colon must follow the bracket. In "[::1]:80" the bracket closes at 4, so
        // the host is the 3 characters from 1 and the port starts at 6.
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
        a.v6 = true;
    } else {
        // Without brackets only IPv4 passes: "::1:80" splits at the last colon into "::1" and
        // "80", and inet_pton then refuses "::1" as IPv4.
        auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
    }
    // Five digits hold the largest port, 65535, and cannot overflow `port`. "99999" is still read
    // as a number and refused by the range check; "80x" fails because the parse ends before the
    // text does. Port 0 is accepted.
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    unsigned port = 0;
    auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
    a.port = static_cast<std::uint16_t>(port);
    // inet_pton needs a terminated string, which a view does not promise.
    std::string host_z(host);
    if (inet_pton(family_of(a), host_z.c_str(), a.ip.data()) != 1) return std::nullopt;
    return a;
}

IpLiteral ip_literal(std::string_view text) {
    if (text.find('\0') != std::string_view::npos) return IpLiteral::none;
    const std::string z(text);
    std::array<std::uint8_t, 16> ip{};
    if (inet_pton(AF_INET, z.c_str(), ip.data()) == 1) return IpLiteral::v4;
    if (inet_pton(AF_INET6, z.c_str(), ip.data()) == 1) return IpLiteral::v6;
    return IpLiteral::none;
}

SocketAddress SocketAddress::v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port) {
    SocketAddress s;
    s.ip[0] = a;
    s.ip[1] = b;
    s.ip[2] = c;
    s.ip[3] = d;
    s.port = port;
    return s;
}

std::string SocketAddress::ip_text() const {
    char buffer[INET6_ADDRSTRLEN] = {};
    inet_ntop(family_of(*this), ip.data(), buffer, sizeof buffer);
    return buffer;
}

std::string SocketAddress::to_string() const {
    std::string text;
    if (v6) text.push_back('[');
    text.append(ip_text());
    if (v6) text.push_back(']');
    text.push_back(':');
    text.append(std::to_string(port));
    return text;
}

// Needs `deadline_` set, as it is read unchecked. Success means only that a read will not block:
// an ended or failed connection also wakes the poll, and the recv that follows tells which it is.
Result<void> TcpStream::wait_readable() {
    for (;;) {
        // Rounded up, so 0.4 ms left still waits 1 ms instead of failing early. The time left is
        // taken anew on each pass, which keeps interruptions and the capped poll time from moving
        // the deadline.
        auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline_ - std::chrono::steady_clock::now());
        if (left.count() <= 0) return fail("the read timed out");
        pollfd p{fd_.get(), POLLIN, 0};
        int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (r > 0) return {};
        if (r < 0 && errno != EINTR) return last_error();
    }
}

Result<std::size_t> TcpStream::read_some(std::span<char> buffer) {
    // With a deadline the bytes already there are taken without waiting;
    // only an empty socket is waited on, and only until the deadline.
    const int flags = deadline_ ? MSG_DONTWAIT : 0;
    if (deadline_ && wait_first_) {
        // Cleared before the wait, so it serves one read even if that wait fails.
        wait_first_ = false;
        if (auto waited = wait_readable(); !waited) return std::move(waited).take_error();
    }
    for (;;) {
        ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), flags);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        // Without a deadline, EAGAIN is the socket's own read timeout and goes to the caller. With
        // one, it means nothing has come yet: wait, then try again, as often as the deadline
        // allows.
        if (!deadline_ || (errno != EAGAIN && errno != EWOULDBLOCK)) return last_error();
        if (auto waited = wait_readable(); !waited) return std::move(waited).take_error();
    }
}

// Asks for the missing part until the buffer is full: of 10 bytes, a first read of 4 leaves a span
// of 6. A read timeout applies to each of these reads, a deadline to them all together. An empty
// buffer succeeds without a read.
Result<void> TcpStream::read_exact(std::span<char> buffer) {
    std::size_t done = 0;
    while (done < buffer.size()) {
        auto n = read_some(buffer.subspan(done));
        if (!n) return std::move(n).take_error();
        if (*n == 0) return fail("the connection closed early");
        done += *n;
    }
    return {};
}

Result<void> TcpStream::write_all(std::string_view bytes) {
    while (!bytes.empty()) {
        // The system may take only part of the bytes, so the rest is sent in the next pass.
        // MSG_NOSIGNAL makes a write to a gone peer an error here instead of a signal that would
        // end the process.
        ssize_t n = ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) continue;
            return sys_error(errno, "the write timed out");
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

Result<void> TcpStream::set_read_timeout(std::optional<std::chrono::milliseconds> timeout) {
    return set_timeout(fd_.get(), SO_RCVTIMEO, timeout);
}

Result<void> TcpStream::set_write_timeout(std::optional<std::chrono::milliseconds> timeout) {
    return set_timeout(fd_.get(), SO_SNDTIMEO, timeout);
}

Result<void> TcpStream::set_no_delay() {
    int on = 1;
    if (::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return last_error();
    return {};
}

namespace {

// Also used on listeners, so it takes a bare descriptor. The system counts in whole seconds and
// refuses 0, so times are rounded up to at least one: 1500 ms becomes 2 s. The options are set in
// turn, and a failure leaves the earlier ones in place.
Result<void> set_keepalive_options(int fd, std::chrono::milliseconds idle, std::chrono::milliseconds interval,
                                   int probes) {
    const int on = 1;
    const int idle_s = static_cast<int>(std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(idle).count()));
    const int interval_s =
        static_cast<int>(std::max<long long>(1, std::chrono::ceil<std::chrono::seconds>(interval).count()));
    if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle_s, sizeof idle_s) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval_s, sizeof interval_s) != 0 ||
        ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes) != 0)
        return last_error();
    return {};
}

} // namespace

Result<void> TcpStream::set_keepalive(std::chrono::milliseconds idle, std::chrono::milliseconds interval, int probes) {
    return set_keepalive_options(fd_.get(), idle, interval, probes);
}

namespace {

// Reads errno, so it must directly follow the call that gave `n`. Zero means the end of the stream
// only for a read; write_ready handles its own zero.
TcpStream::Transfer transfer_state(ssize_t n) {
    if (n > 0) return {TcpStream::Transfer::State::moved, static_cast<std::size_t>(n)};
    if (n == 0) return {TcpStream::Transfer::State::ended, 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {TcpStream::Transfer::State::would_block, 0};
    return {TcpStream::Transfer::State::failed, 0};
}

Result<void> add_nonblocking(int fd) {
    // The present flags are read first, as F_SETFL replaces them all.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return last_error();
    return {};
}

} // namespace

// The buffer must not be empty: a read of no bytes gives 0, which would pass for the end of the
// stream.
TcpStream::Transfer TcpStream::read_ready(std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::recv(fd_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (n < 0 && errno == EINTR) continue;
        return transfer_state(n);
    }
}

// Sends until all is taken or the socket refuses more. If 6 of 10 bytes go out before EAGAIN, the
// answer is would_block with 6, and the caller goes on from there. A failure also carries the
// count sent before it. Empty input gives moved with 0.
TcpStream::Transfer TcpStream::write_ready(std::string_view bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t n = ::send(fd_.get(), bytes.data() + sent, bytes.size() - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const auto state = n == 0 ? TcpStream::Transfer::State::would_block : transfer_state(n).state;
            return {state, sent};
        }
        sent += static_cast<std::size_t>(n);
    }
    return {TcpStream::Transfer::State::moved, sent};
}

Result<void> TcpStream::set_nonblocking() { return add_nonblocking(fd_.get()); }

// Device and inode tell this socket from a later one under the same number. The handle holds no
// descriptor of its own, so it does not keep the socket open.
std::optional<TcpStream::ShutdownHandle> TcpStream::shutdown_handle() const {
    struct stat st {};
    if (::fstat(fd_.get(), &st) != 0) return std::nullopt;
    return ShutdownHandle(fd_.get(), st.st_dev, st.st_ino);
}

void TcpStream::ShutdownHandle::shutdown_both() const {
    struct stat st {};
    // A closed number makes fstat fail and a reused one gives another identity; neither is shut
    // down.
    if (::fstat(fd_, &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) (void)::shutdown(fd_, SHUT_RDWR);
}

void TcpStream::shutdown_write() {
    // Ends only the sending side: the peer sees the end of the stream, and its remaining bytes can
    // still be read.
    if (fd_.valid()) ::shutdown(fd_.get(), SHUT_WR);
}

void TcpStream::shutdown_both() {
    // The descriptor stays open, so its number cannot pass to another socket while a woken thread
    // still uses it.
    if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

bool TcpStream::silent_and_open() const {
    char byte = 0;
    // The peek leaves a waiting byte in place. A result of 1 means input, 0 that the peer has
    // ended its side, and only EAGAIN that it is open and silent; other errors count as not open.
    const ssize_t n = ::recv(fd_.get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

bool TcpStream::shut_down_before(std::chrono::steady_clock::time_point until) const {
    // With no event asked for, poll reports only a hang-up (both directions
    // shut, or the connection closed) and an error.
    pollfd p{fd_.get(), 0, 0};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
        if (r > 0) return true;
        if (r < 0 && errno != EINTR) {
            // Nothing to watch with: the wait is kept all the same.
            std::this_thread::sleep_until(until);
            return false;
        }
    }
}

Result<SocketAddress> TcpStream::local_address() const { return query_name(fd_.get(), ::getsockname); }
Result<SocketAddress> TcpStream::peer_address() const { return query_name(fd_.get(), ::getpeername); }

Result<ReadyStreams> wait_for_input(std::span<const TcpStream* const> streams,
                                    std::optional<std::chrono::milliseconds> timeout) {
    // The array below and the marks have kMost places, so this must be checked before either is
    // filled.
    if (streams.size() > ReadyStreams::kMost) return fail("too many streams to wait for at once");
    std::array<pollfd, ReadyStreams::kMost> fds{};
    // poll passes over a negative descriptor and reports nothing for it, so an empty place keeps
    // its index without ever being marked.
    for (std::size_t i = 0; i < streams.size(); ++i) fds[i] = pollfd{streams[i] ? streams[i]->fd() : -1, POLLIN, 0};
    // Only a missing timeout may become -1, poll's wait for ever, so a negative one is raised to 0
    // and just looks.
    const int wait_ms = timeout ? static_cast<int>(std::clamp<long long>(timeout->count(), 0, 1 << 30)) : -1;
    for (;;) {
        const int ready = ::poll(fds.data(), streams.size(), wait_ms);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return last_error();
        ReadyStreams marked;
        // Any event counts, a hang-up or an error too, so the caller's read finds it. With places
        // 0 and 2 ready the bits are 101. After a timeout no bit is set, which is still a success.
        for (std::size_t i = 0; i < streams.size(); ++i)
            if (fds[i].revents != 0) marked.bits_ |= 1u << i;
        return marked;
    }
}

// Non-blocking from the start, since a blocking connect would wait as long as the system likes. On
// each early return the UniqueFd closes the socket.
Result<TcpStream> connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout) {
    UniqueFd fd(::socket(family_of(address), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return last_error();
    if (!leaves_file_reserve(fd.get()))
        return fail("too many connections are open: the last descriptors are kept for the program's own files");
    auto raw = to_raw(address);
    if (::connect(fd.get(), raw.get(), raw.length) != 0) {
        // EINPROGRESS means the attempt goes on in the background; any other error is final. A
        // connect that succeeds at once skips the wait.
        if (errno != EINPROGRESS) return last_error();
        pollfd p{fd.get(), POLLOUT, 0};
        const auto until = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            // Rounded down, so less than 1 ms left counts as timed out. A timeout of 0 therefore
            // fails unless the connect was done at once.
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
            if (left.count() <= 0) return fail("the connection timed out");
            int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1 << 30)));
            if (r > 0) break;
            if (r < 0 && errno != EINTR) return last_error();
        }
        // The socket turns writable when the attempt ends, well or badly. SO_ERROR holds the
        // outcome, and it is this value, not errno, that names the failure.
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return last_error();
        if (err != 0) return sys_error(err);
    }
    // The socket was made with no status flag but O_NONBLOCK.
    if (::fcntl(fd.get(), F_SETFL, 0) != 0) return last_error();
    // Blocking again by now, which the stream's timeouts and plain reads rely on.
    return TcpStream(std::move(fd));
}

// Port 0 lets the system choose a free one, which local_address then tells.
Result<TcpListener> TcpListener::bind(const SocketAddress& address) {
    UniqueFd fd(::socket(family_of(address), SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return last_error();
    int on = 1;
    // Must be set before the bind. It lets a restarted server take its port again while old
    // connections on it are still winding down.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) return last_error();
    auto raw = to_raw(address);
    if (::bind(fd.get(), raw.get(), raw.length) != 0) {
        if (errno == EADDRINUSE) return fail(std::string(kAddressInUse));
        return last_error();
    }
    if (::listen(fd.get(), SOMAXCONN) != 0) {
        // With address reuse, two sockets can both bind one address while neither listens; the
        // clash then shows only here, and needs the same text.
        if (errno == EADDRINUSE) return fail(std::string(kAddressInUse));
        return last_error();
    }
    return TcpListener(std::move(fd));
}

Result<void> TcpListener::set_accepted_options(std::optional<std::chrono::milliseconds> keepalive_idle,
                                               std::chrono::milliseconds keepalive_interval, int probes) {
    // Accepted sockets inherit these, so a client costs no call of its own.
    const int on = 1;
    if (::setsockopt(fd_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return last_error();
    // Without an idle time, the interval and the probe count are not used.
    if (!keepalive_idle) return {};
    return set_keepalive_options(fd_.get(), *keepalive_idle, keepalive_interval, probes);
}

Result<TcpStream> TcpListener::accept() {
    for (;;) {
        int c = ::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC);
        // A client past the files' reserve is closed at once.
        if (c >= 0 && !leaves_file_reserve(c)) {
            ::close(c);
            // The refused client is not reported: the caller goes on waiting for the next one.
            continue;
        }
        if (c >= 0) return TcpStream(UniqueFd(c));
        // After wake() the shut socket no longer listens, so accept4 fails and the loop ends here.
        if (errno != EINTR) return last_error();
    }
}

Result<void> TcpListener::set_nonblocking() { return add_nonblocking(fd_.get()); }

void TcpListener::wait_for_client() const {
    pollfd p{fd_.get(), POLLIN, 0};
    // Only an interruption repeats the wait. The hang-up that wake() causes also ends the poll, so
    // a return does not promise a client: take_waiting may find none.
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {}
}

Result<UniqueFd> another_descriptor(const UniqueFd& fd) {
    // Marked close-on-exec in the same call, so a child started by another thread at that moment
    // cannot inherit it. Both descriptors share status flags, so making one non-blocking does so
    // for the other.
    UniqueFd copy(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return last_error();
    return copy;
}

// Does not say which of the two ended the wait; the caller has to look at `stop` itself.
void TcpListener::wait_for_client(int stop) const {
    pollfd p[2] = {{fd_.get(), POLLIN, 0}, {stop, POLLIN, 0}};
    while (::poll(p, 2, -1) < 0 && errno == EINTR) {}
}

Result<std::optional<TcpListener::Waiting>> TcpListener::take_waiting() {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    // On Linux the accepted socket does not inherit the listener's non-blocking flag, so the new
    // stream blocks as one from accept() does.
    const int c = ::accept4(fd_.get(), reinterpret_cast<sockaddr*>(&storage), &length, SOCK_CLOEXEC);
    if (c < 0) {
        // None of these is a fault of the listener: nobody waits, the call was interrupted, or the
        // client left before it was taken.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNABORTED)
            return std::optional<Waiting>();
        return last_error();
    }
    // A client past the files' reserve is closed at once, as if it had left.
    if (!leaves_file_reserve(c)) {
        ::close(c);
        return std::optional<Waiting>();
    }
    // An address of another family leaves `from` empty and the client is still handed over.
    std::optional<SocketAddress> from;
    if (auto address = from_raw(storage)) from = *address;
    return std::optional<Waiting>(Waiting{TcpStream(UniqueFd(c)), from});
}

Result<SocketAddress> TcpListener::local_address() const { return query_name(fd_.get(), ::getsockname); }

Result<SocketAddress> bound_address(const UniqueFd& fd) { return query_name(fd.get(), ::getsockname); }

void TcpListener::wake() {
    // Acts on the socket, not on this descriptor alone: every other descriptor of it stops
    // listening too, and this listener accepts no more clients.
    if (fd_.valid()) ::shutdown(fd_.get(), SHUT_RDWR);
}

Result<std::vector<SocketAddress>> resolve_host(std::string_view host, std::uint16_t port,
                                                std::chrono::milliseconds limit) {
    // getaddrinfo has no deadline of its own: it runs on a thread that keeps
    // its answer in a shared record, and the caller stops waiting at `limit`.
    struct Lookup {
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
        int code = 0;
        std::vector<SocketAddress> addresses;
    };
    // Owned by both sides, so a lookup that ends after the caller gave up still has a place to
    // write. The host is copied for the same reason: the caller's text may be gone by then.
    auto lookup = std::make_shared<Lookup>();
    background_threads().start([lookup, name = std::string(host), port] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        addrinfo* list = nullptr;
        const int code = ::getaddrinfo(name.c_str(), std::to_string(port).c_str(), &hints, &list);
        std::vector<SocketAddress> found;
        // The list is walked only on success, and its order is kept.
        for (addrinfo* a = list; code == 0 && a; a = a->ai_next) {
            if (a->ai_family != AF_INET && a->ai_family != AF_INET6) continue;
            sockaddr_storage storage{};
            std::memcpy(&storage, a->ai_addr, std::min<std::size_t>(a->ai_addrlen, sizeof storage));
            if (auto address = from_raw(storage)) found.push_back(*address);
        }
        if (list) ::freeaddrinfo(list);
        // Taken only after the lookup, so the caller can wake at its limit and return while
        // getaddrinfo is still running.
        std::lock_guard lock(lookup->mutex);
        lookup->code = code;
        lookup->addresses = std::move(found);
        lookup->done = true;
        lookup->done_cv.notify_all();
    });
    std::unique_lock lock(lookup->mutex);
    // The condition covers a lookup that finished before the wait began, whose notification nobody
    // heard.
    if (!lookup->done_cv.wait_for(lock, limit, [&] { return lookup->done; })) return fail("the lookup timed out");
    if (lookup->code != 0) return fail(::gai_strerror(lookup->code));
    if (lookup->addresses.empty()) return fail("no address was found");
    // The thread no longer touches the record once `done` is set, so the list can be moved out.
    return std::move(lookup->addresses);
}

Result<SocketAddress> route_source_address(const SocketAddress& remote) {
    UniqueFd fd(::socket(family_of(remote), SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return last_error();
    // The unspecified address of the same family with port 0: the system is left to fill in both.
    auto any = to_raw(SocketAddress{remote.v6, {}, 0});
    if (::bind(fd.get(), any.get(), any.length) != 0) return last_error();
    auto raw = to_raw(remote);
    // Connecting makes the system choose a route and with it the source address, which getsockname
    // then reads. The port in the answer is this temporary socket's own.
    if (::connect(fd.get(), raw.get(), raw.length) != 0) return last_error();
    return query_name(fd.get(), ::getsockname);
}

Result<std::uint16_t> free_loopback_port() {
    // The listener closes on return, which frees the port for the child; until the child binds it,
    // another program may take it.
    auto listener = TcpListener::bind(SocketAddress::loopback(0));
    if (!listener) return fail("no free local port: " + listener.error());
    auto bound = listener->local_address();
    if (!bound) return fail("no free local port: " + bound.error());
    return bound->port;
}

void name_this_thread(std::string_view name) {
    // Fifteen bytes and the closing NUL. The system refuses a longer name outright, so a 20-byte
    // one is cut to its first 15 bytes to be set at all.
    char buffer[16] = {};
    std::memcpy(buffer, name.data(), std::min<std::size_t>(name.size(), 15));
    ::pthread_setname_np(::pthread_self(), buffer);
}

} // namespace platform
