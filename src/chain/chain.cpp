#include "chain/chain.hpp"

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "chain/chain_config.hpp"
#include "chain/chain_internal.hpp"
#include "core_supervisor/core_supervisor.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"

namespace chain {
namespace {

constexpr std::string_view kStoppedWhileStarting = "the chain was stopped while it was starting";

// The first refusal that applies to this start, if any.
std::optional<std::string> refusal(const ChainLaunch& launch, const std::vector<ChainSource>& usable) {
    const auto& s = launch.settings;
    const bool hops = launch.hops && !launch.hops->empty();
    if (s.enabled && usable.empty() && platform::trim_white_space(s.manual).empty())
        return "add a subscription or a config before turning the chain on";
    if (s.enabled && !hops && s.throughTunnel) return "connect first, or turn off \"dial nodes through the tunnel\"";
    if (launch.full_tunnel && !hops) return "connect first: full tunnel has nothing to forward to";
    if (launch.full_tunnel && hops)
        for (const auto& hop : *launch.hops)
            for (const auto& name : hop_programs(hop))
                if (name.find(',') != std::string::npos || name.find('\n') != std::string::npos)
                    return "the full tunnel cannot let " + platform::lossy_utf8(name) +
                           " out around itself, because a rule cannot name a program whose file name holds a comma "
                           "or a line break: rename it";
    if (!s.enabled && !launch.full_tunnel &&
        (!hops || (launch.hops->size() == 1 && launch.hops->front().carrier == CarrierKind::velcor)))
        return "the chain has nothing to carry";
    return std::nullopt;
}

// Ends the engine and its readers. Called without the state's mutex.
void end_run(RunningChain& run) {
    if (run.permitted) run.permitted->stop_engine();
    if (run.child) (void)run.child->terminate();
    for (auto& t : run.readers)
        if (t.joinable()) t.join();
    if (run.watcher.joinable()) run.watcher.join();
    run.child.reset();
}

} // namespace

CarrierKind quic_limiting_carrier(const std::vector<ChainHop>& hops) {
    if (hops.empty()) std::abort(); // a chain has at least one hop
    for (const auto& h : hops)
        if (!h.udp) return h.carrier;
    return hops.back().carrier;
}

void log_engine_line(CoreSupervisor& log, std::string_view line, const std::string& stream) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::string_view text = platform::trim_white_space(line);
    if (text.empty()) return;
    const char* level = text.find("level=error") != std::string_view::npos     ? "error"
                        : text.find("level=warning") != std::string_view::npos ? "warn"
                                                                               : "info";
    // A stray byte costs the line its own character, never the engine its log.
    log.push_log(stream, level, platform::lossy_utf8(text));
}

void read_chain_output(CoreSupervisor& log, platform::UniqueFd pipe, platform::UniqueFd end_signal,
                       const std::string& stream) {
    platform::read_lines_until_end(pipe.get(), end_signal.get(), [&](std::string_view line) {
        log_engine_line(log, line, stream);
        return true;
    });
}

void engine_ended(Chain::State& state, std::uint64_t id, const std::function<std::string()>& how) {
    std::function<void(std::string)> tell;
    std::string reason;
    {
        std::lock_guard lock(state.mutex);
        reason = how();
        auto* run = state.live();
        if (!run || run->id != id) return;
        run->ended = true;
        tell = state.on_end;
    }
    if (tell) tell(std::move(reason));
}

void watch_engine(Chain::State& state, std::uint64_t id, platform::UniqueFd end_signal) {
    if (!end_signal.valid()) return; // the system gives nothing to wait on
    while (!platform::ended_within(end_signal.get(), std::chrono::hours(1))) {}
    engine_ended(state, id, [&]() -> std::string {
        const auto* run = state.live();
        const auto status = run && run->id == id && run->child ? run->child->try_wait() : std::nullopt;
        return status && status->success() ? "the chain engine exited"
               : status                    ? "the chain engine exited with " + status->text()
                                           : "the chain engine ended";
    });
}

