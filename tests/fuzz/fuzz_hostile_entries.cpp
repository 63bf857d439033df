// The fuzz entries of what strangers send: a LAN host before it signed in,
// the bridge's clients and the origins behind them, subscription content,
// the trace endpoint, and the outside programs' replies and output lines.
#include <algorithm>
#include <string_view>
#include <vector>

#include "chain/chain_internal.hpp"
#include "chain/chain_nodes.hpp"
#include "core_supervisor/core_supervisor.hpp"
#include "core_supervisor/supervisor_internal.hpp"
#include "fuzz_doubles.hpp"
#include "fuzz_entries.hpp"
#include "http_bridge/http_serving.hpp"
#include "http_bridge/proxy_listener.hpp"
#include "lan_share/lan_share_internal.hpp"
#include "latency/latency.hpp"
#include "psiphon/psiphon_internal.hpp"
#include "socks5/socks5_dialer.hpp"
#include "tor/tor_internal.hpp"

using fuzz::require;

namespace {

std::string_view text_of(const std::uint8_t* data, std::size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

// Short limits: each run ends at the end of its input, never at a timeout.
app::Timings quick_timings() {
    app::Timings t;
    t.proxy_client_head_deadline = std::chrono::milliseconds(5000);
    t.proxy_upstream_connect_timeout = std::chrono::milliseconds(5000);
    t.lan_sign_in_delay_step = std::chrono::milliseconds(0);
    t.lan_sign_in_delay_cap = std::chrono::milliseconds(0);
    t.exit_trace_limit = std::chrono::milliseconds(5000);
    return t;
}

// The listeners' dialer, as they have one: answers whose framing tells
// their end go through the origin pool's reading of it.
std::shared_ptr<socks5::Socks5Dialer> pool_dialer() {
    static const auto dialer = std::make_shared<socks5::Socks5Dialer>(
        std::chrono::milliseconds(500), socks5::OriginPoolBounds{8, 32, std::chrono::milliseconds(200)});
    return dialer;
}

} // namespace

void fuzz_lan_share(const std::uint8_t* data, std::size_t size) {
    auto [client_bytes, answer] = fuzz::split_input(text_of(data, size));
    static const app::Timings timings = quick_timings();
    static lan_share::LanClientRules rules = [] {
        lan_share::LanClientRules r;
        r.credentials = lan_share::LanCredentials{"user", "pass"};
        r.timings = timings;
        r.guard = std::make_shared<lan_share::SignInGuard>(timings, nullptr);
        r.dialer = pool_dialer();
        return r;
    }();
    auto& tunnel = fuzz::tunnel_double();
    tunnel.set_answer(answer);
    auto [share_end, client] = fuzz::stream_pair();
    fuzz::send_and_end(client, client_bytes);
    lan_share::handle_lan_connection(std::move(share_end), http_bridge::AdmissionTicket(), tunnel.address(), rules);
    fuzz::drain(client);
}

void fuzz_http_proxy(const std::uint8_t* data, std::size_t size) {
    auto [client_bytes, answer] = fuzz::split_input(text_of(data, size));
    static const app::Timings timings = quick_timings();
    static const http_bridge::HttpProxyRules rules = [] {
        http_bridge::HttpProxyRules r;
        r.connect_timeout = timings.proxy_upstream_connect_timeout;
        r.dialer = pool_dialer();
        return r;
    }();
    auto& tunnel = fuzz::tunnel_double();
    tunnel.set_answer(answer);
    auto [bridge_end, client] = fuzz::stream_pair();
    fuzz::send_and_end(client, client_bytes);
    {
        platform::TcpStream served = std::move(bridge_end);
        served.set_read_deadline(std::chrono::steady_clock::now() + timings.proxy_client_head_deadline);
        http_bridge::AdmissionTicket ticket;
        // The first byte is taken off and handed in, as the LAN share does:
        // a reader started with nothing copies zero bytes from a null
        // pointer, which stops every run at once until that is mended.
        char first = 0;
        auto got = served.read_some(std::span<char>(&first, 1));
        if (!got || *got == 0) return;
        http_bridge::BufferedReader reader(served, std::string_view(&first, 1));
        http_bridge::serve_http_client(served, reader, tunnel.address(), rules, ticket);
    }
    fuzz::drain(client);
}

void fuzz_subscription(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = text_of(data, size);
    std::set<std::string> reality;
    chain::add_reality_names(text, reality);
    app::Json reply = app::Json::parse(text.begin(), text.end(), nullptr, false);
    if (reply.is_discarded()) return;
    for (bool quic_fine : {false, true}) {
        auto nodes = chain::list_nodes(reply, reality, quic_fine, CarrierKind::tor);
        for (const auto& node : nodes) require(!node.delay || *node.delay > 0, "a node listed with a delay of zero");
    }
}

void fuzz_exit_trace(const std::uint8_t* data, std::size_t size) {
    static const app::Timings timings = quick_timings();
    auto& tunnel = fuzz::tunnel_double();
    tunnel.set_answer(text_of(data, size));
    auto info = latency::exit_trace(tunnel.address(), false, timings);
    if (info) require(!info->ip.empty(), "a trace read with no address");
    else require(!info.error().empty(), "a refusal names its reason");
}

void fuzz_tor_control(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = text_of(data, size);
    (void)tor::bootstrap_progress(text);
    (void)tor::bootstrap_summary(text);
    auto [ours, tor_end] = fuzz::stream_pair();
    fuzz::send_and_end(tor_end, text);
    tor::ControlConnection connection(std::move(ours));
    // The replies a start reads, in its order.
    if (auto authenticated = tor::tor_control_command(connection, "AUTHENTICATE 00"); !authenticated) return;
    if (auto phase = tor::tor_getinfo(connection, "status/bootstrap-phase")) {
        (void)tor::bootstrap_progress(*phase);
        (void)tor::bootstrap_summary(*phase);
    }
    (void)tor::tor_socks_listener(connection);
}

void fuzz_engine_lines(const std::uint8_t* data, std::size_t size) {
    const std::string_view text = text_of(data, size);

    auto psiphon_run = std::make_shared<psiphon::Shared>(nullptr);
    psiphon::read_psiphon_notices(psiphon_run, fuzz::filled_pipe(text), psiphon_run->generation.load());
    auto tor_run = std::make_shared<tor::Shared>(nullptr);
    tor::read_tor_output(tor_run, fuzz::filled_pipe(text), tor_run->generation.load());

    // The core's lines, to a supervisor that has a core starting.
    CoreSupervisor supervisor;
    {
        auto& inner = core_supervisor::inner_of(supervisor);
        std::lock_guard lock(inner.status_mutex);
        inner.status.state = "starting";
        inner.status.pid = 42;
        std::lock_guard connection_lock(inner.connection_mutex);
        inner.connection = core_supervisor::ActiveConnection{CoreProfile{}, inner.generation.load(), 2};
    }
    for (std::string_view rest = text; !rest.empty();) {
        auto end = rest.find('\n');
        supervisor.handle_core_line("stdout", rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    chain::read_chain_output(supervisor, fuzz::filled_pipe(text), platform::UniqueFd(), "chain");
}
