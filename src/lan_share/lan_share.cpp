/*
 * Opens, replaces and closes the one share a LanDoor holds, and points it at the current upstream.
 * LanDoor::start builds a whole Share, from listener to accept loop, before putting it in share_,
 * so whoever takes mutex_ finds either no share or a complete one. The door and the accepted
 * clients meet in UpstreamSlot: point_at writes the address there, and a client's handler reads it
 * once, when serving begins. set_lan_share sits on top and turns the settings into a stop or a
 * start.
 */
#include "lan_share/lan_share.hpp"

#include <mutex>
#include <optional>

#include "http_bridge/proxy_listener.hpp"
#include "http_bridge/tunnel_relay.hpp"
#include "lan_share/lan_share_internal.hpp"
#include "socks5/socks5_dialer.hpp"

namespace {

struct UpstreamSlot {
    std::mutex mutex;
    std::optional<platform::SocketAddress> address;
};

http_bridge::AcceptLoop::Serve lan_clients(std::shared_ptr<UpstreamSlot> slot,
                                           std::shared_ptr<const lan_share::LanClientRules> rules) {
    // Both pointers are copied into the handler, so the slot and the rules stay alive for clients
    // still being served after their Share is gone.
    return [slot, rules](platform::TcpStream client, http_bridge::AdmissionTicket ticket) {
        std::optional<platform::SocketAddress> upstream;
        {
            // The address is copied out so that the mutex is free while the client is served;
            // otherwise a slow client would block point_at and the other clients.
            std::lock_guard lock(slot->mutex);
            upstream = slot->address;
        }
        // With the tunnel down the client is closed before a byte is read.
        if (upstream) lan_share::handle_lan_connection(std::move(client), std::move(ticket), *upstream, *rules);
        else ticket.admit(); // its place is given up before the client is closed
    };
}

std::string port_failure(std::uint16_t port, const std::string& error) {
    if (error == platform::kAddressInUse) return "port " + std::to_string(port) + " is already in use; pick another";
    return "cannot share on port " + std::to_string(port) + ": " + error;
}

} // namespace

struct LanDoor::Share {
    Share(platform::TcpListener l, std::uint16_t p, std::optional<lan_share::LanCredentials> c)
        : listener(std::move(l)), port(p), open(!c), credentials(std::move(c)) {}
    // Stops listening and waits until the listener is closed.
    ~Share() {
        if (clients) clients->stop();
    }
    LanShareStatus status() const {
        auto route = platform::route_source_address(platform::SocketAddress::v4(1, 1, 1, 1, 80));
        std::string ip = route.ok() && !route->v6 ? route->ip_text() : "127.0.0.1";
        return LanShareStatus{true, ip + ":" + std::to_string(port), open};
    }

    platform::TcpListener listener;
    std::uint16_t port;
    bool open;
    std::optional<lan_share::LanCredentials> credentials; // the sign-in it asks for
    std::shared_ptr<UpstreamSlot> upstream = std::make_shared<UpstreamSlot>();
    std::shared_ptr<socks5::Socks5Dialer> dialer;
    std::optional<http_bridge::AcceptLoop> clients;

    // Without an upstream the tunnel is down: clients that came before are
    // not dialled for either. Connections kept through another upstream go.
    void point_at(std::optional<platform::SocketAddress> address) {
        // Held across the dialer calls too, so a client cannot read the new address before the
        // dialer is released and rid of its old connections.
        std::lock_guard slot_lock(upstream->mutex);
        if (address) dialer->release_hold();
        else dialer->hold();
        // Setting the same upstream again keeps the ready connections; going to none and back
        // drops them, since each step changes the value.
        if (address != upstream->address) dialer->forget_kept();
        upstream->address = address;
    }
};

LanDoor::LanDoor() = default;
LanDoor::~LanDoor() { stop(); }

