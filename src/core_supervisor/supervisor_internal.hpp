#pragma once
// The supervisor's record and the pieces its .cpp files share. Not part of
// the module's contract; tests reach in through inner_of.
//
// Lock order: chained_start, then traffic, then landing, then connection, then status, then any one of
// core, services and hops, then the log's (inside push_log), then threads
// and wake. A lock is only ever taken while holding those before it: a
// chained start runs whole under its own; the connection's is held while the
// follow-ups are asked whether the proxy is held, while the system proxy is
// applied (which clears the status's blocking flag), while a registration
// thread starts and while the generation moves on; the status's while a
// start that a stop overtook ends its processes (its carriers log). core,
// services and hops are never held together, and the follow-ups' own locks
// come after the connection's and the status's. The scan slot's lock is its
// own; the search hold's is taken alone or under the connection's, and
// nothing is locked under it. A stop never takes traffic (it would wait on an
// engine start) and takes landing alone, after moving the generation on.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <vector>

#include "app_handle/app_handle.hpp"
#include "core_log/core_log.hpp"
#include "core_supervisor/core_supervisor.hpp"
#include "core_supervisor/follow_ups.hpp"
#include "core_supervisor/supervisor_records.hpp"
#include "platform/detached_threads.hpp"
#include "platform/process.hpp"
#include "profile/profile.hpp"
#include "profile/records.hpp"
#include "scan_slot/scan_slot.hpp"

namespace core_supervisor {

inline constexpr std::uint32_t kMaxAttempts = 8;
inline constexpr int kSlowChecksInARow = 3;

// The connection the user asked for.
struct ActiveConnection {
    CoreProfile profile;
    std::uint64_t generation = 0;
    std::uint32_t failures = 0;
};

// One run of the core as its output readers know it.
struct CoreRun {
    std::uint64_t generation = 0;
    std::uint32_t pid = 0;
};

// The output pipes of one core run, as its readers get through them. The
// exit monitor judges the run's end only once both readers have reached the
// end of their pipe, so the last lines a core wrote before it exited (its ECH
// failure, say) have been acted on first.
class RunOutput {
public:
    explicit RunOutput(int readers) : open_(readers) {}
    // A reader has read its pipe to its end.
    void reader_done() {
        {
            std::lock_guard lock(mutex_);
            --open_;
        }
        done_.notify_all();
    }
    // True once every reader is done, false when `limit` passed first (a
    // process the core started may still hold a pipe open).
    bool wait_read(std::chrono::milliseconds limit) {
        std::unique_lock lock(mutex_);
        return done_.wait_for(lock, limit, [&] { return open_ <= 0; });
    }

private:
    std::mutex mutex_;
    std::condition_variable done_;
    int open_ = 0; // readers still reading (guarded by mutex_)
};

// The connect deadline of a core run that has not yet been ready: the
// moment, and the seconds its failure names.
struct ReadyBy {
    std::chrono::steady_clock::time_point until;
    std::uint64_t secs = 0;
};

// The hops a chained start brought up, first to last, and the exit country
// Psiphon reported, when it did.
struct StartedHops {
    std::vector<CarrierHop> list;
    std::optional<std::string> exit_region;
};

// Why the supervisor restarts a connection by itself (a faster gateway,
// another exit country), for that connection's generation.
struct RestartReason {
    std::uint64_t generation = 0;
    std::string text;
};

struct Inner : std::enable_shared_from_this<Inner> {
    mutable std::mutex status_mutex;
    CoreStatus status;
    // The reason of the restart under way (under the status lock): every
    // status of that restart says it until the restart connects or fails,
    // so the page sees it, not only the first status, which the next one
    // replaces before the emitter's pass.
    std::optional<RestartReason> restart_reason;
    // The pid of the core hop of a chain that announced its listener (under
    // the status lock): a hop does not make the status "connected".
    std::optional<std::uint32_t> core_hop_ready;
    std::atomic<bool> status_dirty{false};
    // The state the page was last told (the log's emitter alone uses it).
    std::string emitted_state = "idle";

