#pragma once
// The application-wide supervisor of the Velcor core: the status shown to the
// user, the connection the user asked for, the running core and its threads,
// and the program's log. Every subsystem logs through push_log. Each part of
// the record has its own lock; threads of a connection carry the connection
// generation they belong to and give up once it moves on.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle/app_handle.hpp"
#include "core_supervisor/follow_ups.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "profile/profile.hpp"
#include "profile/records.hpp"

class CoreSupervisor;
namespace core_supervisor {
struct Inner;
Inner& inner_of(CoreSupervisor& supervisor);
// The answer to a connect while a search for a way out runs: the search
// starts and stops Psiphon and Tor itself and would end the connection's.
inline constexpr std::string_view kConnectWhileSearching =
    "a search for a way out is still running; connect once it has finished";
}

class CoreSupervisor {
public:
    CoreSupervisor();
    // Ends the emitter and whatever a connection still runs.
    ~CoreSupervisor();
    CoreSupervisor(const CoreSupervisor&) = delete;
    CoreSupervisor& operator=(const CoreSupervisor&) = delete;

    // ---- log
    // The log as a value that keeps the supervisor's record alive, for
    // threads that may outlive the caller that started them.
    using LogSink = std::function<void(std::string_view stream, std::string_view level, std::string message)>;
    LogSink log_sink() const;
    // Adds one entry to the history (last 1000) and to the list the emitter
    // sends next (at most 1000 waiting); callable from any thread.
    void push_log(std::string_view stream, std::string_view level, std::string message);
    // The history, oldest first.
    std::vector<LogEntry> logs() const;
    // Rotates core.log when it is over 2 MiB and starts the thread that sends
    // "core-logs" and "core-status" every log_emitter_period. Once.
    void start_log_emitter(app::AppHandle& app);

    // ---- status
    CoreStatus status() const;
    // Unless connected: "scanning" with the message when searching, else "idle".
    void set_searching(bool searching, std::optional<std::string> message);
    // Success in "idle" and "error"; otherwise `message` as the error.
    platform::Result<void> require_disconnected(const std::string& message) const;
    bool is_stopped() const;
    // The status's socksAddress while connected.
    std::optional<std::string> connected_socks_address() const;
    // A core process is held and has not exited. A process whose wait fails
    // counts as stopped, and the log says why.
    bool core_running();
    // The one search for a way out claims the supervisor for its run: refused
    // while a connection is active or another search runs, and while held a
    // connect is refused with kConnectWhileSearching.
    // Once the program's exit has cancelled searches, none is claimed again.
    enum class SearchClaim { claimed, connection_active, search_running, closing };
    SearchClaim claim_search();
    // The claimed search's way to end early; run at once when the exit
    // already asked for that.
    void set_search_cancel(std::function<void()> cancel);
    void release_search();
    // The program is leaving: the running search, if any, ends now (its
    // lanes, trial cores and carriers) and no later one starts. True when one ran.
    bool cancel_search();
    // A connection was asked for and not yet stopped or given up (whatever
    // its status), or a core process still runs.
    bool connection_active();
    // The active connection's dns list and SOCKS port (1819 without one).
    std::vector<std::string> active_dns() const;
    std::uint16_t socks_port() const;
    // Clears the status's blocking flag (marking the status changed when it was set).
    void clear_blocking();
    std::uint64_t generation() const;

