#pragma once
// The chain engine (mihomo): the application-wide state that starts it with a
// configuration written for the moment, ends it, and hands out its mixed
// listener and its control address. Starts and stops are serialised: each
// holds one lock from its first step to its last, and a start that a stop (or
// a newer start) overtakes ends its own engine and fails.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle/app_handle.hpp"
#include "chain/chain_control.hpp"
#include "chain/chain_tunnel.hpp"
#include "core_supervisor/follow_ups.hpp"
#include "platform/result.hpp"
#include "profile/records.hpp"

class CoreSupervisor;

// One carrier of the connection as the engine sees it, and what a start gets.
using ChainHop = core_supervisor::CarrierHop;
using ChainLaunch = core_supervisor::ChainStart;

class Chain {
public:
    Chain();
    // Ends a running engine.
    ~Chain();
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;

    // Stops any running engine, checks what the new one would carry, prepares
    // its folder, runs it and waits until it answers (and, for the full tunnel,
    // until its device is up). Answers the mixed listener ("127.0.0.1:port") or
    // one error text. The engine's output goes to the supervisor's log.
    platform::Result<std::string> start(app::AppHandle& app, CoreSupervisor& log, const ChainLaunch& launch);
    // With `launch.beside_running` the running engine keeps running until
    // the new one carries, and is then kept aside until retire_previous().
    // Ends the running engine (and one kept aside); nothing when none runs.
    // A start under way gives up.
    void stop();
    // Ends the engine kept aside by the last start beside it, when it
    // listens on `listener`.
    void retire(const std::string& listener);
    // Called, on a thread of the engine's, when an engine a start left
    // running ends without a stop; the engine then counts as stopped. For
    // the full tunnel's engine, which the tunnel launcher runs, it is called
    // as the launcher tells of the engine's end.
    void on_unexpected_end(std::function<void(std::string reason)> ended);
    // The mixed listener while an engine runs.
    std::optional<std::string> listen_address() const;
    // A copy of the mixed listener of the engine that runs or ended by
    // itself, taken as it became ready (its own engines only, not the
    // tunnel launcher's); invalid when there is none. Given once.
    platform::UniqueFd take_listener_copy();
    // The hops the running engine dials through, as it was started with them;
    // nothing when none runs or it dials directly.
    std::optional<std::vector<ChainHop>> fronted_hops() const;
    // The control address and secret, or "the chain is not running".
    platform::Result<chain::ChainController> controller() const;

    // The full tunnel's permission (chain_tunnel.hpp): starts the tunnel
    // launcher through pkexec for `asked`'s engine and folder, and keeps it
    // for the rest of the run, replacing one that ended. Answers as
    // platform::start_elevated_helper does; a refusal changes nothing.
    platform::Result<void> allow_full_tunnel(const chain::TunnelPermission& asked);
    // Whether the permission given in this run still stands for that engine
    // and folder (its launcher lives).
    bool full_tunnel_allowed(const std::filesystem::path& engine, const std::filesystem::path& folder) const;

    // The nodes of the running engine's providers, best first, with a note on
    // those that cannot work here. `quic_ok`: every hop carries QUIC's datagrams.
    platform::Result<std::vector<ChainNode>> nodes(bool quic_ok) const;
    // A fresh delay measurement; none when the engine could not measure it.
    platform::Result<std::optional<std::uint32_t>> test_node(std::string_view source, std::string_view name) const;
    // Makes `name` the node of the "exit" group, for as long as the engine runs.
    platform::Result<void> select_node(std::string_view name) const;
    // The full tunnel's engine turns every connection away (REJECT in its
    // carry group) and keeps its device up, until it is started again. Fails
    // when no engine with the device runs, or it did not take the change.
    platform::Result<void> hold_traffic() const;
    // The held full tunnel's engine carries again through the hops it was
    // started with (its carry group back on them). Fails as hold_traffic does.
    platform::Result<void> carry_traffic() const;

    struct State;

private:
    platform::Result<void> switch_carry_group(bool carry) const;
    std::unique_ptr<State> state_;
};

namespace chain {
// Where the engine program is: CORBELLANE_MIHOMO_PATH, then "mihomo" in the
// resource folder, its binaries folder and the executable's folder.
platform::Result<std::filesystem::path> locate_engine(const app::Paths& paths);
// The engine the full tunnel's permission is for: the installed one, found
// as locate_engine finds it but never through the environment (the tunnel
// launcher runs only the engine installed with it).
platform::Result<std::filesystem::path> locate_installed_engine(const app::Paths& paths);
} // namespace chain