    mutable std::mutex connection_mutex;
    std::optional<ActiveConnection> connection;
    // The search for a way out that holds the supervisor instead of a
    // connection (claimed under the connection's lock).
    SearchHold search;
    // The latest `asked` number of a stop that has begun: starts asked for
    // before it are refused.
    std::uint64_t stop_asked = 0;
    // The `asked` number of the connect that opened the active connection: a
    // stop asked for before it (and run after it) is not for this connection.
    std::uint64_t connect_asked = 0;

    mutable std::mutex hops_mutex;
    std::optional<std::vector<CarrierHop>> hops;
    // Copies of the listeners of the chained connection's carriers (under
    // hops_mutex): a carrier that ends leaves its port the program's until
    // traffic is held and the processes that dial it have ended, so nothing
    // reaches a process that binds it first. Let go with those processes.
    std::vector<platform::UniqueFd> carrier_ports;

    core_log::CoreLog program_log;

    std::mutex core_mutex;
    std::unique_ptr<platform::Child> core_child;
    // The direct core's SOCKS port, kept from the moment it is ready until
    // just before the next core starts (or the connection ends).
    KeptPort core_port;
    // The chain engine's port, kept from the moment its engine ends or is
    // stopped by a hold until just before the next engine starts.
    KeptPort engine_port;

    scan_slot::ScanSlot scans;

    std::atomic<std::uint64_t> generation{0};

    mutable std::mutex services_mutex;
    FollowUps services;

    // The application handle of the latest connect (threads of a connection
    // reach the folders and timings through it), and its timings.
    std::atomic<app::AppHandle*> app{nullptr};

    // Wakes the waits of connection threads when the generation moves on or
    // the supervisor ends.
    std::mutex wake_mutex;
    std::condition_variable wake;
    bool ending = false;
    // The number of the newest health check (guarded by wake_mutex); an
    // older one ends once it sees it moved.
    std::uint64_t health_check = 0;

    // Threads of connections still running (readers, monitors, retries).
    platform::DetachedThreads threads;

    // Called right after a start stored its process (tests use it to stop in
    // between); empty in the program.
    std::function<void()> on_core_stored;

    // ---- log and status (supervisor_status.cpp)
    void push_log(std::string_view stream, std::string_view level, std::string message) {
        program_log.push(stream, level, std::move(message));
    }
    // Under the status lock: a restart's reason goes on its statuses while it
    // is under way at its first attempt, and is dropped once it connects, fails
    // or the generation moves on.
    void keep_restart_reason();
    // After each pass of the log's emitter: "core-status" when the status changed.
    void emit_status_if_changed(app::AppHandle& app);

    // ---- status
    // A new state (connected, or no longer) reaches the page at once; other
    // changes (a latency, a message) ride the emitter's next pass.
    void mark_dirty(bool state_moved = false) {
        status_dirty.store(true);
        if (state_moved) program_log.hurry();
        else program_log.nudge();
    }
    // Locks the status and applies `change` to it; the status is then marked
    // changed for the emitter, unless `change` answers false (nothing moved).
    // True when it was marked.
    template <class F>
    bool change_status(F&& change) {
        std::lock_guard lock(status_mutex);
        const std::string before = status.state;
        bool changed = true;
        if constexpr (std::is_void_v<std::invoke_result_t<F&, CoreStatus&>>) change(status);
        else changed = change(status);
        if (changed) keep_restart_reason();
        if (changed) mark_dirty(status.state != before);
        return changed;
    }
    // change_status for connection generation `g` only: once the generation
    // has moved on (a stop or a newer connection owns the status), nothing
    // changes and the answer is false. The check is made under the lock.
    template <class F>
    bool change_current_status(std::uint64_t g, F&& change) {
        return change_status([&](CoreStatus& s) {
            if (generation.load() != g) return false;
            change(s);
            return true;
        });
    }
    FollowUps services_copy() const {
        std::lock_guard lock(services_mutex);
        return services;
    }

