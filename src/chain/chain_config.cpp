#include "chain/chain_config.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <system_error>

#include "app_handle/app_handle.hpp"
#include "core_supervisor/iran_lists.hpp"
#include "platform/atomic_file.hpp"
#include "platform/hex.hpp"
#include "platform/known_folders.hpp"
#include "platform/socket.hpp"
#include "platform/utf8.hpp"

namespace chain {
namespace {

using core_supervisor::CarrierHop;

constexpr std::string_view kFirstDoh = "https://1.1.1.1/dns-query";
constexpr std::string_view kSecondDoh = "https://dns.google/dns-query";
constexpr std::string_view kGroup = "exit";

std::string json_string(std::string_view text);

} // namespace

std::vector<std::string> hop_programs(const CarrierHop& hop) {
    if (!hop.programs.empty()) return hop.programs;
    switch (hop.carrier) {
        case CarrierKind::velcor:
            return {platform::executable_name("velcor")};
        case CarrierKind::psiphon:
            return {platform::executable_name("psiphon-tunnel-core")};
        case CarrierKind::tor:
            return {platform::executable_name("tor"), platform::executable_name("lyrebird")};
    }
    return {};
}

namespace {

// "PROCESS-NAME,name,DIRECT" as a list entry; quoted when the name holds
// anything a plain YAML scalar could misread.
std::string direct_process_rule(std::string_view name) {
    const std::string rule = "PROCESS-NAME," + std::string(name) + ",DIRECT";
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
               c == '-' || c == '+';
    });
    return "  - " + (plain ? rule : json_string(rule));
}

std::string json_string(std::string_view text) {
    return app::Json(std::string(text)).dump(-1, ' ', false, app::Json::error_handler_t::replace);
}

// The DNS-over-HTTPS resolvers the profile's dns entries stand for, in order
// of first appearance; entries not in the table are left out.
std::vector<std::string> mapped_resolvers(const std::vector<std::string>& dns) {
    static constexpr std::array<std::pair<std::string_view, std::string_view>, 12> kTable{{
        {"1.1.1.1", "1.1.1.1"},
        {"2606:4700:4700::1111", "1.1.1.1"},
        {"1.0.0.1", "1.0.0.1"},
        {"2606:4700:4700::1001", "1.0.0.1"},
        {"8.8.8.8", "8.8.8.8"},
        {"2001:4860:4860::8888", "8.8.8.8"},
        {"8.8.4.4", "8.8.4.4"},
        {"2001:4860:4860::8844", "8.8.4.4"},
        {"9.9.9.9", "9.9.9.9"},
        {"2620:fe::fe", "9.9.9.9"},
        {"149.112.112.112", "149.112.112.112"},
        {"2620:fe::9", "149.112.112.112"},
    }};
    std::vector<std::string> out;
    for (const auto& entry : dns) {
        std::string_view e = platform::trim_white_space(entry);
        while (!e.empty() && e.front() == '[') e.remove_prefix(1);
        while (!e.empty() && e.back() == ']') e.remove_suffix(1);
        for (const auto& [from, to] : kTable) {
            if (e != from) continue;
            std::string url = "https://" + std::string(to) + "/dns-query";
            if (std::find(out.begin(), out.end(), url) == out.end()) out.push_back(std::move(url));
            break;
        }
    }
    return out;
}

bool is_blank(std::string_view text) { return platform::trim_white_space(text).empty(); }

std::string system_text(const std::error_code& ec) { return ec.message(); }

} // namespace

