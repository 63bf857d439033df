// A tunnel's first exchanges, carried on the thread that opened it before
// it goes to the relay's loops.
#include <array>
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
        std::array<const platform::TcpStream*, 2> watched{};
        for (std::size_t i = 0; i < 2; ++i) watched[i] = reading[i] ? from[i] : nullptr;
        const auto ready = platform::wait_for_input(watched, kQuiet);
        if (!ready) break;
        if (!ready->any() || Clock::now() >= until) {
            carry(std::move(client), std::move(upstream), keepalive, std::move(held[0]), std::move(held[1]));
            return;
        }
        for (std::size_t i = 0; i < 2; ++i) {
            if (!(*ready)[i]) continue;
            platform::TcpStream& to = *from[1 - i];
            using State = platform::TcpStream::Transfer::State;
            const auto got = from[i]->read_ready(buffer);
            if (got.state == State::would_block) continue;
            if (got.state == State::failed) {
                client.shutdown_both();
                upstream.shutdown_both();
                return;
            }
            if (got.state == State::ended) {
                reading[i] = false;
                // With the other way ended too, both close next, and the
                // close ends this way as well.
                if (reading[1 - i]) to.shutdown_write();
                continue;
            }
            const auto sent = to.write_ready(std::string_view(buffer.data(), got.bytes));
            if (sent.state == State::failed) {
                client.shutdown_both();
                upstream.shutdown_both();
                return;
            }
            if (sent.bytes < got.bytes) {
                // The peer holds back: the loops wait for it, and this
                // thread waits for no one.
                held[1 - i].assign(buffer.data() + sent.bytes, got.bytes - sent.bytes);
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
