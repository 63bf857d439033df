#pragma once
// What follows a connection once the tunnel is up, and what a stop undoes:
// the system proxy, the chain engine, the LAN share and the carriers. Their
// modules sit above the supervisor, so the supervisor reaches them through
// these small interfaces; the command layer wires the real ones in at start-up
// and tests hand in fakes. A service that was never wired does nothing.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle/app_handle.hpp"
#include "platform/port_handover.hpp"
#include "platform/result.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"
#include "profile/profile.hpp"
#include "profile/records.hpp"

namespace core_supervisor {

// The SOCKS port a profile listens on when its address names none, and the
// chain engine's port without a connection.
inline constexpr std::uint16_t kDefaultSocksPort = 1819;

// One hop of a carrier chain: its local SOCKS5 listener, whether it carries
// UDP, which carrier it is, the remote gateway it uses, when known, and the
// programs whose own traffic must leave outside a full tunnel.
struct CarrierHop {
    std::string socks; // "IP:port" or "[IPv6]:port"
    bool udp = false;
    CarrierKind carrier = CarrierKind::velcor;
    std::optional<std::string> gateway; // IP without a port
    // The file names of the programs that carry its traffic out, as they run
    // (empty when not known).
    std::vector<std::string> programs = {};
    bool operator==(const CarrierHop&) const = default;
};

// Where the system proxy points while the program has set it. via_chain: the
// address is the chain engine's mixed listener, used as the system proxy
// directly; otherwise it is the tunnel's SOCKS5 listener, fronted by a local
// HTTP bridge.
struct ProxyTarget {
    bool via_chain = false;
    std::string address; // "IP:port"
    bool operator==(const ProxyTarget&) const = default;
};

class SystemProxyService {
public:
    virtual ~SystemProxyService() = default;
    // Points the system proxy at `target` (starting the HTTP bridge unless via
    // the chain), saving the user's settings first. A target equal to the one
    // recorded changes nothing (a held bridge carries again). Logs its own
    // outcome in the supervisor's log; a set that failed answers its reason,
    // and the settings are as they were.
    virtual platform::Result<void> apply(const ProxyTarget& target) = 0;
    // When a target is recorded, puts the user's settings back, stops the
    // bridge and forgets the target; logs its outcome. Clears the status's
    // blocking flag first (CoreSupervisor::clear_blocking). A restore that
    // failed keeps the target for the next try and answers the sentence it
    // logged.
    virtual platform::Result<void> restore() = 0;
    // Whether a target is recorded (the system proxy points at the program).
    virtual bool has_target() = 0;
    // The tunnel behind the target stopped carrying traffic: until apply()
    // is called for a tunnel that is up, the desktop's proxy points at a
    // bridge of the program that dials nothing and answers every request
    // with the blocked page (a target via the chain is moved to such a
    // bridge, since the engine behind it stops).
    virtual void hold_traffic() {}
};

// What the chain engine is started with.
struct ChainStart {
    std::vector<std::string> dns;                // the connection's dns list
    std::optional<std::vector<CarrierHop>> hops; // the hops it fronts
    ChainSettings settings;
    std::uint16_t socks_port = kDefaultSocksPort;
    bool bypass_iran_sites = false;
    bool full_tunnel = false; // a network device may be created
    // Asked once the start has its turn, before anything runs: false when
    // the connection that asked for it has moved on (a stop came first).
    std::function<bool()> still_wanted;
    // Make before break: an engine that runs now keeps running (and
    // carrying) while the new one starts beside it on a port of its own;
    // once the new one carries it is the running engine, and the old one
    // ends at retire_previous(). A new one that fails leaves the old one
    // running.
    bool beside_running = false;
    // The preferred port (socks_port) is the one this connection's engine
    // has shown: when another process holds it, the start fails and says
    // so rather than moving to a port of the system's choosing.
    bool port_required = false;
    // Ports the program keeps for the new engine, which it takes at the
    // moment it binds their address (platform/port_handover.hpp); none when
    // nothing is kept.
    std::shared_ptr<platform::PortHandover> handover;
};

class ChainEngineService {
public:
    virtual ~ChainEngineService() = default;
    // Stops a running engine, starts a new one and answers its mixed
    // listener address, or one error text.
    virtual platform::Result<std::string> start(const ChainStart& start) = 0;
    // Ends the running engine; nothing when none runs.
    virtual void stop() = 0;
    // Ends the engine listening on `listener` that a start beside it
    // replaced (ChainStart::beside_running), once nothing is pointed at it
    // any more; nothing when no such engine waits.
    virtual void retire(const std::string& listener) { (void)listener; }
    // The tunnel behind a running engine with a network device stopped
    // carrying: the engine keeps its device up and turns every connection
    // away until it is started again. False when it cannot (the caller then
    // stops it).
    virtual bool hold_traffic() { return false; }
    // The held engine carries traffic again through the hops it was started
    // with, its network device up all along. False when it cannot (the
    // caller then starts it again).
    virtual bool carry_traffic() { return false; }
    // The running engine's mixed listener address; nullopt when none runs.
    virtual std::optional<std::string> listen_address() = 0;
    // A copy of the listening socket of the engine that runs or has just
    // ended by itself, taken as it became ready, for the caller to keep its
    // port; invalid when there is none. Given once.
    virtual platform::UniqueFd take_listener_copy() { return {}; }
    // The hops the running engine was started to dial through; nullopt when
    // none runs, it dials directly, or the engine cannot tell.
    virtual std::optional<std::vector<CarrierHop>> fronted_hops() { return std::nullopt; }
    // Has `ended` called, with a sentence saying how, whenever an engine this
    // service started ends without being stopped; it then counts as stopped.
    // Set by the supervisor as it is wired; `ended` must not wait on the engine.
    virtual void on_unexpected_end(std::function<void(std::string reason)> ended) { (void)ended; }
};

class LanShareService {
public:
    virtual ~LanShareService() = default;
    // Binds the settings' port on all interfaces and shares `upstream`;
    // answers the share's status or one error text.
    virtual platform::Result<LanShareStatus> start(const std::string& upstream, const LanSettings& settings) = 0;
    virtual void stop() = 0;
    virtual bool running() = 0;
    // Makes a running share fit `settings` (what a new connection asks
    // for): it closes when they do not enable it, and opens anew with them,
    // its clients turned away until set_upstream(), when it listens on
    // another port or behind another sign-in. Answers the sentence that says
    // what it did (an error when it could not open and is closed); nothing
    // when nothing changed.
    virtual std::optional<platform::Result<std::string>> fit(const LanSettings& settings) {
        (void)settings;
        return std::nullopt;
    }
    // Relays the running share's connections to `upstream` from now on.
    virtual void set_upstream(const std::string& upstream) = 0;
    // The tunnel stopped carrying traffic: until set_upstream(), the share
    // dials nothing and turns its clients away.
    virtual void hold_traffic() {}
};

// A carrier that can run in front of or behind the core (Psiphon, Tor).
class CarrierService {
public:
    virtual ~CarrierService() = default;
    // Stops a running one, starts it with the profile's settings for it,
    // dialling out through `upstream` ("IP:port") when given, and blocks
    // until it carries traffic. Answers its listener ("127.0.0.1:port") or
    // one error text.
    virtual platform::Result<std::string> start(const CoreProfile& profile,
                                                const std::optional<std::string>& upstream) = 0;
    virtual void stop() = 0;
    // Its hop while it carries traffic; nullopt otherwise.
    virtual std::optional<CarrierHop> socks_address() = 0;
    // Its process is held and has not exited.
    virtual bool is_running() = 0;
    // A descriptor that turns readable the moment its process ends; invalid
    // when none runs or the carrier cannot give one (it is then polled).
    virtual platform::UniqueFd end_signal() { return {}; }
    // A copy of its SOCKS listener while it carries: its port stays taken
    // while the copy is open, even once the process ended.
    virtual platform::Result<platform::UniqueFd> copy_listener() { return platform::fail("no copy of its listener"); }
    // The exit country it reports using, when it reports one.
    virtual std::optional<std::string> exit_region() = 0;
};

// Round-trip time through the tunnel's SOCKS5 listener in milliseconds, or
// nullopt when any step fails.
class TunnelProbe {
public:
    virtual ~TunnelProbe() = default;
    virtual std::optional<double> latency_ms(const std::string& socks) = 0;
};

// The second device MASQUE in MASQUE needs. The supervisor asks for it on the
// first "connected" of a connection until one registration has started in
// this run of the program, and runs it on a connection thread of its own.
class SecondaryIdentityService {
public:
    virtual ~SecondaryIdentityService() = default;
    // Waits at most the period given; true once the supervisor is ending.
    using Wait = std::function<bool(std::chrono::milliseconds)>;
    // Whether there is a device to register: an application directory
    // without the second device's file.
    virtual bool missing(const app::Paths& paths) = 0;
    // One registration run for `profile`; logs its outcome as "supervisor"
    // entries.
    virtual void run(app::AppHandle& app, CoreProfile profile, const Wait& wait, const platform::LogLine& log) = 0;
};

// Whether this copy of the program may create a network device (the full
// tunnel needs it to run elevated).
class ElevationCheck {
public:
    virtual ~ElevationCheck() = default;
    virtual bool elevated() = 0;
};

// Every follow-up, handed to the supervisor in one record (wire); each optional.
struct FollowUps {
    std::shared_ptr<SystemProxyService> system_proxy = nullptr;
    std::shared_ptr<ChainEngineService> chain = nullptr;
    std::shared_ptr<LanShareService> lan_share = nullptr;
    std::shared_ptr<CarrierService> psiphon = nullptr;
    std::shared_ptr<CarrierService> tor = nullptr;
    std::shared_ptr<TunnelProbe> probe = nullptr; // the health check's round-trip probe
    std::shared_ptr<ElevationCheck> elevation = nullptr;
    std::shared_ptr<SecondaryIdentityService> secondary = nullptr;
};

} // namespace core_supervisor