namespace {

// config.yaml as it is written, a line at a time from up to three pieces.
struct ConfigLines {
    std::string text;
    void operator()(std::string_view a, std::string_view b = {}, std::string_view c = {}) {
        text += a;
        text += b;
        text += c;
        text += '\n';
    }
};

// The name of the proxy entry for the chain's last hop, which everything
// else dials through; none without hops.
std::optional<std::string> last_hop_name(const ChainConfigInput& in) {
    if (!in.hops || in.hops->empty()) return std::nullopt;
    return std::string(carrier_kind_name(in.hops->back().carrier));
}

// The local ports, the control secret and the engine's general settings.
void write_general(ConfigLines& line, const ChainConfigInput& in) {
    line("mixed-port: ", std::to_string(in.mixed_port));
    line("external-controller: 127.0.0.1:", std::to_string(in.controller_port));
    line("secret: ", json_string(in.secret));
    line("mode: rule");
    line("log-level: info");
    line("ipv6: true");
}

// The full tunnel's virtual device, with every DNS query taken into it.
void write_tun(ConfigLines& line) {
    line("tun:");
    line("  enable: true");
    line("  stack: gvisor");
    line("  device: ", app::kProductName);
    line("  auto-route: true");
    line("  auto-detect-interface: true");
    line("  dns-hijack:");
    line("    - any:53");
    line("    - tcp://any:53");
}

// Fake-IP DNS over HTTPS: the profile's resolvers where they map to one,
// else the two defaults.
void write_dns(ConfigLines& line, const std::vector<std::string>& dns) {
    line("dns:");
    line("  enable: true");
    line("  ipv6: true");
    line("  enhanced-mode: fake-ip");
    line("  fake-ip-range: 198.18.0.1/16");
    line("  fake-ip-filter:");
    line("    - \"*.lan\"");
    line("    - \"*.local\"");
    line("    - \"*.home.arpa\"");
    line("  default-nameserver:");
    line("    - 1.1.1.1");
    line("    - 9.9.9.9");
    line("    - ", kFirstDoh);
    line("    - ", kSecondDoh);
    line("  nameserver:");
    const auto resolvers = mapped_resolvers(dns);
    if (resolvers.empty()) {
        line("    - ", kFirstDoh);
        line("    - ", kSecondDoh);
    }
    for (const auto& r : resolvers) line("    - ", r);
    line("  proxy-server-nameserver:");
    line("    - ", kFirstDoh);
    line("  respect-rules: true");
}

// The last hop's SOCKS listener as the one proxy entry; UDP only when every
// hop is the engine.
void write_last_hop_proxy(ConfigLines& line, const std::vector<CarrierHop>& hops, const std::string& name) {
    const auto socks = platform::SocketAddress::parse(hops.back().socks);
    const bool all_velcor =
        std::all_of(hops.begin(), hops.end(), [](const CarrierHop& h) { return h.carrier == CarrierKind::velcor; });
    line("proxies:");
    line("  - {name: " + name + ", type: socks5, server: " + (socks ? socks->ip_text() : std::string()) +
         ", port: " + std::to_string(socks ? socks->port : 0) + ", udp: " + (all_velcor ? "true" : "false") + "}");
}

// One provider for each subscription and one for the pasted configs, all
// fetched and dialled through the last hop; their names, in order.
std::vector<std::string> write_proxy_providers(ConfigLines& line, const ChainConfigInput& in,
                                               const std::optional<std::string>& last_hop) {
    const std::string health =
        "    health-check: {enable: true, url: \"" + std::string(kHealthCheckUrl) + "\", interval: 300, lazy: true}";
    const bool manual = !is_blank(in.manual);
    std::vector<std::string> providers;
    if (!in.chain_enabled || (in.sources.empty() && !manual)) return providers;
    line("proxy-providers:");
    for (std::size_t i = 0; i < in.sources.size(); ++i) {
        const auto name = "source" + std::to_string(i);
        providers.push_back(name);
        line("  ", name, ":");
        line("    type: http");
        line("    url: ", json_string(in.sources[i].url));
        line("    interval: 3600");
        line("    path: ./providers/", provider_file_stem(in.sources[i].url), ".yaml");
        if (last_hop) {
            line("    proxy: ", *last_hop);
            line("    dialer-proxy: ", *last_hop);
        }
        line(health);
    }
    if (manual) {
        providers.emplace_back("manual");
        line("  manual:");
        line("    type: file");
        line("    path: ./providers/manual.txt");
        if (last_hop) line("    dialer-proxy: ", *last_hop);
        line(health);
    }
    return providers;
}

// The group the user picks the exit node in, over every provider.
void write_exit_group(ConfigLines& line, const std::vector<std::string>& providers) {
    std::string use;
    for (const auto& p : providers) use += (use.empty() ? "" : ", ") + p;
    line("proxy-groups:");
    line("  - name: ", kGroup);
    line("    type: select");
    line("    use: [", use, "]");
}

// Under the full tunnel the last rule leads to this group: `target` while the
// tunnel carries, REJECT while it is down (Chain::hold_traffic), so the
// device stays up and turns everything away rather than dialling a dead hop.
void write_carry_group(ConfigLines& line, bool groups_written, const std::string& target) {
    if (!groups_written) line("proxy-groups:");
    line("  - name: ", chain::kCarryGroup);
    line("    type: select");
    line("    proxies: [", target, ", REJECT]");
}

// The Iran lists beside config.yaml, as rule sets.
void write_iran_rule_providers(ConfigLines& line) {
    line("rule-providers:");
    for (const auto& [name, behaviour] : {std::pair{"iran-domain", "domain"}, std::pair{"iran-ip", "ipcidr"}}) {
        line("  ", name, ":");
        line("    type: file");
        line("    behavior: ", behaviour);
        line("    format: text");
        line("    path: ./providers/", name, ".txt");
    }
}

// Where what no other rule names goes: the exit group, else the last hop.
std::string match_target(const ChainConfigInput& in, const std::optional<std::string>& last_hop) {
    return in.chain_enabled ? std::string(kGroup) : last_hop ? *last_hop : std::string("DIRECT");
}

// What goes direct (the hops' own programs and first gateway in the full
// tunnel, private ranges, Iran when asked), UDP refused when a hop cannot
// carry it, and the rest to the exit group, else the last hop.
void write_rules(ConfigLines& line, const ChainConfigInput& in, const std::optional<std::string>& last_hop) {
    line("rules:");
    if (in.full_tunnel && last_hop) {
        for (const auto& hop : *in.hops)
            for (const auto& name : hop_programs(hop)) line(direct_process_rule(name));
        if (const auto& endpoint = in.hops->front().gateway) {
            const bool v6 = endpoint->find(':') != std::string::npos;
            line("  - IP-CIDR,", *endpoint, v6 ? "/128,DIRECT,no-resolve" : "/32,DIRECT,no-resolve");
        }
    }
    for (const char* range : {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
                              "100.64.0.0/10", "224.0.0.0/4"})
        line("  - IP-CIDR,", range, ",DIRECT,no-resolve");
    for (const char* range : {"fc00::/7", "fe80::/10"}) line("  - IP-CIDR6,", range, ",DIRECT,no-resolve");
    if (in.bypass_iran) {
        line("  - DOMAIN-SUFFIX,ir,DIRECT");
        line("  - RULE-SET,iran-domain,DIRECT");
        line("  - RULE-SET,iran-ip,DIRECT");
    }
    if (last_hop && std::any_of(in.hops->begin(), in.hops->end(),
                                [](const CarrierHop& h) { return h.carrier != CarrierKind::velcor; }))
        line("  - NETWORK,udp,REJECT");
    if (in.full_tunnel && last_hop) line("  - MATCH,", chain::kCarryGroup);
    else line("  - MATCH,", match_target(in, last_hop));
}

} // namespace

