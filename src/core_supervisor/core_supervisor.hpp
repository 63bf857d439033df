#pragma once
// The application-wide supervisor of the Velcor core: the status, the
// connection the user asked for, the running core and its threads (each
// gives up once the connection generation it belongs to moves on). It holds
// the program's log and the scan slot; connection_settings.hpp has the rest.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle/app_handle.hpp"
#include "core_log/core_log.hpp"
#include "core_supervisor/connection_settings.hpp"
#include "platform/result.hpp"
#include "scan_slot/scan_slot.hpp"

class CoreSupervisor;
namespace core_supervisor {
Inner& inner_of(CoreSupervisor& supervisor); // test access to the record
// The answer to a connect while a search for a way out runs: the search
// starts and stops Psiphon and Tor itself and would end the connection's.
inline constexpr std::string_view kConnectWhileSearching =
    "a search for a way out is still running; connect once it has finished";
// The answer to a connect while the kill switch holds traffic for a
// connection that is down.
inline constexpr std::string_view kHolding =
    "traffic is being held while the connection is down and it keeps trying to reconnect; disconnect to end the "
    "hold, then connect again";
}

class CoreSupervisor : public core_supervisor::ConnectionSettings {
public:
    CoreSupervisor();
    // Ends the emitter, the scan and whatever a connection still runs.
    ~CoreSupervisor();

    // What follows a connection, handed in once at start-up.
    void wire(core_supervisor::FollowUps follow_ups);
    core_log::CoreLog& log() const;
    void push_log(std::string_view stream, std::string_view level, std::string message);
    // Starts the log's emitter, which after each pass sends "core-status"
    // when the status changed. Once.
    void start_log_emitter(app::AppHandle& app);
    scan_slot::ScanSlot& scans();

    // ---- status
    CoreStatus status() const;
    // Unless connected: "scanning" with the message when searching, else "idle".
    void set_searching(bool searching, std::optional<std::string> message);
    bool is_stopped() const; // "idle" or "error"; else require_disconnected fails with `message`
    platform::Result<void> require_disconnected(const std::string& message) const;
    // The status's socksAddress while connected.
    std::optional<std::string> connected_socks_address() const;
    void clear_blocking(); // marks the status changed when the flag was set
    // The user put the system proxy back while the kill switch held traffic:
    // the status stops saying that traffic is held and says what holds now.
    void say_proxy_put_back();
    std::uint64_t generation() const;

    // ---- the one search for a way out
    // Claimed for its run: refused while a connection is active or another
    // search runs, and while held a connect is refused with
    // kConnectWhileSearching. None is claimed once the exit cancelled searches.
    enum class SearchClaim { claimed, connection_active, search_running, closing };
    SearchClaim claim_search();
    // The claimed search's way to end early; run at once after the exit.
    void set_search_cancel(std::function<void()> cancel);
    void release_search();
    // The program is leaving: the running search, if any, ends now (its
    // lanes, trial cores and carriers) and no later one starts. True when one ran.
    bool cancel_search();

    // ---- connection
    // A core process is held and has not exited (a failed wait counts as stopped, logged).
    bool core_running();
    // A connection was asked for and not yet stopped or given up (whatever
    // its status), or a core process still runs.
    bool connection_active();
    // Validates the profile, opens a new connection generation and starts the
    // core (start_core). Answers the status once the start is under way.
    // `asked` numbers the calls in the order the page made them (starts and
    // stops alike): a start asked for before a stop that has already begun
    // is refused, so nothing of it comes up after that stop has answered.
    platform::Result<CoreStatus> connect(app::AppHandle& app, CoreProfile profile,
                                         std::optional<std::uint64_t> asked = std::nullopt);
    // Moves Psiphon's exit to `region` (two capital letters, or empty for the
    // best available) by restarting the chain (set_psiphon_region).
    platform::Result<CoreStatus> change_exit_region(app::AppHandle& app, const std::string& region);
    // stop_all, then the status (stop_core). A stop asked for before the
    // connect of the active connection (its thread ran late) leaves it be.
    // A stop also ends a search for a way out that runs.
    platform::Result<CoreStatus> disconnect(std::optional<std::uint64_t> asked = std::nullopt);
    // Stops everything a connection started; safe to call any number of times.
    platform::Result<void> stop_all(std::optional<std::uint64_t> asked = std::nullopt);
    // One line of core output (without its line end), from the core's output
    // readers: logged, then applied to the status and the follow-ups.
    void handle_core_line(std::string_view stream, std::string_view line);

private:
    friend core_supervisor::Inner& core_supervisor::inner_of(CoreSupervisor& supervisor);
};