namespace {

std::vector<std::filesystem::path> installed_engine_candidates(const app::Paths& paths) {
    std::vector<std::filesystem::path> candidates;
    const std::string name = platform::executable_name("mihomo");
    if (!paths.resource_dir.empty()) {
        candidates.push_back(paths.resource_dir / name);
        candidates.push_back(paths.resource_dir / "binaries" / name);
    }
    std::error_code ec;
    if (auto self = std::filesystem::read_symlink("/proc/self/exe", ec); !ec)
        candidates.push_back(self.parent_path() / name);
    return candidates;
}

platform::Result<std::filesystem::path> first_file(const std::vector<std::filesystem::path>& candidates) {
    std::error_code ec;
    for (const auto& c : candidates)
        if (std::filesystem::is_regular_file(c, ec)) return c;
    return platform::fail("the chain engine is missing from this installation");
}

} // namespace

platform::Result<std::filesystem::path> locate_engine(const app::Paths& paths) {
    std::vector<std::filesystem::path> candidates;
    if (const char* env = std::getenv("CORBELLANE_MIHOMO_PATH"); env && !platform::trim_white_space(env).empty())
        candidates.emplace_back(env);
    for (auto& c : installed_engine_candidates(paths)) candidates.push_back(std::move(c));
    return first_file(candidates);
}

platform::Result<std::filesystem::path> locate_installed_engine(const app::Paths& paths) {
    return first_file(installed_engine_candidates(paths));
}

} // namespace chain

Chain::Chain() : state_(std::make_unique<State>()) {}

Chain::~Chain() { stop(); }

void Chain::stop() {
    ++state_->turns;
    std::lock_guard run_lock(state_->run_mutex);
    std::optional<RunningChain> run;
    std::vector<RunningChain> retired;
    {
        std::lock_guard lock(state_->mutex);
        run = std::exchange(state_->running, std::nullopt);
        retired.swap(state_->retired);
    }
    if (run) chain::end_run(*run);
    for (auto& r : retired) chain::end_run(r);
}

void Chain::retire(const std::string& listener) {
    std::optional<RunningChain> retired;
    {
        std::lock_guard lock(state_->mutex);
        auto& aside = state_->retired;
        const auto it = std::find_if(aside.begin(), aside.end(),
                                     [&](const RunningChain& r) { return r.mixed.to_string() == listener; });
        if (it != aside.end()) {
            retired = std::move(*it);
            aside.erase(it);
        }
    }
    if (retired) chain::end_run(*retired);
}