    // ---- generation and waits
    std::uint64_t advance_generation();
    // Sleeps `period` unless the generation moves on from `g` first; true
    // when it still is `g` afterwards.
    bool wait_same_generation(std::uint64_t g, std::chrono::milliseconds period);
    // Waits `total` in steps of `step`, giving up as soon as the generation
    // moves on; true when it is still `g` at the end.
    bool wait_same_generation_for(std::uint64_t g, std::chrono::milliseconds total, std::chrono::milliseconds step);
    bool ending_now() {
        std::lock_guard lock(wake_mutex);
        return ending;
    }
    // Starts a connection thread that the supervisor's end waits for; it
    // holds the record itself. Throws std::system_error when no thread
    // could be had (nothing is then left for the end to wait for).
    template <class F>
    void start_thread(F&& body) {
        threads.start([self = shared_from_this(), body = std::forward<F>(body)]() mutable { body(); });
    }

    // ---- connect and core start (supervisor_connect.cpp)
    platform::Result<void> start_core_attempt(app::AppHandle& app, const CoreProfile& profile, std::uint32_t attempt,
                                              std::uint64_t g, bool watch);
    // Reports the end of the core that runs now, the moment it ends and its
    // `output` has been read (for at most core_output_after_exit), or one
    // that is not ready by `ready_by`, to handle_core_failure.
    void watch_core_exit(app::AppHandle& app, std::uint64_t g, std::optional<ReadyBy> ready_by = std::nullopt,
                         std::shared_ptr<RunOutput> output = nullptr);
    void run_health_check(app::AppHandle& app, std::uint64_t g, std::uint64_t check);
    void seek_faster_gateway(app::AppHandle& app, std::uint64_t g);
    // What an earlier connection left held (a share, the desktop's proxy on
    // the held bridge) is made to fit connection `g`'s profile before its
    // start: a share it does not ask for closes, one on another port or
    // behind another sign-in opens anew with its settings (still held until
    // the tunnel carries), and without a system proxy of its own the user's
    // settings come back. Nothing once `g` has moved on.
    void fit_leftovers_to(std::uint64_t g, const CoreProfile& profile);
    // Run by fit_leftovers_to just before it takes the landing lock, so a
    // test can hold a landing there while a stop and the next connect come.
    std::function<void()> before_fitting_leftovers_for_testing;

    // ---- core output (supervisor_lines.cpp)
    // `run`: the run whose reader handed the line in; a line of a run that is
    // no longer the current one is only logged. Without a run the line counts
    // as the current run's.
    void handle_core_line(std::string_view stream, std::string_view line, std::optional<CoreRun> run = std::nullopt);
    // A direct connection's core of `run` announced its listener: what
    // follows it is pointed at it under its generation, before the status
    // says "connected". A chain the user asked for that does not start ends
    // the connection with the reason (the answer is then false).
    bool connected_follow_ups(const std::string& announced, const std::optional<CoreRun>& run);
    // Why the listener the current run `run` announced cannot be used (it
    // answers no SOCKS5 greeting); nothing when it can, or `run` is not current.
    std::optional<std::string> check_announced_listener(const std::string& announced, const CoreRun& run);
    // Takes the copy of the listener a ready direct core announced (core_port).
    void keep_core_port(const std::string& announced, const CoreRun& run);
    void release_core_port();
    // The child behind `port` has ended: the port answers as the hold does
    // (said in the log when it cannot). `whose` names it for the log.
    void answer_on_kept_port(KeptPort& port, std::string_view whose);
    // Offers `port` (when something is kept there) to `handover`, which the
    // next child is started with, so that it takes the port at the moment
    // it binds it. `whose` names the port's last owner for the log.
    void offer_kept_port(platform::PortHandover& handover, KeptPort& port, std::string_view whose);
    // Ends the core run `run`, when it is still the current one, as failed
    // for `reason`: a direct connection goes on to handle_core_failure.
    void fail_core_run(const CoreRun& run, std::string reason);
    std::optional<CarrierHop> tunnel_socks_from_status();
    std::optional<CarrierHop> tunnel_socks_address();
    bool can_create_network_device(bool wanted);

