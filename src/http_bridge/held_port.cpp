#include "http_bridge/held_port.hpp"

#include <array>
#include <atomic>
#include <string>
#include <thread>

#include "http_bridge/http_serving.hpp"
#include "platform/event_loop.hpp"
#include "platform/socket.hpp"

namespace http_bridge {

namespace {

using namespace std::chrono_literals;

// A client that sends nothing for this long is closed: the hold has nothing
// to wait for.
constexpr auto kClientPatience = 1s;
// Past this much of a head the blocked page goes without the rest.
constexpr std::size_t kHeadRead = 16 * 1024;
// A SOCKS5 reply that refuses the CONNECT: "connection not allowed by
// ruleset", an IPv4 address of zeros.
constexpr std::string_view kSocksRefusal("\x05\x02\x00\x01\x00\x00\x00\x00\x00\x00", 10);

// The client's further input is read and dropped (bounded) until it closes,
// so closing does not reset the connection under the answer.
void close_after_answer(platform::TcpStream& client) {
    client.shutdown_write();
    std::array<char, 4096> scratch;
    for (std::size_t dropped = 0; dropped < kHeadRead;) {
        auto n = client.read_some(scratch);
        if (!n || *n == 0) return;
        dropped += *n;
    }
}

// SOCKS5: the greeting is taken (no sign-in), the request refused. Anything
// else is taken as HTTP: its head is read and the blocked page answers it.
void answer_as_held(platform::TcpStream client) {
    (void)client.set_read_timeout(kClientPatience);
    (void)client.set_write_timeout(kClientPatience);
    std::array<char, 4096> buffer;
    auto n = client.read_some(buffer);
    if (!n || *n == 0) return;
    std::string got(buffer.data(), *n);
    if (got[0] == '\x05') {
        if (!client.write_all(std::string_view("\x05\x00", 2))) return;
        // The request may have come with the greeting (version, count, methods).
        const std::size_t greeting = got.size() > 1 ? 2u + static_cast<unsigned char>(got[1]) : got.size() + 1;
        if (got.size() <= greeting)
            if (auto request = client.read_some(buffer); !request || *request == 0) return;
        if (client.write_all(kSocksRefusal)) close_after_answer(client);
        return;
    }
    while (got.find("\r\n\r\n") == std::string::npos && got.size() < kHeadRead) {
        auto more = client.read_some(buffer);
        if (!more || *more == 0) return;
        got.append(buffer.data(), *more);
    }
    if (write_blocked_page(client)) close_after_answer(client);
}

} // namespace

struct HeldPort::Answering {
    Answering(platform::TcpListener l, platform::LoopWake w) : listener(std::move(l)), wake(std::move(w)) {}
    platform::TcpListener listener;
    // Ends the wait without touching the socket, which may go on listening
    // in the next child's hands.
    platform::LoopWake wake;
    std::atomic<bool> stopping{false};
    std::thread thread;
};

platform::Result<HeldPort> HeldPort::answer(platform::UniqueFd listening) {
    auto wake = platform::LoopWake::open();
    if (!wake) return std::move(wake).take_error();
    auto answering =
        std::make_shared<Answering>(platform::TcpListener::adopt(std::move(listening)), std::move(wake).value());
    // Whatever the ended owner left set on the socket, clients are taken
    // only once one waits, so the stop is never held up.
    if (auto r = answering->listener.set_nonblocking(); !r) return std::move(r).take_error();
    try {
        answering->thread = std::thread([a = answering.get()] {
            platform::name_this_thread("corbellane-held-port");
            while (!a->stopping) {
                a->listener.wait_for_client(a->wake.fd());
                if (a->stopping) return;
                // The socket's flags are shared with every copy of it: a
                // child it was handed to may have made it blocking, and a
                // blocking accept would hold up the stop.
                if (!a->listener.set_nonblocking()) return;
                auto waiting = a->listener.take_waiting();
                if (!waiting) return; // out of descriptors: the port stays taken, unanswered
                if (*waiting) answer_as_held(std::move((*waiting)->stream));
            }
        });
    } catch (const std::system_error& e) {
        return platform::fail(std::string("no thread to answer on the kept port: ") + e.what());
    }
    return HeldPort(std::move(answering));
}

HeldPort::HeldPort(std::shared_ptr<Answering> answering) : answering_(std::move(answering)) {}
HeldPort::HeldPort(HeldPort&&) noexcept = default;
HeldPort& HeldPort::operator=(HeldPort&& other) noexcept {
    if (this != &other) {
        HeldPort gone(std::move(*this));
        answering_ = std::move(other.answering_);
    }
    return *this;
}

HeldPort::~HeldPort() {
    if (!answering_) return;
    answering_->stopping = true;
    answering_->wake.wake();
    if (answering_->thread.joinable()) answering_->thread.join();
}

} // namespace http_bridge
