#pragma once
// What the engine state holds while an engine runs, shared by the start and
// stop and by the node operations.
#include <atomic>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "chain/chain.hpp"
#include "chain/chain_tunnel.hpp"
#include "platform/process.hpp"

namespace chain {
// The last error the engine wrote, for a start that fails to say why.
class EngineWords {
public:
    void hear(std::string_view line);
    std::string last() const;

private:
    mutable std::mutex mutex_;
    std::string last_;
};
} // namespace chain

struct RunningChain {
    std::unique_ptr<platform::Child> child;
    // Instead of `child`: the full tunnel's engine, run by the tunnel launcher,
    // and whether the launcher has told of its end (set under the state's mutex).
    std::shared_ptr<chain::TunnelLauncher> permitted;
    std::shared_ptr<std::atomic<bool>> permitted_ended = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<chain::EngineWords> words = std::make_shared<chain::EngineWords>();
    std::vector<std::thread> readers; // the two output readers, joined after the engine ends
    // Waits for the engine's end and tells of one that no stop asked for.
    std::thread watcher;
    // Stands for this run in the watcher (one engine at a time is recorded).
    std::uint64_t id = 0;
    // The engine ended by itself: it no longer counts as running.
    bool ended = false;
    std::string secret;
    std::filesystem::path folder;
    platform::SocketAddress mixed;
    platform::SocketAddress controller;
    bool through_tunnel = true;
    bool full_tunnel = false; // its rules end in the carry group
    // The carry group's member that carries (its other is REJECT).
    std::optional<std::string> carry_target;
    std::optional<CarrierKind> quic_hop_kind;
    std::optional<std::vector<ChainHop>> hops; // what it fronts, as it was started
    // Its requests' bounds; they give up once a stop or a newer start comes.
    chain::RequestLimits limits;
    // A copy of its mixed listener, taken once it was ready, until the
    // supervisor takes it to keep the port when the engine ends.
    platform::UniqueFd mixed_copy;
};

struct Chain::State {
    // Held for the whole of each start and stop, so two never interleave.
    std::mutex run_mutex;
    // Guards `running`; held only to copy values in or out.
    mutable std::mutex mutex;
    std::optional<RunningChain> running;
    // The engines starts beside them replaced, each until its retire() or a stop.
    std::vector<RunningChain> retired;
    // The recorded run, unless its engine ended by itself.
    RunningChain* live() { return running && !running->ended ? &*running : nullptr; }
    const RunningChain* live() const { return running && !running->ended ? &*running : nullptr; }
    // Told (under no lock of the state) when a recorded engine ends by itself.
    std::function<void(std::string reason)> on_end;
    std::uint64_t runs = 0; // the last run's id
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
// its text names; blank lines are dropped, and bytes that are not UTF-8 are
// logged as U+FFFD, so the engine's output is read on whatever it holds.
void log_engine_line(CoreSupervisor& log, std::string_view line, const std::string& stream);

// The launcher that may run the full tunnel's engine at `engine` in `folder`:
// the one whose permission was given in this run, while it lives and serves
// them; else none.
std::shared_ptr<TunnelLauncher> permitted_launcher(const Chain::State& state, const std::filesystem::path& engine,
                                                   const std::filesystem::path& folder);
// Runs the engine through `launcher`, its output into the log under "chain"
// and its errors into `run.words`, and records the launcher in `run`, whose
// end stops the engine. An end the launcher tells of is handled as
// watch_engine handles the engine's own.
platform::Result<void> run_permitted_engine(std::shared_ptr<TunnelLauncher> launcher, Chain::State& state,
                                            CoreSupervisor& log, RunningChain& run);

// The body of one output reader: every non-blank line into the log under
// `stream`, at the level its text names, each at most platform::kLongestLine
// long, until the pipe ends or, once the engine ended (`end_signal`), it
// holds nothing more: a process the engine left behind holding the pipe
// keeps no reader waiting.
void read_chain_output(CoreSupervisor& log, platform::UniqueFd pipe, platform::UniqueFd end_signal,
                       const std::string& stream);

// The body of a run's watcher: waits for the engine of run `id` to end and,
// when that run is still recorded (no stop or newer start took it), marks it
// ended and tells the state's on_end why.
void watch_engine(Chain::State& state, std::uint64_t id, platform::UniqueFd end_signal);
// An engine of run `id` ended by itself: when that run is still recorded, it
// is marked ended and the state's on_end is told the sentence `how` makes
// (called under the state's mutex, whether or not the run is recorded).
void engine_ended(Chain::State& state, std::uint64_t id, const std::function<std::string()>& how);

} // namespace chain
