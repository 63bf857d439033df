#pragma once
// What the rest of the program shares about a chain of carriers: the watchdog
// step that finds a carrier of a running chain that has stopped, and the
// carrier that limits datagram traffic through it.
#include <functional>
#include <optional>
#include <span>

#include "profile/profile.hpp"

namespace carrier {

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

}  // namespace carrier