namespace chain {
namespace {

// Starts the engine as this user's own process, with its output readers and
// the watcher that tells of its end.
platform::Result<void> spawn_engine(Chain::State& state, CoreSupervisor& log, const std::filesystem::path& engine,
                                    const PreparedFolder& folder, const ChainLaunch& launch, RunningChain& run) {
    platform::ProcessSpec command;
    command.program = engine;
    command.args = {"-f", folder.config.string(), "-d", folder.folder.string()};
    // The port kept for it is its own the moment it binds it.
    command.handover = launch.handover;
    auto child = platform::spawn(command);
    if (!child) return platform::fail("cannot start the chain: " + child.error());
    run.child = std::move(*child);
    run.readers.emplace_back(read_chain_output, std::ref(log), run.child->take_stdout(), run.child->end_signal(),
                             "chain");
    run.readers.emplace_back(read_chain_output, std::ref(log), run.child->take_stderr(), run.child->end_signal(),
                             "chain");
    {
        std::lock_guard lock(state.mutex);
        run.id = ++state.runs;
    }
    run.watcher = std::thread(watch_engine, std::ref(state), run.id, run.child->end_signal());
    return {};
}

// A copy of the ready engine's mixed listener, so its port can be kept
// once the engine ends (run.mixed_copy); the tunnel launcher's engine runs
// as another user and gives none.
void keep_mixed_copy(RunningChain& run, CoreSupervisor& log) {
    if (!run.child) return;
    if (auto copy = run.child->copy_listener(run.mixed.port)) run.mixed_copy = std::move(*copy);
    else
        log.push_log("supervisor", "debug",
                     "the port of the chain engine is not kept for the moment it ends: " + copy.error());
}

// The node the user picked lives in the engine only; a new engine starts
// from the group's first node, so the pick is made again.
void pick_node_again(CoreSupervisor& log, const ChainController& controller, const ChainLaunch& launch,
                     const RequestLimits& limits) {
    const auto& node = launch.settings.node;
    if (!launch.settings.enabled || !node || node->empty()) return;
    app::Json body = app::Json::object();
    body["name"] = *node;
    auto picked = chain_api_request(controller, "PUT", "/proxies/exit",
                                    body.dump(-1, ' ', false, app::Json::error_handler_t::replace), limits);
    if (!picked) log.push_log("supervisor", "warn", "the chain could not pick " + *node + " again: " + picked.error());
}

// Another program may have taken the port the engine must keep in the
// moment between the folder's check and the engine's own bind: that, not
// the engine's silence, is what the user must hear.
std::optional<std::string> required_port_taken(const ChainLaunch& launch, const platform::SocketAddress& mixed,
                                               const std::function<bool()>& overtaken) {
    if (!launch.port_required || overtaken()) return std::nullopt;
    // Still the program's, kept for the engine that did not take it.
    if (launch.handover && launch.handover->offers(mixed)) return std::nullopt;
    auto taken = platform::TcpListener::bind(mixed);
    if (taken) return std::nullopt;
    return required_port_held(mixed, taken.error());
}

// The engine may answer its control port a moment before its mixed
// listener is up; it has until the readiness deadline to hold it itself.
platform::Result<void> wait_own_listener(const platform::Child& engine, const platform::SocketAddress& mixed,
                                         const app::Timings& t, const std::function<bool()>& overtaken) {
    const auto deadline = std::chrono::steady_clock::now() + t.chain_ready_deadline;
    for (;;) {
        auto held = engine.copy_listener(mixed.port);
        if (held) return {};
        if (overtaken()) return platform::fail(std::string(kStoppedWhileStarting));
        if (std::chrono::steady_clock::now() >= deadline)
            return platform::fail("the chain engine is not listening on " + mixed.to_string() + ": " + held.error());
        std::this_thread::sleep_for(t.chain_poll);
    }
}

} // namespace
} // namespace chain

