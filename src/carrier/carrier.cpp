#include "carrier/carrier.hpp"

#include <cstdio>
#include <cstdlib>

namespace carrier {

std::string program_name(const std::filesystem::path& executable) {
    std::error_code ec;
    const auto real = std::filesystem::canonical(executable, ec);
    return (ec ? executable : real).filename().string();
}

std::optional<std::string> repeated_carrier(const CarrierChain& chain) {
    if (!chain.second || *chain.second != chain.first) return std::nullopt;
    const std::string name = CarrierChain{chain.first, std::nullopt}.label();
    return "the chain names " + name + " twice, and " + name +
           " cannot dial out through itself: choose another carrier for the second hop, or none";
}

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

} // namespace carrier
