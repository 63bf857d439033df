#pragma once
// What the rest of the program shares about a chain of carriers: the watchdog
// step that finds a carrier of a running chain that has stopped, the carrier
// that limits datagram traffic through it, and the check that a listener a
// carrier announced is a SOCKS5 server.
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/result.hpp"
#include "platform/socket.hpp"
#include "profile/profile.hpp"

namespace carrier {

// The name a running program is known by to the system: the file name of
// its executable with every link followed (as the kernel reports it for the
// process), or the path's own file name when the path cannot be resolved.
std::string program_name(const std::filesystem::path& executable);

// A chain that names one carrier twice cannot carry anything (the second
// would dial out through itself): one sentence naming it, else nothing.
std::optional<std::string> repeated_carrier(const CarrierChain& chain);

// The first hop, in chain order, whose process no longer runs; `running` is
// asked about each hop in turn and not about those after the answer.
std::optional<CarrierKind> find_stopped_hop(std::span<const CarrierKind> hops,
                                            const std::function<bool(CarrierKind)>& running);

// One hop as the datagram question sees it: false when it cannot pass the
// large datagrams QUIC needs (Psiphon, Tor, the core on MASQUE).
struct HopFit {
    CarrierKind kind = CarrierKind::velcor;
    bool fits_quic = false;
};
// The first hop that does not fit, else the last hop. A chain has at least one hop.
CarrierKind quic_limiting_carrier(std::span<const HopFit> hops);

// Whether a SOCKS5 server listens at `address`: a greeting offering no
// sign-in is answered with the SOCKS5 version and that method within `limit`.
// The failure says what happened instead, as the end of a sentence
// ("nothing accepts connections there (Connection refused)").
platform::Result<void> check_socks5_listener(const platform::SocketAddress& address, std::chrono::milliseconds limit);

} // namespace carrier
