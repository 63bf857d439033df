#pragma once
// The clients of a proxy listener: the threads that take them, and the
// bounds on those not yet admitted. Shared by the local bridge and the LAN
// share.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/result.hpp"
#include "platform/socket.hpp"

namespace http_bridge {

// Clients of one listener still sending their head or their SOCKS5
// greeting, sign-in and request may be this many at once. Admitted ones are
// never counted.
inline constexpr std::size_t kUnadmittedBound = 256;
// Of them, a listener on the network keeps this many for one address, so one
// host cannot take every place.
inline constexpr std::size_t kUnadmittedPerAddress = 16;

// How many of a listener's clients may be not yet admitted at once: in all,
// and from one source address (0: no bound of its own, as on loopback where
// every client has the same address). A new client is never turned away for
// those waiting: past a bound, the one that has waited longest from its
// address (past the address's bound) or from the address holding the most
// (past the listener's) is closed. `crowded` hears of an address whose
// clients are closed so, once per burst; a burst ends once `quiet` passes
// with none of them closed.
struct UnadmittedBounds {
    std::size_t listener = kUnadmittedBound;
    std::size_t per_address = 0;
    std::chrono::milliseconds quiet{30000};
    std::function<void(const std::string& address)> crowded;
};

// The not yet admitted clients of one listener, in all and by address.
class Unadmitted;

// A client's place among its listener's not yet admitted ones, given up by
// admit() or when the ticket goes.
class AdmissionTicket {
public:
    AdmissionTicket() = default;
    AdmissionTicket(std::shared_ptr<Unadmitted> pending, std::string address, std::uint64_t id)
        : pending_(std::move(pending)), address_(std::move(address)), id_(id) {}
    AdmissionTicket(AdmissionTicket&& o) noexcept = default;
    AdmissionTicket& operator=(AdmissionTicket&& o) noexcept {
        if (this != &o) {
            admit();
            pending_ = std::move(o.pending_);
            address_ = std::move(o.address_);
            id_ = o.id_;
        }
        return *this;
    }
    ~AdmissionTicket() { admit(); }
    void admit();

private:
    std::shared_ptr<Unadmitted> pending_;
    std::string address_;
    std::uint64_t id_ = 0;
};

// Gives the ticket's place up when it goes: made first in a function that
// takes a client and its ticket, so the place goes before the client closes.
class PlaceGivenUpFirst {
public:
    explicit PlaceGivenUpFirst(AdmissionTicket& ticket) : ticket_(ticket) {}
    PlaceGivenUpFirst(const PlaceGivenUpFirst&) = delete;
    PlaceGivenUpFirst& operator=(const PlaceGivenUpFirst&) = delete;
    ~PlaceGivenUpFirst() { ticket_.admit(); }

private:
    AdmissionTicket& ticket_;
};

// The clients of a proxy listener, each served by `serve` on a thread of its
// own (the one that took it), until stop(). Past the bounds, waiting clients
// are closed to make room (see UnadmittedBounds).
class AcceptLoop {
public:
    using Serve = std::function<void(platform::TcpStream, AdmissionTicket)>;
    // The listener must outlive the loop's stop(); it is made non-blocking,
    // as only the loop takes its clients. Fails when no thread could be had.
    static platform::Result<AcceptLoop> start(platform::TcpListener& listener, Serve serve,
                                              UnadmittedBounds bounds = UnadmittedBounds{});
    AcceptLoop(AcceptLoop&&) noexcept = default;
    AcceptLoop& operator=(AcceptLoop&& other) noexcept;
    ~AcceptLoop() { stop(); }

    // Stops taking clients: wakes the listener for good and returns once no
    // thread is left waiting for clients. Clients being served go on. Does nothing the
    // second time.
    void stop();

    struct State;

private:
    explicit AcceptLoop(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

} // namespace http_bridge
