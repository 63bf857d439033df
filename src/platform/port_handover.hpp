#pragma once
// Listening sockets this program holds for a port it has shown, handed to a
// child at the very moment the child binds their address, so the port is
// never free between the two. The child's bind() comes to this program
// first: one of exactly an offered address (family, address and port) is
// answered by putting the offered socket in place of the child's own, with
// the child's own descriptor flags; every other bind goes on untouched.
// Connections already waiting on the offered socket are the child's to
// accept. Only for a child that gains no privileges as it starts (never a
// setuid program such as pkexec).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "platform/socket.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

class PortHandover {
public:
    // What becomes of an offered socket, told on a thread of the start's
    // own (never under a lock of the caller's).
    enum class Step {
        // The child binds its address now: stop answering on the socket, but
        // keep it open.
        handing,
        // The child holds it: this program's own copy can go.
        handed,
        // The bind was cut short before the socket was handed: it is this
        // program's again, to answer on as before.
        not_handed,
        // The child runs without the handover (the system would not set it
        // up); the port must be let go now, before the child's program runs.
        unavailable,
    };
    using Told = std::function<void(Step, const std::string& why)>;

    PortHandover();
    ~PortHandover();
    PortHandover(const PortHandover&) = delete;
    PortHandover& operator=(const PortHandover&) = delete;

    // Offers a copy of `listening` (a listening TCP socket; the caller's
    // stays the caller's). Fails, offering nothing, when the socket's
    // address cannot be read or no copy can be had.
    Result<void> offer(const UniqueFd& listening, Told told);
    bool empty() const;
    // No child takes the offers (it is started otherwise): every offer not
    // handed hears `unavailable`, with `why`.
    void let_go(const std::string& why);
    // Whether a socket bound to `address` is offered and was not let go:
    // the port is this program's, or the child's it was handed to.
    bool offers(const SocketAddress& address) const;
    // The addresses offered and not let go, in the order offered.
    std::vector<SocketAddress> addresses() const;

    struct Offered;
    // The offers, for the start that serves them (port_handover_internal.hpp).
    const std::vector<std::unique_ptr<Offered>>& offered() const { return offered_; }

private:
    std::vector<std::unique_ptr<Offered>> offered_;
};

} // namespace platform
