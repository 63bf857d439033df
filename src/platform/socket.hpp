#pragma once
// TCP sockets for the local proxies: connect with a deadline, listeners, and
// streams whose reads report a passed read timeout as a failure and whose
// writes never raise SIGPIPE.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

// An IPv4 or IPv6 address and a port. Never a name.
struct SocketAddress {
    bool v6 = false;
    std::array<std::uint8_t, 16> ip{}; // IPv4 in the first four bytes
    std::uint16_t port = 0;

    // "1.2.3.4:80" or "[::1]:80"; nothing for any other text.
    static std::optional<SocketAddress> parse(std::string_view text);
    static SocketAddress v4(std::uint8_t a, std::uint8_t b, std::uint8_t c, std::uint8_t d, std::uint16_t port);
    static SocketAddress loopback(std::uint16_t port) { return v4(127, 0, 0, 1, port); }

    // Dotted decimal, or the compressed IPv6 form.
    std::string ip_text() const;
    // "ip:port", with the IPv6 address in brackets.
    std::string to_string() const;
    bool operator==(const SocketAddress&) const = default;
};

// Which kind of IP address a text is written as, with no port and no
// brackets: "1.2.3.4" (four decimal parts, none with a leading zero) or
// "2001:db8::1". A name, "[::1]", "1.2.3.4:80" or a text with a NUL is none.
enum class IpLiteral { none, v4, v6 };
IpLiteral ip_literal(std::string_view text);

// A second descriptor of the socket (or any file) `fd` names, closed on
// exec; the socket lives until every descriptor of it is closed.
Result<UniqueFd> another_descriptor(const UniqueFd& fd);
// The address the socket `fd` is bound to.
Result<SocketAddress> bound_address(const UniqueFd& fd);

// The text of a bind failure because another socket holds the address.
inline constexpr std::string_view kAddressInUse = "Address already in use";

// A connected TCP stream; closed when it goes.
class TcpStream {
public:
    TcpStream() = default;
    explicit TcpStream(UniqueFd fd) : fd_(std::move(fd)) {}

    // What a read or a write that never waits did: some bytes moved; none,
    // as nothing has come (or the peer takes nothing more now); the peer's
    // end of stream (reads only); or a failure, after which the connection
    // is of no use.
    struct Transfer {
        enum class State : std::uint8_t { moved, would_block, ended, failed };
        State state = State::failed;
        std::size_t bytes = 0;
    };

    // Ends both directions of a stream from another thread, waking whatever
    // waits on it, while its owner may close it at any time: does nothing
    // once the descriptor names another socket (closed and its number
    // reused).
    class ShutdownHandle {
    public:
        void shutdown_both() const;

    private:
        friend class TcpStream;
        ShutdownHandle(int fd, std::uint64_t device, std::uint64_t inode) : fd_(fd), device_(device), inode_(inode) {}
        int fd_;
        std::uint64_t device_;
        std::uint64_t inode_;
    };

    // Bytes read, 0 at end of stream. A passed read timeout is the failure
    // "the read timed out".
    Result<std::size_t> read_some(std::span<char> buffer);
    // Exactly buffer.size() bytes; an early end is a failure.
    Result<void> read_exact(std::span<char> buffer);
    Result<void> write_all(std::string_view bytes);

    // No value: reads wait for ever.
    Result<void> set_read_timeout(std::optional<std::chrono::milliseconds> timeout);
    // No value: writes wait for ever. A passed write timeout is the failure
    // "the write timed out".
    Result<void> set_write_timeout(std::optional<std::chrono::milliseconds> timeout);
    // Every read after this fails with "the read timed out" once `deadline`
    // has passed, however the bytes trickle in. No value: no deadline.
    void set_read_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
    // With a deadline, the next read waits for bytes before it tries: for a
    // read of what answers something just sent, or a new client's first
    // bytes, which cannot be there yet, it saves a read that finds nothing.
    void wait_before_next_read() { wait_first_ = true; }
    Result<void> set_no_delay();
    // Probes a silent peer after `idle`, every `interval`, and gives the
    // connection up after `probes` unanswered ones.
    Result<void> set_keepalive(std::chrono::milliseconds idle, std::chrono::milliseconds interval, int probes);
    // What has come already, never waiting, whatever the stream's timeouts
    // and deadline.
    Transfer read_ready(std::span<char> buffer);
    // As much of `bytes` as the socket takes now, never waiting; never
    // raises SIGPIPE. Fewer than all of them comes with would_block.
    Transfer write_ready(std::string_view bytes);
    // Reads and writes that would wait fail at once instead, in every call.
    Result<void> set_nonblocking();
    // Nothing when the system cannot tell which socket this is.
    std::optional<ShutdownHandle> shutdown_handle() const;
    // Failures are dropped: the peer may already be gone.
    void shutdown_write();
    // Ends both directions, waking any thread blocked on this stream.
    void shutdown_both();