    // ---- what follows a connection; wired at start-up, each optional
    void set_system_proxy(std::shared_ptr<core_supervisor::SystemProxyService> service);
    void set_chain_engine(std::shared_ptr<core_supervisor::ChainEngineService> service);
    void set_lan_share(std::shared_ptr<core_supervisor::LanShareService> service);
    void set_carriers(std::shared_ptr<core_supervisor::CarrierService> psiphon,
                      std::shared_ptr<core_supervisor::CarrierService> tor);
    void set_tunnel_probe(std::shared_ptr<core_supervisor::TunnelProbe> probe);
    void set_elevation_check(std::shared_ptr<core_supervisor::ElevationCheck> check);
    void set_secondary_identity(std::shared_ptr<core_supervisor::SecondaryIdentityService> service);
    std::shared_ptr<core_supervisor::SystemProxyService> system_proxy_service() const;
    // The chain engine's listener, when an engine is wired and listening.
    std::optional<std::string> chain_listen_address() const;
    // The user switched the system proxy while a connection is active: its
    // reconnects follow the choice. True when that connection wants the chain.
    bool follow_system_proxy_choice(bool enabled);
    // New LAN share settings replace those of the active connection, if any.
    void record_lan_settings(const LanSettings& settings);
    std::shared_ptr<core_supervisor::ChainEngineService> chain_engine() const;
    std::shared_ptr<core_supervisor::LanShareService> lan_share() const;
    // The full tunnel switched, or new chain settings, stored on the active
    // connection; its settings as they now stand, nullopt without one.
    std::optional<core_supervisor::ChainChoice> record_full_tunnel(bool enabled);
    std::optional<core_supervisor::ChainChoice> record_chain_settings(const ChainSettings& settings);
    // Whether a connection is wanted and uses the system proxy; the second
    // form runs `fn` while the active-connection lock is held when it does.
    bool connection_uses_system_proxy();
    bool with_system_proxy_connection(const std::function<void()>& fn);
    // This copy may create a network device (the wired check, else the
    // platform's); logs nothing.
    bool runs_elevated();

    // ---- connection
    // Validates the profile, opens a new connection generation and starts the
    // core (the body of start_core). Answers the status once the start is
    // under way, or one error text.
    // `asked` numbers the calls in the order the page made them (starts and
    // stops alike): a start asked for before a stop that has already begun
    // is refused, so nothing of it comes up after that stop has answered.
    platform::Result<CoreStatus> connect(app::AppHandle& app, CoreProfile profile,
                                         std::optional<std::uint64_t> asked = std::nullopt);
    // Moves Psiphon's exit to `region` (two capital letters, or empty for
    // the best available) by restarting the chain (set_psiphon_region).
    platform::Result<CoreStatus> change_exit_region(app::AppHandle& app, const std::string& region);
    // stop_all, then the status (the body of stop_core).
    platform::Result<CoreStatus> disconnect(std::optional<std::uint64_t> asked = std::nullopt);
    // Stops everything a connection started; safe to call any number of times.
    platform::Result<void> stop_all(std::optional<std::uint64_t> asked = std::nullopt);
    // One line of core output (without its line end): logged, then applied to
    // the status and the follow-ups. Called by the core's output readers.
    void handle_core_line(std::string_view stream, std::string_view line);
    // The tunnel's exit as a hop while connected.
    std::optional<core_supervisor::CarrierHop> tunnel_socks_address();
    // The hops the chain engine fronts: a chained connection's list, else the
    // tunnel's exit alone; nullopt when there is neither.
    std::optional<std::vector<core_supervisor::CarrierHop>> chain_hops();
    // The full tunnel may be used: wanted, and this copy runs elevated (else
    // a warning is logged).
    bool can_create_network_device(bool wanted);

    // ---- endpoint scan process, one at a time
    // Claimed before its process starts, so a second scan is refused (with
    // "a scan is already running") without starting one, and a cancel that
    // comes while the process starts still ends it. Answers the scan's id.
    platform::Result<std::uint64_t> claim_scan();
    // Gives up a claim whose process never started.
    void release_scan(std::uint64_t scan);
    // Holds the claimed scan's process; when the scan was cancelled meanwhile
    // the process is ended and the answer is "the scan was cancelled".
    platform::Result<void> register_scan_child(std::uint64_t scan, std::unique_ptr<platform::Child> child);
    // nullopt when the scan is no longer held (cancelled); true once its
    // process ended (it is taken out and the claim released).
    std::optional<bool> reap_scan_child(std::uint64_t scan);
    // Ends a running endpoint scan; true when one was running or starting.
    bool cancel_scan();

private:
    friend core_supervisor::Inner& core_supervisor::inner_of(CoreSupervisor& supervisor);
    std::shared_ptr<core_supervisor::Inner> inner_;
};