platform::Result<std::string> Chain::start(app::AppHandle& app, CoreSupervisor& log, const ChainLaunch& launch) {
    using namespace chain;
    const std::uint64_t turn = ++state_->turns;
    std::lock_guard run_lock(state_->run_mutex);
    {
        // The running engine stays only for a start beside it; the ones kept
        // aside by earlier starts keep their own handover.
        std::optional<RunningChain> older;
        {
            std::lock_guard lock(state_->mutex);
            if (!launch.beside_running || !state_->live()) older = std::exchange(state_->running, std::nullopt);
        }
        if (older) end_run(*older);
    }
    const auto overtaken = [state = state_.get(), turn] { return state->turns.load() != turn; };
    // A stop that came before this turn ended nothing, since nothing ran yet:
    // the start must not begin after it.
    if (launch.still_wanted && !launch.still_wanted()) return platform::fail(std::string(kStoppedWhileStarting));

    const auto usable = usable_sources(launch.settings.sources);
    if (auto refused = refusal(launch, usable)) return platform::fail(std::move(*refused));
    auto engine = locate_engine(app.paths());
    if (!engine) return std::move(engine).take_error();
    auto folder = prepare_chain_folder(app.paths().app_dir, launch, usable);
    if (!folder) return std::move(folder).take_error();

    RunningChain run;
    std::shared_ptr<TunnelLauncher> launcher;
    if (launch.full_tunnel)
        if (auto installed = locate_installed_engine(app.paths()))
            launcher = permitted_launcher(*state_, *installed, folder->folder);
    if (launcher) {
        // The full tunnel's permission was given in this run: the engine
        // runs through the tunnel launcher (chain_tunnel.cpp), as another
        // user, so no port of ours can be handed to it.
        if (launch.handover) launch.handover->let_go("the full tunnel's engine runs as another user");
        if (auto started = run_permitted_engine(std::move(launcher), *state_, log, run); !started)
            return std::move(started).take_error();
    } else if (auto started = spawn_engine(*state_, log, *engine, *folder, launch, run); !started) {
        return std::move(started).take_error();
    }
    run.secret = folder->secret;
    run.folder = folder->folder;
    run.mixed = platform::SocketAddress::loopback(folder->mixed_port);
    run.controller = platform::SocketAddress::loopback(folder->controller_port);
    run.through_tunnel = launch.settings.throughTunnel;
    run.full_tunnel = launch.full_tunnel && launch.hops && !launch.hops->empty();
    run.carry_target = folder->carry_target;
    if (launch.hops && !launch.hops->empty()) run.quic_hop_kind = quic_limiting_carrier(*launch.hops);
    run.hops = launch.hops;
    const auto& t = app.timings();
    // Every request to this engine gives up once a stop or a newer start
    // comes, since either ends the engine it asks.
    run.limits = RequestLimits::from(t, overtaken);

    const ChainController controller{run.controller, run.secret};
    auto ready = wait_chain_ready(controller, t, overtaken);
    if (ready && launch.full_tunnel) ready = wait_chain_tun(controller, t, overtaken);
    if (!ready && run.permitted && ready.error() == kTunNeedsPermission) {
        // The permission was there: what stopped the device is the engine's to say.
        const std::string words = run.words->last();
        ready = platform::fail(
            "the full-tunnel device did not come up, though the permission for the full tunnel "
            "was given: " +
            (words.empty() ? "the chain engine did not say why" : "the chain engine said " + words));
        log.push_log("supervisor", "error", ready.error());
    }
    // The engine answers on its control port even when its mixed port was
    // taken by another program between the pick and its own bind: that port
    // is not shown as the engine's.
    if (ready && run.child) ready = wait_own_listener(*run.child, run.mixed, t, overtaken);
    if (!ready) {
        end_run(run);
        if (auto taken = required_port_taken(launch, run.mixed, overtaken)) return platform::fail(std::move(*taken));
        return std::move(ready).take_error();
    }
    pick_node_again(log, controller, launch, run.limits);
    // A stop or a newer start came while this one waited: the engine is not
    // recorded, so it must not outlive this call.
    if (overtaken()) {
        end_run(run);
        return platform::fail(std::string(kStoppedWhileStarting));
    }
    const std::string address = run.mixed.to_string();
    keep_mixed_copy(run, log);
    {
        // Looked at under the lock the watcher takes: an engine that ends
        // after this is recorded, and its watcher tells of it.
        std::lock_guard lock(state_->mutex);
        if ((!run.child || !run.child->try_wait()) && !run.permitted_ended->load()) {
            // The engine it replaces keeps carrying until the caller has
            // moved everything off it (retire).
            if (auto replaced = std::exchange(state_->running, std::move(run)))
                state_->retired.push_back(std::move(*replaced));
            return address;
        }
    }
    end_run(run);
    return platform::fail("the chain engine ended as it started; its log above says why");
}

void Chain::on_unexpected_end(std::function<void(std::string reason)> ended) {
    std::lock_guard lock(state_->mutex);
    state_->on_end = std::move(ended);
}

std::optional<std::string> Chain::listen_address() const {
    std::lock_guard lock(state_->mutex);
    const auto* run = state_->live();
    if (!run) return std::nullopt;
    return run->mixed.to_string();
}

platform::UniqueFd Chain::take_listener_copy() {
    std::lock_guard lock(state_->mutex);
    return state_->running ? std::move(state_->running->mixed_copy) : platform::UniqueFd();
}

std::optional<std::vector<ChainHop>> Chain::fronted_hops() const {
    std::lock_guard lock(state_->mutex);
    const auto* run = state_->live();
    if (!run) return std::nullopt;
    return run->hops;
}

platform::Result<chain::ChainController> Chain::controller() const {
    std::lock_guard lock(state_->mutex);
    const auto* run = state_->live();
    if (!run) return platform::fail("the chain is not running");
    return chain::ChainController{run->controller, run->secret};
}
