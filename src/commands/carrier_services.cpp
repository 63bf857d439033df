/*
 * Adapts the Psiphon and Tor states to the one CarrierService interface the supervisor drives. A
 * start parses the upstream text, passes it to the state with that carrier's part of the profile,
 * and gives the resulting listener address back as text. One template serves both, branching at
 * compile time where they differ. The adapters hold plain references, so the app handle and both
 * states must outlive them.
 */
#include "commands/carrier_services.hpp"

#include "carrier/carrier.hpp"

namespace commands {
namespace {

using core_supervisor::CarrierHop;

// An upstream the supervisor hands in is one of its own hops' listeners, so
// it always reads; one that does not is refused rather than dropped.
platform::Result<std::optional<platform::SocketAddress>> read_upstream(const std::optional<std::string>& upstream) {
    // No upstream is a success holding an empty optional, kept apart from the failure below for
    // text that does not parse.
    if (!upstream) return std::optional<platform::SocketAddress>{};
    auto address = platform::SocketAddress::parse(*upstream);
    if (!address) return platform::fail("the hop in front reports a listener that is not an address: " + *upstream);
    return std::optional<platform::SocketAddress>(*address);
}

// Describes a carrier's listener as a hop. Without a SOCKS address there is no hop, but a missing
// Psiphon program only leaves `programs` empty and the hop is still reported. Tor can contribute
// several program names, Psiphon at most one.
std::optional<CarrierHop> hop_of(const app::AppHandle& app, const std::optional<platform::SocketAddress>& socks,
                                 CarrierKind kind) {
    if (!socks) return std::nullopt;
    CarrierHop hop;
    hop.socks = socks->to_string();
    hop.udp = false;
    hop.carrier = kind;
    if (kind == CarrierKind::tor) {
        for (const auto& program : tor_programs(app)) hop.programs.push_back(carrier::program_name(program));
    } else if (auto program = find_psiphon_binary(app)) {
        hop.programs.push_back(carrier::program_name(*program));
    }
    return hop;
}

template <class State>
class StateService : public core_supervisor::CarrierService {
public:
    StateService(app::AppHandle& app, State& state, CarrierKind kind) : app_(app), state_(state), kind_(kind) {}

    platform::Result<std::string> start(const CoreProfile& profile,
                                        const std::optional<std::string>& upstream) override {
        auto through = read_upstream(upstream);
        if (!through) return std::move(through).take_error();
        // A placeholder for the branches to assign: one of them always does, so this failure is
        // never answered.
        platform::Result<platform::SocketAddress> started = platform::fail("");
        // Has to be `if constexpr`: the branch not taken is left out for that State, so neither
        // state's start has to accept the other's settings.
        if constexpr (std::is_same_v<State, Tor>) started = state_.start(app_, profile.tor, *through);
        else started = state_.start(app_, profile.psiphon, *through);
        if (!started) return std::move(started).take_error();
        return started->to_string();
    }
    void stop() override { state_.stop(); }
    std::optional<CarrierHop> socks_address() override { return hop_of(app_, state_.socks_address(), kind_); }
    bool is_running() override { return state_.is_running(); }
    platform::UniqueFd end_signal() override { return state_.end_signal(); }
    platform::Result<platform::UniqueFd> copy_listener() override { return state_.copy_listener(); }
    std::optional<std::string> exit_region() override {
        // Only Psiphon's status is asked for a region; Tor answers none.
        if constexpr (std::is_same_v<State, Psiphon>) return state_.status().exitRegion;
        else return std::nullopt;
    }

private:
    app::AppHandle& app_;
    State& state_;
    CarrierKind kind_;
};

} // namespace

std::shared_ptr<core_supervisor::CarrierService> psiphon_service(app::AppHandle& app, Psiphon& psiphon) {
    return std::make_shared<StateService<Psiphon>>(app, psiphon, CarrierKind::psiphon);
}

std::shared_ptr<core_supervisor::CarrierService> tor_service(app::AppHandle& app, Tor& tor) {
    return std::make_shared<StateService<Tor>>(app, tor, CarrierKind::tor);
}

} // namespace commands