    // ---- where traffic goes (supervisor_traffic.cpp)
    // One decision at a time about what the chain engine, the LAN share and
    // the system proxy carry.
    std::mutex traffic_mutex;
    // Held while a decision lands what it does (the share opened, the proxy
    // set) under the generation it has just checked; a stop passes through it
    // once it has moved the generation on, so nothing of an older generation
    // lands after the stop.
    std::mutex landing_mutex;
    // How the running engine holds the network device (under traffic_mutex).
    EngineDevice engine_device;
    // The listener of the last engine the share and the proxy were pointed
    // at, and for which connection generation (under traffic_mutex).
    struct ShownEngine {
        std::uint64_t generation = 0;
        std::string address;
    } engine_shown;
    // How a running engine is taken: kept when it fronts the same route
    // (`if_needed`), started afresh for new settings (`again`), or started
    // afresh for hops that were started again (`hops_restarted`). Under
    // `if_needed` and `hops_restarted` an engine held with its network
    // device on the same route carries again instead, so the device stays
    // up; it starts afresh only when that fails.
    enum class EngineStart { if_needed, again, hops_restarted };
    // The one step that decides, for connection generation `g`, where the
    // engine, the share and the proxy send traffic: through `route` (first to
    // last). The engine fronts them when the chain or the full tunnel is on,
    // or they are not the core alone; `how` says whether it is started again.
    // Every side effect is taken only while `g` holds, checked again after
    // the engine's start. A system proxy that could not be set is said in
    // the status message. Fails with stopped_while_starting() when `g` moved
    // on, else with the engine's text (and everything then holds).
    platform::Result<TrafficNow> point_traffic_at(std::uint64_t g, const std::vector<CarrierHop>& route,
                                                  EngineStart how);
    // point_traffic_at's start of the engine for `route`: beside the one
    // `running` (whose address then goes to `replaced`) unless either holds
    // the network device. A failure beside it leaves that one carrying;
    // any other holds the share and the proxy.
    platform::Result<std::string> start_engine_for(std::uint64_t g, const CoreProfile& profile,
                                                   const std::vector<CarrierHop>& route, bool device,
                                                   const std::optional<std::string>& running, const FollowUps& s,
                                                   std::optional<std::string>& replaced);
    // Ends the engine at `old` once the handover period is over (or the
    // connection moved on, whose stop ends it anyway).
    void retire_after_handover(std::uint64_t g, const std::shared_ptr<ChainEngineService>& chain,
                               const std::string& old);
    // The tunnel of generation `g` stopped carrying: the desktop's proxy and
    // the share hold (they answer with the blocked page or turn clients away
    // and dial nothing), and the engine, which would dial the dead listener,
    // stops, or with the network device up turns everything away. Nothing
    // when `g` has moved on. `held`, when given, runs the moment the proxy
    // and the share hold, before the engine stops: what the status says
    // moves there, so it never waits for a busy engine to end.
    void hold_traffic(std::uint64_t g, const std::function<void()>& held = nullptr);
    // A stop's passage once the generation moved on: whatever an older
    // decision was landing has landed, and the stop undoes it.
    void pass_landing() { std::lock_guard lock(landing_mutex); }

    // ---- secondary identity (supervisor_secondary.cpp)
    SecondDevice second_device;
    // Starts the wired service's registration on a connection thread, once.
    void ensure_secondary_identity(app::AppHandle& app, const std::shared_ptr<SecondaryIdentityService>& service,
                                   const CoreProfile& profile);

