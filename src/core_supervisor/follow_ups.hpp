#pragma once
// What follows a connection once the tunnel is up, and what a stop undoes:
// the system proxy, the chain engine, the LAN share and the carriers. Their
// modules sit above the supervisor, so the supervisor reaches them through
// these small interfaces; the command layer wires the real ones in at start-up
// and tests hand in fakes. A service that was never wired does nothing.
#include <optional>
#include <string>

namespace core_supervisor {

// Where the system proxy points while the program has set it. via_chain: the
// address is the chain engine's mixed listener, used as the system proxy
// directly; otherwise it is the tunnel's SOCKS5 listener, fronted by a local
// HTTP bridge.
struct ProxyTarget {
    bool via_chain = false;
    std::string address;  // "IP:port"
    bool operator==(const ProxyTarget&) const = default;
};

class SystemProxyService {
public:
    virtual ~SystemProxyService() = default;
    // Points the system proxy at `target` (starting the HTTP bridge unless via
    // the chain), saving the user's settings first. A target equal to the one
    // recorded changes nothing. Logs its own outcome in the supervisor's log.
    virtual void apply(const ProxyTarget& target) = 0;
    // When a target is recorded, puts the user's settings back, stops the
    // bridge and forgets the target; logs its outcome. Clears the status's
    // blocking flag first (CoreSupervisor::clear_blocking).
    virtual void restore() = 0;
    // Whether a target is recorded (the system proxy points at the program).
    virtual bool has_target() = 0;
};

}  // namespace core_supervisor