std::string write_chain_config(const ChainConfigInput& in) {
    ConfigLines line;
    const auto last_hop = last_hop_name(in);
    write_general(line, in);
    if (in.full_tunnel) write_tun(line);
    write_dns(line, in.dns);
    if (last_hop) write_last_hop_proxy(line, *in.hops, *last_hop);
    const auto providers = write_proxy_providers(line, in, last_hop);
    if (in.chain_enabled) write_exit_group(line, providers);
    if (const auto target = carry_target(in)) write_carry_group(line, in.chain_enabled, *target);
    if (in.bypass_iran) write_iran_rule_providers(line);
    write_rules(line, in, last_hop);
    return std::move(line.text);
}

std::optional<std::string> carry_target(const ChainConfigInput& in) {
    const auto last_hop = last_hop_name(in);
    if (!in.full_tunnel || !last_hop) return std::nullopt;
    return match_target(in, last_hop);
}

std::string provider_file_stem(std::string_view url) { return chain_source_key(url); }

std::string random_secret() {
    std::array<unsigned char, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
        // The system source cannot fail on Linux once booted; should OpenSSL's
        // pool ever refuse, the kernel's source answers instead.
        FILE* f = std::fopen("/dev/urandom", "rb");
        if (!f || std::fread(bytes.data(), 1, bytes.size(), f) != bytes.size()) std::abort();
        std::fclose(f);
    }
    return platform::hex_lower(bytes);
}

std::vector<ChainSource> usable_sources(const std::vector<ChainSource>& sources) {
    std::vector<ChainSource> out;
    for (const auto& s : sources)
        if (s.enabled && !is_blank(s.url)) out.push_back(s);
    return out;
}

void remove_stale_provider_files(const std::filesystem::path& providers, const std::vector<ChainSource>& usable) {
    std::vector<std::string> stems;
    for (const auto& s : usable) stems.push_back(provider_file_stem(s.url));
    std::error_code ec;
    std::filesystem::directory_iterator it(providers, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        const auto& p = it->path();
        if (p.extension() != ".yaml") continue;
        if (std::find(stems.begin(), stems.end(), p.stem().string()) != stems.end()) continue;
        std::error_code ignored;
        std::filesystem::remove(p, ignored);
    }
}