    // ---- failure and retry (supervisor_failure.cpp)
    void handle_core_failure(app::AppHandle& app, std::uint64_t g, std::string reason);
    // The core of generation `g` has ended: traffic holds, and its kept port
    // answers as the hold does, before anything judges what the end means.
    // `held` as for hold_traffic.
    void hold_at_core_end(std::uint64_t g, const std::function<void()>& held = nullptr);
    // The kill switch holds traffic after the core failed: status "error"
    // with blocking set, and one more start after the hold's pause.
    void hold_after_failure(app::AppHandle& app, std::uint64_t g, const std::string& reason,
                            const CoreProfile& profile);
    // Retry number n of the connection after the core failed, once its pause is over.
    void retry_after_failure(app::AppHandle& app, std::uint64_t g, const std::string& reason,
                             const CoreProfile& profile, std::uint32_t n);
    void finish_failed_connection(std::uint64_t g, const CoreProfile& profile, const std::string& reason);
    // The chain engine of connection `g` ended by itself (`reason`: how):
    // the connection failed, as when its core or a hop ends.
    void handle_engine_ended(std::uint64_t g, std::string reason);
    // Ends connection `g` at once with `reason` in the status: its processes
    // end, and with the kill switch holding the proxy its traffic is held
    // (blocking, said in the text), else the proxy goes back.
    void give_up_connection(std::uint64_t g, const std::string& reason);
    // Status "error" with `why` for generation `g`, saying that traffic is
    // held when `blocking`; false once it moved on.
    bool show_given_up(std::uint64_t g, const std::string& why, bool blocking);
    // The words of the hold while they are shown (under the status lock):
    // the lastError it wrote, what that names as failed, and whether a
    // retry is still to come.
    struct HeldWords {
        std::string shown;
        std::string why;
        bool retrying = false;
    };
    std::optional<HeldWords> held_words;
    // The user put the system proxy back while traffic was held: the hold's
    // texts, if still shown, give way to what is true now.
    void say_proxy_put_back();

    // ---- chained connections (supervisor_chained.cpp)
    // Above zero while the exit-country change restarts the carriers.
    std::atomic<int> carriers_restarting{0};
    // One chained start at a time: an exit change asked for while a connect
    // still starts its chain waits for that start, so the two never stop
    // each other's carriers.
    std::mutex chained_start_mutex;
    // Counts the chained starts that got as far as their watchdog; only the
    // newest watchdog acts.
    std::atomic<std::uint64_t> hop_watch{0};
    platform::Result<CoreStatus> start_chained_connection(app::AppHandle& app, const CoreProfile& profile,
                                                          std::uint64_t g);
    // The hops of the profile's chain started in turn, each dialling out
    // through the one before it.
    platform::Result<StartedHops> start_carrier_hops(app::AppHandle& app, const CoreProfile& profile, std::uint64_t g,
                                                     const FollowUps& s);
    // Once the chain carries traffic: the chain engine in front of its last
    // hop, the LAN share and the system proxy pointed at what fronts it (the
    // answer); a stop that overtook the start undoes them and is the answer.
    platform::Result<std::string> front_carrier_hops(const CoreProfile& profile, std::uint64_t g,
                                                     const std::vector<CarrierHop>& list);
    platform::Result<CarrierHop> start_core_hop(app::AppHandle& app, const CoreProfile& profile,
                                                const std::optional<std::string>& upstream, std::uint64_t g);
    // The core hop as a hop once it announced its listener.
    std::optional<CarrierHop> ready_core_hop();
    std::optional<CarrierKind> find_stopped_hop(const CarrierChain& chain);
    // The end signals of the chain's processes, first to last; nothing when
    // one of them gives none (the watchdog then polls).
    std::optional<std::vector<platform::UniqueFd>> hop_end_signals(const CarrierChain& chain);
    // Takes the copy of a carrier hop's listener into carrier_ports.
    void keep_carrier_port(const FollowUps& s, const CarrierHop& hop);
    void release_carrier_ports();
    void watch_carrier_hops(app::AppHandle& app, std::uint64_t g, std::uint64_t watch);
    // `stopped`: the display name of the part that stopped.
    void handle_hop_stopped(std::uint64_t g, std::string stopped);
    // Ends a chained connection whose start (or, with `restart`, whose
    // restart by the exit change) failed: status "error" with the reason.
    void finish_failed_chained_start(std::uint64_t g, const std::string& reason, bool restart);
    platform::Result<CoreStatus> change_exit_region(app::AppHandle& app, const std::string& region);

