/*
 * Runs a loopback listener whose accepted connections go first to a gatherer of request heads,
 * then to a serving function that forwards through the SOCKS5 upstream. Starting builds these
 * stages in dependency order and returns the first error, so a bridge exists only once they all
 * run. The dialer is shared by the serving rules and the handle, which is how holding traffic
 * reaches clients already accepted. A stopped or moved-from handle has no state, and its methods
 * check for that.
 */
#include "http_bridge/http_bridge.hpp"

#include <optional>

#include "http_bridge/head_gatherer.hpp"
#include "http_bridge/http_serving.hpp"
#include "http_bridge/proxy_listener.hpp"
#include "http_bridge/tunnel_relay.hpp"
#include "socks5/socks5_dialer.hpp"

// Lives on the heap, so moving the HttpBridge leaves the listener where the accept loop was given
// it. Members are destroyed in reverse order of declaration, which is why `clients` has to stay
// last.
struct HttpBridge::Running {
    Running(platform::TcpListener l, platform::SocketAddress a) : listener(std::move(l)), address(a) {}
    platform::TcpListener listener;
    platform::SocketAddress address;
    std::shared_ptr<socks5::Socks5Dialer> dialer;
    std::shared_ptr<http_bridge::HeadGatherer> heads;
    std::optional<http_bridge::AcceptLoop> clients; // goes before the listener and the heads
};

namespace {

void handle_bridge_connection(platform::TcpStream client, http_bridge::AdmissionTicket ticket,
                              const platform::SocketAddress& upstream, const http_bridge::HttpProxyRules& rules,
                              const std::string& gathered, std::chrono::steady_clock::time_point deadline) {
    // As a local, it is destroyed before the `client` parameter, so its destructor runs while the
    // connection object still exists.
    const http_bridge::PlaceGivenUpFirst place(ticket);
    client.set_read_deadline(deadline);
    // The gathered bytes have already been taken off the socket and cannot be read from it again,
    // so the reader is given them.
    http_bridge::BufferedReader reader(client, gathered);
    http_bridge::serve_http_client(client, reader, upstream, rules, ticket);
}

// The rules are filled once and captured by value, so the returned function does not depend on the
// locals of start(). Its copies share ownership of the relay and the dialer.
http_bridge::HeadGatherer::Serve bridge_clients(platform::SocketAddress upstream, const app::Timings& timings,
                                                std::shared_ptr<http_bridge::TunnelRelay> relay,
                                                std::shared_ptr<socks5::Socks5Dialer> dialer) {
    http_bridge::HttpProxyRules rules;
    rules.relay = std::move(relay);
    rules.dialer = std::move(dialer);
    rules.connect_timeout = timings.proxy_upstream_connect_timeout;
    rules.blocked_page = true;
    rules.keepalive.idle = timings.proxy_keepalive_idle;
    rules.keepalive.interval = timings.proxy_keepalive_interval;
    return [upstream, rules](platform::TcpStream client, http_bridge::AdmissionTicket ticket, std::string gathered,
                             std::chrono::steady_clock::time_point deadline) {
        handle_bridge_connection(std::move(client), std::move(ticket), upstream, rules, gathered, deadline);
    };
}

} // namespace

platform::Result<HttpBridge> HttpBridge::start(const platform::SocketAddress& upstream, const app::Timings& timings,
                                               std::function<void(const std::string&)> warn) {
    auto listener = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
    if (!listener) return std::move(listener).take_error();
    if (auto r = listener->set_accepted_options(timings.proxy_keepalive_idle, timings.proxy_keepalive_interval, 6); !r)
        return std::move(r).take_error();
    // The bind asked for port 0, so the real port is known only by asking the bound listener.
    auto address = listener->local_address();
    if (!address) return std::move(address).take_error();
    auto relay = http_bridge::TunnelRelay::start();
    if (!relay) return std::move(relay).take_error();
    auto running = std::make_unique<Running>(std::move(listener).value(), *address);
    running->dialer = std::make_shared<socks5::Socks5Dialer>(
        timings.proxy_upstream_kept_greeted, socks5::OriginPoolBounds{}, timings.proxy_upstream_next_greeted);
    // Every client comes from this machine: the places are shared by all,
    // and a burst is said once, with no address to name.
    http_bridge::UnadmittedBounds bounds;
    bounds.quiet = timings.proxy_client_head_deadline;
    // Wrapped only when there is something to call: an empty std::function throws when invoked.
    if (warn)
        bounds.crowded = [warn = std::move(warn)](const std::string&) {
            warn(
                "too many unfinished connections to the local HTTP proxy; the ones waiting longest are being "
                "closed to make room");
        };
    // A head still coming waits with the others, on no thread of its own.
    bounds.listener = http_bridge::kGatheredBound;
    auto heads =
        http_bridge::HeadGatherer::start(bridge_clients(upstream, timings, std::move(relay).value(), running->dialer),
                                         timings.proxy_client_head_deadline);
    if (!heads) return std::move(heads).take_error();
    running->heads = *heads;
    auto clients = http_bridge::AcceptLoop::start(
        running->listener,
        [heads = *heads](platform::TcpStream client, http_bridge::AdmissionTicket ticket) {
            heads->gather(std::move(client), std::move(ticket));
        },
        std::move(bounds));
    if (!clients) return std::move(clients).take_error();
    running->clients.emplace(std::move(clients).value());
    return HttpBridge(std::move(running));
}

HttpBridge::HttpBridge(std::unique_ptr<Running> running) : running_(std::move(running)) {}
HttpBridge::HttpBridge(HttpBridge&&) noexcept = default;
HttpBridge& HttpBridge::operator=(HttpBridge&& other) noexcept {
    // Without this check, assigning a handle to itself would stop its own bridge.
    if (this != &other) {
        stop();
        running_ = std::move(other.running_);
    }
    return *this;
}
HttpBridge::~HttpBridge() { stop(); }

platform::SocketAddress HttpBridge::address() const { return running_ ? running_->address : platform::SocketAddress{}; }

void HttpBridge::hold_traffic() {
    if (running_) running_->dialer->hold();
}

void HttpBridge::carry_traffic() {
    if (running_) running_->dialer->release_hold();
}

void HttpBridge::stop() {
    if (!running_) return;
    // Accepting ends before the gatherer stops, so no new client is handed to a stopped gatherer.
    // The reset at the end makes a later call, the destructor's included, return at once.
    if (running_->clients) running_->clients->stop();
    if (running_->heads) running_->heads->stop();
    running_.reset();
}