    Result<SocketAddress> local_address() const;
    Result<SocketAddress> peer_address() const;
    // Nothing waits to be read and the peer has not ended its side: asked
    // of the system without waiting and without taking anything.
    bool silent_and_open() const;
    // Waits until `until` unless both directions are shut down here first
    // (as a listener closes a waiting client for a newer one) or the
    // connection fails: true then. Bytes, or the end of the peer's side, do
    // not end the wait.
    bool shut_down_before(std::chrono::steady_clock::time_point until) const;
    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    void close() { fd_.reset(); }
    // Gives the descriptor up to the caller; the stream is then empty.
    int release() { return fd_.release(); }

private:
    Result<void> wait_readable();
    UniqueFd fd_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    bool wait_first_ = false;
};

// The streams that have something to read (bytes, their end, or a failure),
// by their place in `streams`; an empty place is passed over. Waits until
// one does or `timeout` has passed (none: for ever), when none is marked.
class ReadyStreams {
public:
    static constexpr std::size_t kMost = 8;
    bool operator[](std::size_t i) const { return (bits_ >> i) & 1u; }
    bool any() const { return bits_ != 0; }

private:
    friend Result<ReadyStreams> wait_for_input(std::span<const TcpStream* const>,
                                               std::optional<std::chrono::milliseconds>);
    std::uint32_t bits_ = 0;
};
// More than ReadyStreams::kMost streams is a failure.
Result<ReadyStreams> wait_for_input(std::span<const TcpStream* const> streams,
                                    std::optional<std::chrono::milliseconds> timeout);

// One attempt; the timeout bounds the connect only.
Result<TcpStream> connect_tcp(const SocketAddress& address, std::chrono::milliseconds timeout);

class TcpListener {
public:
    // Binds (address reuse on, as for a server) and listens. A taken address
    // fails with exactly kAddressInUse.
    static Result<TcpListener> bind(const SocketAddress& address);
    // A socket that listens already (a copy taken from a child, say).
    static TcpListener adopt(UniqueFd listening) { return TcpListener(std::move(listening)); }

    // Every client accepted from now on has no-delay on and, given an idle
    // time, keepalive probes.
    Result<void> set_accepted_options(std::optional<std::chrono::milliseconds> keepalive_idle,
                                      std::chrono::milliseconds keepalive_interval, int probes);
    // Waits for the next client. After wake() it fails at once.
    Result<TcpStream> accept();
    // For a listener whose clients are taken by take_waiting() alone.
    Result<void> set_nonblocking();
    // Until a client waits to be taken, or wake() was called.
    void wait_for_client() const;
    // Until a client waits to be taken, or `stop` (a LoopWake's descriptor)
    // turns readable; the socket itself is left as it is, listening.
    void wait_for_client(int stop) const;
    // A client already waiting at a non-blocking listener, with the address
    // it came from: nothing when none waits (another thread took it, or it
    // left first). A failure is the system out of descriptors or memory.
    struct Waiting {
        TcpStream stream;
        std::optional<SocketAddress> from;
    };
    Result<std::optional<Waiting>> take_waiting();
    Result<SocketAddress> local_address() const;
    // Makes a blocked accept() return; safe from another thread while the
    // listener is still owned by the accepting one.
    void wake();
    bool valid() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }

private:
    explicit TcpListener(UniqueFd fd) : fd_(std::move(fd)) {}
    UniqueFd fd_;
};

// The addresses the system resolver gives for `host`, in its order, with
// `port`. Gives up with "the lookup timed out" once `limit` has passed (the
// lookup itself then finishes on a thread of its own). A name without
// addresses fails with "no address was found".
Result<std::vector<SocketAddress>> resolve_host(std::string_view host, std::uint16_t port,
                                                std::chrono::milliseconds limit);

// The local address this machine would use to reach `remote`, learned by
// connecting a UDP socket (which sends nothing).
Result<SocketAddress> route_source_address(const SocketAddress& remote);

// A loopback port the system had free a moment ago, for a child to listen
// on: the socket that asked for it is closed again, so it is free, not held.
// Fails with "no free local port: {reason}".
Result<std::uint16_t> free_loopback_port();

// Names the calling thread; the system keeps at most 15 bytes of it.
void name_this_thread(std::string_view name);

} // namespace platform