platform::Result<LanShareStatus> LanDoor::start(std::optional<platform::SocketAddress> upstream,
                                                const LanSettings& settings, const app::Timings& timings) {
    auto credentials = lan_share::lan_credentials(settings);
    if (!credentials) return std::move(credentials).take_error();

    if (settings.port != 0) {
        // The running share holds this very port: it closes first, so the
        // outcome below is what really listens.
        std::unique_ptr<Share> same_port;
        {
            // Only the pointer moves under the lock. The old Share is destroyed when same_port
            // leaves the outer block, with mutex_ already free and before the bind below.
            std::lock_guard lock(mutex_);
            if (share_ && share_->port == settings.port) same_port = std::move(share_);
        }
    }

    auto listener = platform::TcpListener::bind(platform::SocketAddress::v4(0, 0, 0, 0, settings.port));
    if (!listener) return platform::fail(port_failure(settings.port, listener.error()));
    auto local = listener->local_address();
    if (!local) return platform::fail(port_failure(settings.port, local.error()));
    if (auto r = listener->set_accepted_options(timings.proxy_keepalive_idle, timings.proxy_keepalive_interval, 6); !r)
        return platform::fail(port_failure(settings.port, r.error()));

    auto relay = http_bridge::TunnelRelay::start();
    if (!relay) return platform::fail(port_failure(settings.port, relay.error()));

    // The port comes from the bound socket, so with a setting of 0 the status names the one the
    // system chose.
    auto share = std::make_unique<Share>(std::move(listener).value(), local->port, *credentials);
    share->dialer = std::make_shared<socks5::Socks5Dialer>(
        timings.proxy_upstream_kept_greeted, socks5::OriginPoolBounds{}, timings.proxy_upstream_next_greeted);
    // Needs the dialer made just above, and comes before the accept loop so that the first client
    // already finds the upstream.
    share->point_at(upstream);
    std::function<void(const std::string&)> warn;
    {
        std::lock_guard lock(mutex_);
        warn = warn_;
    }
    http_bridge::UnadmittedBounds bounds;
    bounds.per_address = http_bridge::kUnadmittedPerAddress;
    bounds.quiet = timings.proxy_client_head_deadline;
    if (warn)
        bounds.crowded = [warn](const std::string& address) {
            warn("too many unfinished connections to the network share from " + address +
                 "; the ones waiting longest are being closed to make room");
        };
    // Each opening gets a new SignInGuard, so wrong sign-ins counted by an earlier share do not
    // slow clients of this one. The dialer is the same object point_at works on, so holding it
    // also reaches clients already accepted.
    auto rules = std::make_shared<const lan_share::LanClientRules>(
        lan_share::LanClientRules{*credentials, timings, std::make_shared<lan_share::SignInGuard>(timings, warn),
                                  std::move(relay).value(), share->dialer});
    // Clients can arrive from here on, so what they use is ready by now. If this fails, the new
    // share is destroyed with no loop to stop, and one running on another port stays in share_.
    auto clients =
        http_bridge::AcceptLoop::start(share->listener, lan_clients(share->upstream, rules), std::move(bounds));
    if (!clients) return platform::fail(port_failure(settings.port, clients.error()));
    share->clients.emplace(std::move(clients).value());
    // Taken before the share moves into share_, where another thread may replace or close it at
    // once.
    LanShareStatus status = share->status();
    // Outlives the inner block, so the replaced share stops after the lock is released and the new
    // one is listening.
    std::unique_ptr<Share> previous;
    {
        std::lock_guard lock(mutex_);
        previous = std::exchange(share_, std::move(share));
    }
    return status;
}

void LanDoor::set_warning_log(std::function<void(const std::string&)> warn) {
    std::lock_guard lock(mutex_);
    warn_ = std::move(warn);
}

void LanDoor::stop() {
    // Declared before the lock, so the lock is released first and the share destroyed after it;
    // waiting for the listener to close then holds up no other caller.
    std::unique_ptr<Share> share;
    std::lock_guard lock(mutex_);
    share = std::move(share_);
}

LanShareStatus LanDoor::status() const {
    std::lock_guard lock(mutex_);
    return share_ ? share_->status() : LanShareStatus{};
}

// A half-filled sign-in matches no share, since lan_credentials refuses it. Stored and wanted
// texts are both trimmed, so spaces around a name make no difference.
bool LanDoor::serves(const LanSettings& settings) const {
    const auto wanted = lan_share::lan_credentials(settings);
    if (!wanted) return false;
    std::lock_guard lock(mutex_);
    if (!share_ || (settings.port != 0 && share_->port != settings.port)) return false;
    const auto& asked = share_->credentials;
    if (asked.has_value() != wanted->has_value()) return false;
    return !asked || (asked->username == (*wanted)->username && asked->password == (*wanted)->password);
}

void LanDoor::set_upstream(std::optional<platform::SocketAddress> upstream) {
    std::lock_guard lock(mutex_);
    if (share_) share_->point_at(upstream);
}

std::string lan_share_opened_line(const LanShareStatus& status) {
    const std::string address = status.address.value_or("");
    if (status.open)
        return "network sharing open on " + address + " with no sign-in; anyone on this network can use it";
    return "network sharing open on " + address + ", sign-in required";
}

platform::Result<LanShareStatus> set_lan_share(LanDoor& door, const LanSettings& settings,
                                               const LanShareContext& context, const app::Timings& timings) {
    // Recorded before anything can fail, so the choice is kept even when there is no upstream yet
    // or the port cannot be opened.
    if (context.record_settings) context.record_settings(settings);
    if (!settings.enabled) {
        door.stop();
        if (context.log_info) context.log_info("network sharing stopped");
        return LanShareStatus{};
    }
    auto upstream = context.upstream ? context.upstream() : std::nullopt;
    if (!upstream)
        return platform::fail("connect first: there is nothing to share until the tunnel is carrying traffic");
    auto status = door.start(upstream, settings, timings);
    if (status && context.log_info) context.log_info(lan_share_opened_line(*status));
    return status;
}
