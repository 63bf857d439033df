#include "carrier/carrier.hpp"

#include <cstdio>
#include <cstdlib>

namespace carrier {

std::optional<CarrierKind> find_stopped_hop(std::span<const CarrierKind> hops,
                                            const std::function<bool(CarrierKind)>& running) {
    for (CarrierKind kind : hops)
        if (!running(kind)) return kind;
    return std::nullopt;
}

CarrierKind quic_limiting_carrier(std::span<const HopFit> hops) {
    if (hops.empty()) {
        std::fputs("a chain has at least one hop\n", stderr);
        std::abort();
    }
    for (const HopFit& hop : hops)
        if (!hop.fits_quic) return hop.kind;
    return hops.back().kind;
}

}  // namespace carrier