    // Whether the held core process still runs; a failed wait counts as
    // stopped and is logged with the system's reason. Takes core_mutex.
    bool core_process_running();

    // ---- stop (supervisor_stop.cpp)
    platform::Result<void> stop_all(std::optional<std::uint64_t> asked = std::nullopt);
    void stop_connection_processes();
    // Clears blocking, then has the system proxy put the user's settings back;
    // the sentence logged when that failed.
    std::optional<std::string> restore_system_proxy();
    // Clears the status's blocking flag, marking the status changed when it was set.
    void clear_blocking();
    bool proxy_target_held();
};

// The executable a run starts and the version it reported.
struct CheckedCore {
    std::filesystem::path path;
    std::string version;
};
platform::Result<CheckedCore> locate_checked_core(app::AppHandle& app, const CoreProfile& profile);

// ---- pure pieces, shared by the files above and their tests

using core_log::unix_time_ms;

std::string transport_id(const CoreProfile& profile);
std::string transport_display_name(std::string_view transport_id);
// The one-line summary of a core start (no secret, only whether it is set).
std::string start_summary(const CoreProfile& profile, std::uint32_t attempt);
// "Velcor did not connect in {}s".
std::string not_connected_in(std::uint64_t secs);
// "The Velcor core exited" or "The Velcor core exited with {}".
std::string exit_message(const platform::ExitStatus& status);

// An IPv4 address and port, or an IPv6 address in brackets and port.
bool is_socket_address(std::string_view text);
// The IP part of a socket address (without brackets).
std::optional<std::string> socket_address_ip(std::string_view text);
// "error", "warn", "debug", "trace" or "info" from the level markers of a core line.
std::string_view core_line_level(std::string_view line);
// The endpoint a core line names, from the gateway phrases.
std::optional<std::string> parse_gateway_line(std::string_view line);
// The round-trip time after "rtt ", in milliseconds.
std::optional<double> parse_latency(std::string_view line);

// The core's hop as a status describes it, whatever its state; nothing when
// its socksAddress is no address.
std::optional<CarrierHop> velcor_hop_of(const CoreStatus& status);

// The port of "IP:port", or `fallback` when it does not read as one.
std::uint16_t socket_address_port(std::string_view text, std::uint16_t fallback);

// An ECH failure no retry can mend.
bool is_ech_failure(std::string_view text);
// Seconds before retry number n (n >= 1): 3, 6, 12, 24, 48, then 60.
std::uint32_t backoff_secs(std::uint32_t n);
// The profile retry number n starts with: odd retries of "masque" use the
// other transport; "custom-first" falls back to automatic discovery.
CoreProfile retry_profile(const CoreProfile& profile, std::uint32_t n);

// How the status message of a system proxy that could not be set begins.
inline constexpr std::string_view kProxyNotSet = "The system proxy could not be set";

// The answer of a start that a stop overtook.
std::string stopped_while_starting();

// The log line of a chain that did not start, naming what holds traffic
// meanwhile; nothing when nothing was pointed at it yet.
std::optional<std::string> chain_failure_hold_line(bool proxy_holds, bool share_holds);
// The status message of a system proxy that could not be set, naming the
// listener applications can be pointed at and the kind of proxy it is.
std::string proxy_not_set_message(const std::string& error, const std::string& listener, bool via_engine);

// What the chain engine is started with for `profile`, fronting `hops`.
ChainStart chain_start_for(const CoreProfile& profile, std::optional<std::vector<CarrierHop>> hops, bool full_tunnel);

// Test access to the record behind a supervisor.
Inner& inner_of(CoreSupervisor& supervisor);

} // namespace core_supervisor
