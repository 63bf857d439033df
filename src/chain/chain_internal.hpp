#pragma once
// What the engine state holds while an engine runs, shared by the start and
// stop and by the node operations.
#include <atomic>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "chain/chain.hpp"
#include "chain/chain_tunnel.hpp"
#include "platform/process.hpp"

struct RunningChain {
    std::unique_ptr<platform::Child> child;
    // Instead of `child`: the full tunnel's engine, run by the tunnel launcher.
    std::shared_ptr<chain::TunnelLauncher> permitted;
    std::vector<std::thread> readers; // the two output readers, joined after the engine ends
    std::string secret;
    std::filesystem::path folder;
    platform::SocketAddress mixed;
    platform::SocketAddress controller;
    bool through_tunnel = true;
    bool full_tunnel = false; // its rules end in the carry group
    std::optional<CarrierKind> quic_hop_kind;
    std::optional<std::vector<ChainHop>> hops; // what it fronts, as it was started
    // Its requests' bounds; they give up once a stop or a newer start comes.
    chain::RequestLimits limits;
};

struct Chain::State {
    // Held for the whole of each start and stop, so two never interleave.
    std::mutex run_mutex;
    // Guards `running`; held only to copy values in or out.
    mutable std::mutex mutex;
    std::optional<RunningChain> running;
    // Moves at every stop and every start; a start that sees it move gives up.
    std::atomic<std::uint64_t> turns{0};
    // Guards `launcher`: the full tunnel's permission given in this run.
    mutable std::mutex launcher_mutex;
    std::shared_ptr<chain::TunnelLauncher> launcher;
};

namespace chain {

// The kind of the first hop that cannot carry QUIC's datagrams, else the last's.
CarrierKind quic_limiting_carrier(const std::vector<ChainHop>& hops);

// One line of the engine's output into the log under `stream`, at the level
// its text names; blank lines are dropped. False for a line that is not
// UTF-8, after which the engine's output is no longer read.
bool log_engine_line(CoreSupervisor& log, std::string_view line, const std::string& stream);

// The launcher that may run the full tunnel's engine at `engine` in `folder`:
// the one whose permission was given in this run, while it lives and serves
// them; else none.
std::shared_ptr<TunnelLauncher> permitted_launcher(const Chain::State& state, const std::filesystem::path& engine,
                                                   const std::filesystem::path& folder);
// Runs the engine through `launcher`, its output into the log under "chain",
// and records the launcher in `run`, whose end stops the engine.
platform::Result<void> run_permitted_engine(std::shared_ptr<TunnelLauncher> launcher, CoreSupervisor& log,
                                            RunningChain& run);

// The body of one output reader: every non-blank line into the log under
// `stream`, at the level its text names.
void read_chain_output(CoreSupervisor& log, platform::UniqueFd pipe, const std::string& stream);

} // namespace chain
