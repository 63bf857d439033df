// A tunnel's first exchanges, carried on the thread that opened it before
// it goes to the relay's loops.
#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <string>

#include "http_bridge/tunnel_relay.hpp"

namespace http_bridge {
namespace {

using Clock = std::chrono::steady_clock;

// A tunnel quiet this long goes to the loops, where it costs no thread.
constexpr std::chrono::milliseconds kQuiet{10};
// Nor does a busy one stay on its thread longer than this.
constexpr std::chrono::milliseconds kLongest{1000};
constexpr std::size_t kPiece = 64 * 1024;

bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

} // namespace

void TunnelRelay::carry_from_here(platform::TcpStream client, platform::TcpStream upstream,
                                  std::optional<Keepalive> keepalive) {
    std::array<platform::TcpStream*, 2> from{&client, &upstream};
    std::array<bool, 2> reading{true, true};
    // What a peer has not taken yet, when it holds back: the loops send it.
    std::array<std::string, 2> held; // toward the client, toward the upstream
    std::array<char, kPiece> buffer;
    const auto until = Clock::now() + kLongest;
    for (;;) {
        std::array<pollfd, 2> fds{};
        for (std::size_t i = 0; i < 2; ++i) fds[i] = pollfd{reading[i] ? from[i]->fd() : -1, POLLIN, 0};
        const int ready = ::poll(fds.data(), fds.size(), static_cast<int>(kQuiet.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) break;
        if (ready == 0 || Clock::now() >= until) {
            carry(std::move(client), std::move(upstream), keepalive, std::move(held[0]), std::move(held[1]));
            return;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (fds[i].revents == 0) continue;
            platform::TcpStream& to = *from[1 - i];
            const ssize_t n = ::recv(from[i]->fd(), buffer.data(), buffer.size(), MSG_DONTWAIT);
            if (n < 0 && (errno == EINTR || would_block(errno))) continue;
            if (n < 0) {
                client.shutdown_both();
                upstream.shutdown_both();
                return;
            }
            if (n == 0) {
                reading[i] = false;
                // With the other way ended too, both close next, and the
                // close ends this way as well.
                if (reading[1 - i]) to.shutdown_write();
                continue;
            }
            std::size_t sent = 0;
            while (sent < static_cast<std::size_t>(n)) {
                const ssize_t w = ::send(to.fd(), buffer.data() + sent, static_cast<std::size_t>(n) - sent,
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0 && would_block(errno)) break;
                if (w < 0) {
                    client.shutdown_both();
                    upstream.shutdown_both();
                    return;
                }
                sent += static_cast<std::size_t>(w);
            }
            if (sent < static_cast<std::size_t>(n)) {
                // The peer holds back: the loops wait for it, and this
                // thread waits for no one.
                held[1 - i].assign(buffer.data() + sent, static_cast<std::size_t>(n) - sent);
                carry(std::move(client), std::move(upstream), keepalive, std::move(held[0]), std::move(held[1]));
                return;
            }
        }
        // Both directions ended: both close here.
        if (!reading[0] && !reading[1]) return;
    }
    client.shutdown_both();
    upstream.shutdown_both();
}

} // namespace http_bridge
