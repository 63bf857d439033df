/*
 * Lets the supervisor measure latency from an address given as text, which is parsed anew on each
 * call before latency_probe does the work.
 */
#include "latency/tunnel_probe.hpp"

#include "latency/latency.hpp"

namespace latency {
namespace {

class LatencyTunnelProbe final : public core_supervisor::TunnelProbe {
public:
    explicit LatencyTunnelProbe(const app::Timings& timings) : timings_(timings) {}
    std::optional<double> latency_ms(const std::string& socks) override {
        const auto address = platform::SocketAddress::parse(socks);
        if (!address) return std::nullopt;
        return latency_probe(*address, timings_);
    }

private:
    // A copy, so the probe can outlive the timings it was made from.
    app::Timings timings_;
};

} // namespace

std::shared_ptr<core_supervisor::TunnelProbe> tunnel_probe(const app::Timings& timings) {
    return std::make_shared<LatencyTunnelProbe>(timings);
}

} // namespace latency
