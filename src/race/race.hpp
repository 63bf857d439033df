#pragma once
// The race of ways out: every lane starts at once (or after its stagger), the
// first that carries real traffic wins, and the winner is remembered for this
// network. race_carriers is the body of the command of that name.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle/app_handle.hpp"
#include "core_supervisor/core_supervisor.hpp"
#include "platform/network_adapters.hpp"
#include "platform/result.hpp"
#include "platform/socket.hpp"
#include "profile/profile.hpp"
#include "race/lanes.hpp"

namespace race {

// One lane's report, in the order the reports arrived.
struct LaneReport {
    CarrierKind carrier = CarrierKind::velcor;
    std::optional<std::string> transport; // the lane's variant
    bool carried = false;
    std::optional<std::string> detail; // carried: the gateway named; failed: why
    std::uint64_t seconds = 0;         // since the lane's worker began
    bool operator==(const LaneReport&) const = default;
};

// The winner as the profile values the page lays over its profile.
struct WinningRoute {
    CarrierKind carrier = CarrierKind::velcor;
    std::optional<std::string> masqueTransport;
    std::optional<std::string> protocol;
    std::optional<bool> fragmentClientHello;
    std::optional<std::string> ech;
    std::optional<std::string> endpointMode;
    std::optional<std::string> peer;
    std::uint64_t seconds = 0; // since the race began
    bool operator==(const WinningRoute&) const = default;
};

struct RaceResult {
    std::optional<WinningRoute> winner;
    std::vector<LaneReport> lanes;
};

// The compact JSON answer: {"winner": ... or null, "lanes": [...]}.
app::Json write_race_result(const RaceResult& result);

// A carrier other than the core that a lane can start: Psiphon or Tor.
class WayOut {
public:
    virtual ~WayOut() = default;
    // Starts it with the lane's profile and no upstream; answers its SOCKS5
    // listener ("127.0.0.1:port") once it carries, or one error text. A stop()
    // from another thread makes a start under way give up.
    virtual platform::Result<std::string> start(const CoreProfile& lane_profile) = 0;
    // Ends it; nothing when it is not running.
    virtual void stop() = 0;
};

// Whether real traffic gets through the SOCKS5 listener; asked to stop when
// `should_stop` says so.
using HandshakeProbe = std::function<platform::Result<void>(const platform::SocketAddress& socks,
                                                            const std::function<bool()>& should_stop)>;

// What a race reaches besides the core: the other carriers (none: not
// installed), the probe, the adapters that name the network, and the clock
// of the route memory (whole seconds since 1970).
struct RaceServices {
    std::shared_ptr<WayOut> psiphon;
    std::shared_ptr<WayOut> tor;
    HandshakeProbe probe;
    const platform::NetworkAdapters* adapters = &platform::system_network_adapters();
    std::function<std::uint64_t()> now;                         // none: the system clock
    std::function<platform::Result<std::uint16_t>()> free_port; // none: a loopback port the system picks
};

// Everything one race runs with (built by race_carriers).
struct RaceInput {
    std::optional<std::size_t> preferred;
    app::AppHandle& app;
    std::vector<Lane> lanes;
    CoreProfile profile;
    std::optional<std::string> network_key;
    std::optional<std::filesystem::path> memory_path;
    CoreSupervisor& supervisor;
    bool matched = false;
    RaceServices services;
};

// Runs the race to its decision, records it in the route memory, stops
// Psiphon and Tor, and answers as soon as that is done. Every trial core is
// ended and reaped, and no start of a way out is under way, before it
// returns; the lanes still running give up at once, and a collector thread
// logs their reports after the answer. Never fails: a lane's failure is its
// report. A stop (CoreSupervisor::stop_all) and the program's exit
// (CoreSupervisor::cancel_search) end it early, with no winner and nothing
// remembered.
RaceResult race_ways_out(RaceInput input);

// The carriers a race can run: velcor, then psiphon and tor when given.
std::vector<CarrierKind> carriers_available(const RaceServices& services);

inline constexpr std::string_view kDisconnectBeforeSearching = "disconnect before searching for a way out";
inline constexpr std::string_view kClosing = "the program is closing";
inline constexpr std::string_view kSearchAlreadyRunning =
    "a search for a way out is already running; wait for it to finish";

// The body of race_carriers: checks the profile and that no connection is
// active and no other race runs, builds the lanes, recalls this network,
// and runs the race.
platform::Result<RaceResult> race_carriers(app::AppHandle& app, CoreSupervisor& supervisor, const CoreProfile& profile,
                                           const RaceServices& services);

// "ech" for a line that says ECH is required (TLS alert 121), "fragment" for
// an unrecognised server name; case ignored.
std::optional<Remedy> classify_tls_failure(std::string_view line);

} // namespace race