std::string required_port_held(const platform::SocketAddress& address, const std::string& why) {
    return "the chain cannot listen on " + address.to_string() +
           ", the address this connection offers, because another program holds it (" + why +
           "); close that program and connect again";
}

namespace {
std::optional<std::uint16_t> first_kept_loopback_port(const core_supervisor::ChainStart& launch) {
    if (!launch.handover) return std::nullopt;
    for (const auto& address : launch.handover->addresses())
        if (address == platform::SocketAddress::loopback(address.port)) return address.port;
    return std::nullopt;
}
} // namespace

platform::Result<PreparedFolder> prepare_chain_folder(const std::filesystem::path& app_dir,
                                                      const core_supervisor::ChainStart& launch,
                                                      const std::vector<ChainSource>& usable) {
    if (app_dir.empty()) return platform::fail("no application data directory: the folder is not known");
    PreparedFolder out;
    out.folder = app_dir / "chain";
    out.config = out.folder / "config.yaml";
    const auto providers = out.folder / "providers";
    std::error_code ec;
    std::filesystem::create_directories(providers, ec);
    if (ec) return platform::fail("cannot prepare the chain directory: " + system_text(ec));
    remove_stale_provider_files(providers, usable);

    // The preferred port when it can be bound now, else one the system picks,
    // unless the engine has shown that port already: moving it elsewhere
    // would leave the address the user was given to whoever holds it now.
    // A port the program keeps for this engine counts as free: the engine
    // takes it as it binds it.
    const auto preferred_address = platform::SocketAddress::loopback(launch.socks_port);
    const bool kept = launch.handover && launch.handover->offers(preferred_address);
    auto preferred = platform::TcpListener::bind(preferred_address);
    if ((kept || preferred) && launch.socks_port != 0) {
        out.mixed_port = launch.socks_port;
    } else if (launch.port_required && launch.socks_port != 0) {
        return platform::fail(required_port_held(platform::SocketAddress::loopback(launch.socks_port),
                                                 preferred ? std::string("the port is not free") : preferred.error()));
    } else if (const auto kept_port = first_kept_loopback_port(launch)) {
        // The port an engine of this connection showed before, kept for
        // the new one: the engine comes back where it was.
        out.mixed_port = *kept_port;
    } else {
        auto port = platform::free_loopback_port();
        if (!port) return std::move(port).take_error();
        out.mixed_port = *port;
    }
    // A port picked by the system is free again once its probe closes, so the
    // controller's pick could hand the mixed port out a second time: keep the
    // mixed port held while picking, and pick again should it come back anyway.
    const auto hold_mixed = platform::TcpListener::bind(platform::SocketAddress::loopback(out.mixed_port));
    auto controller = platform::free_loopback_port();
    for (int again = 0; controller && *controller == out.mixed_port && again < 8; ++again)
        controller = platform::free_loopback_port();
    if (!controller) return std::move(controller).take_error();
    if (*controller == out.mixed_port) return platform::fail("no free local port for the chain engine's controller");
    out.controller_port = *controller;
    out.secret = random_secret();

    constexpr auto kPrivate = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
    const auto& manual = launch.settings.manual;
    if (!is_blank(manual)) {
        auto w =
            platform::write_file_atomically(providers / "manual.txt", platform::trim_white_space(manual), kPrivate);
        if (!w) return platform::fail("cannot write the pasted configs: " + w.error());
    }
    if (launch.bypass_iran_sites) {
        auto ip = platform::write_file_atomically(providers / "iran-ip.txt", core_supervisor::iran_ip_range_list());
        if (!ip) return platform::fail("cannot write the Iran IP list: " + ip.error());
        auto domain =
            platform::write_file_atomically(providers / "iran-domain.txt", core_supervisor::iran_domain_list());
        if (!domain) return platform::fail("cannot write the Iran domain list: " + domain.error());
    }

    ChainConfigInput input;
    input.hops = launch.hops;
    if (input.hops && input.hops->empty()) input.hops.reset();
    input.secret = out.secret;
    input.sources = usable;
    input.manual = manual;
    input.dns = launch.dns;
    input.mixed_port = out.mixed_port;
    input.controller_port = out.controller_port;
    input.bypass_iran = launch.bypass_iran_sites;
    input.chain_enabled = launch.settings.enabled;
    input.full_tunnel = launch.full_tunnel;
    // The file holds the control secret: only the user may read it (an older
    // file with wider rights is replaced whole, its mode with it).
    auto written = platform::write_file_atomically(out.config, write_chain_config(input), kPrivate);
    if (!written) return platform::fail("cannot write the chain config: " + written.error());
    out.carry_target = carry_target(input);
    return out;
}

} // namespace chain
