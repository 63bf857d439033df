/*
 * Lists the interfaces and joins to them, by name, what the route tables and the resolver file
 * say. The two route readers fill one map keyed by interface name, IPv4 first, so an adapter's
 * IPv4 gateways precede its IPv6 ones. Nothing is kept between calls. A file that cannot be opened
 * adds no entries, while a failing getifaddrs fails the whole query.
 */
#include "platform/network_adapters_linux.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/route.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>

namespace platform {
namespace {

std::string ntop(int family, const void* bytes) {
    // INET6_ADDRSTRLEN has room for the longest text of either family and its terminating zero.
    char buf[INET6_ADDRSTRLEN] = {};
    if (!::inet_ntop(family, bytes, buf, sizeof buf)) return {};
    return buf;
}

// Turns exactly 2 * n hex digits into n bytes: "fe80" with n = 2 gives 0xfe, 0x80. A bad pair can
// leave earlier bytes already written, so `out` counts only when the answer is true.
bool parse_hex_bytes(const std::string& hex, unsigned char* out, std::size_t n) {
    if (hex.size() != 2 * n) return false;
    for (std::size_t i = 0; i < n; ++i) {
        char* end = nullptr;
        std::string pair = hex.substr(2 * i, 2);
        unsigned long v = std::strtoul(pair.c_str(), &end, 16);
        if (!end || *end) return false;
        out[i] = static_cast<unsigned char>(v);
    }
    return true;
}

struct Gateways {
    std::vector<AdapterAddress> list;
    // The maximum means no IPv4 default route was seen; a lower metric read from the table
    // replaces it.
    std::uint32_t ipv4_metric = std::numeric_limits<std::uint32_t>::max();
};

// /proc/net/route: Iface Destination Gateway Flags RefCnt Use Metric Mask ...
// with addresses as the kernel holds them (network byte order, printed as one
// native-endian hex word). Default routes through a gateway count.
void read_ipv4_gateways(const std::filesystem::path& file, std::map<std::string, Gateways>& out) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line); // header
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string iface, dest, gw, flags, refcnt, use, metric, mask;
        if (!(words >> iface >> dest >> gw >> flags >> refcnt >> use >> metric >> mask)) continue;
        unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
        // Destination and mask must both be zero: a zero destination alone does not make a default
        // route.
        if (dest != "00000000" || mask != "00000000" || !(f & RTF_UP) || !(f & RTF_GATEWAY)) continue;
        std::uint32_t word = static_cast<std::uint32_t>(std::strtoul(gw.c_str(), nullptr, 16));
        in_addr addr{};
        addr.s_addr = word; // already in network order in memory
        auto& g = out[iface];
        g.list.push_back({AddressFamily::ipv4, ntop(AF_INET, &addr)});
        std::uint32_t m = static_cast<std::uint32_t>(std::strtoul(metric.c_str(), nullptr, 10));
        // An interface may have several default routes; they are all listed, and the lowest metric
        // stands for the adapter.
        if (m < g.ipv4_metric) g.ipv4_metric = m;
    }
}

// /proc/net/ipv6_route: dest plen src splen nexthop metric refcnt use flags iface,
// addresses as 32 hex digits in network order.
void read_ipv6_gateways(const std::filesystem::path& file, std::map<std::string, Gateways>& out) {
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string dest, plen, src, splen, hop, metric, refcnt, use, flags, iface;
        if (!(words >> dest >> plen >> src >> splen >> hop >> metric >> refcnt >> use >> flags >> iface)) continue;
        unsigned long f = std::strtoul(flags.c_str(), nullptr, 16);
        if (dest != std::string(32, '0') || plen != "00" || !(f & RTF_UP) || !(f & RTF_GATEWAY)) continue;
        in6_addr addr{};
        // These digits run in network order, so they are taken byte by byte with no regard to the
        // machine's endianness.
        if (!parse_hex_bytes(hop, addr.s6_addr, 16)) continue;
        out[iface].list.push_back({AddressFamily::ipv6, ntop(AF_INET6, &addr)});
    }
}

struct Resolver {
    std::vector<AdapterAddress> servers;
    std::string suffix;
};

// nameserver lines in order; the last "search" or "domain" line gives the suffix.
Resolver read_resolver(const std::filesystem::path& file) {
    Resolver r;
    std::ifstream in(file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key;
        if (!(words >> key) || key[0] == '#' || key[0] == ';') continue;
        if (key == "nameserver") {
            std::string addr;
            if (!(words >> addr)) continue;
            // "fe80::1%eth0" becomes "fe80::1": AdapterAddress holds no zone, and inet_pton would
            // refuse one.
            if (auto zone = addr.find('%'); zone != std::string::npos) addr.resize(zone);
            in_addr v4{};
            in6_addr v6{};
            // Parsing and printing again brings different spellings to one form, so
            // "2001:DB8:0:0::1" is stored as "2001:db8::1" and can be compared as text. An address
            // of neither family is dropped.
            if (::inet_pton(AF_INET, addr.c_str(), &v4) == 1)
                r.servers.push_back({AddressFamily::ipv4, ntop(AF_INET, &v4)});
            else if (::inet_pton(AF_INET6, addr.c_str(), &v6) == 1)
                r.servers.push_back({AddressFamily::ipv6, ntop(AF_INET6, &v6)});
        } else if (key == "search" || key == "domain") {
            // Cleared first so that a later line replaces an earlier one instead of adding to it.
            // The words are then joined by single spaces, up to a trailing comment.
            r.suffix.clear();
            for (std::string word; words >> word;) {
                if (word[0] == '#' || word[0] == ';') break;
                if (!r.suffix.empty()) r.suffix += ' ';
                r.suffix += word;
            }
        }
    }
    return r;
}

} // namespace

LinuxNetworkAdapters::LinuxNetworkAdapters(std::filesystem::path ipv4_routes, std::filesystem::path ipv6_routes,
                                           std::filesystem::path resolv_conf)
    : ipv4_routes_(std::move(ipv4_routes)),
      ipv6_routes_(std::move(ipv6_routes)),
      resolv_conf_(std::move(resolv_conf)) {}

Result<std::vector<NetworkAdapter>> LinuxNetworkAdapters::list() const {
    ifaddrs* head = nullptr;
    if (::getifaddrs(&head) != 0)
        return fail(std::string("cannot list the network interfaces: ") + std::strerror(errno));
    std::vector<NetworkAdapter> adapters;
    for (ifaddrs* a = head; a; a = a->ifa_next) {
        bool known = false;
        // getifaddrs gives an entry per address, so an interface with IPv4 and IPv6 comes more
        // than once. The first entry sets its place in the order and its flags.
        for (auto& seen : adapters) known = known || seen.name == a->ifa_name;
        if (known) continue;
        NetworkAdapter adapter;
        // The name is copied because the list it points into is freed before the adapters are
        // filled in.
        adapter.name = a->ifa_name;
        // IFF_UP says the interface is enabled, IFF_RUNNING that it is operational; an enabled
        // port with no cable does not count as up.
        adapter.up = (a->ifa_flags & IFF_UP) && (a->ifa_flags & IFF_RUNNING);
        adapters.push_back(std::move(adapter));
    }
    ::freeifaddrs(head);

    std::map<std::string, Gateways> gateways;
    read_ipv4_gateways(ipv4_routes_, gateways);
    read_ipv6_gateways(ipv6_routes_, gateways);
    // Linux keeps one resolver for the whole system; every adapter reports it.
    Resolver resolver = read_resolver(resolv_conf_);
    for (auto& adapter : adapters) {
        // An adapter without a default route keeps its empty gateway list and the maximum metric.
        if (auto g = gateways.find(adapter.name); g != gateways.end()) {
            adapter.gateways = g->second.list;
            adapter.ipv4_metric = g->second.ipv4_metric;
        }
        adapter.dns_servers = resolver.servers;
        adapter.dns_suffix = resolver.suffix;
    }
    return adapters;
}

const NetworkAdapters& system_network_adapters() {
    // Built on the first call, with the default paths, and initialised once even if threads race
    // to it.
    static const LinuxNetworkAdapters system;
    return system;
}

bool is_ipv4_text(std::string_view text) {
    in_addr a{};
    // inet_pton needs a terminating zero, which a string_view does not promise, hence the copy.
    return ::inet_pton(AF_INET, std::string(text).c_str(), &a) == 1;
}

bool is_ipv6_text(std::string_view text) {
    in6_addr a{};
    return ::inet_pton(AF_INET6, std::string(text).c_str(), &a) == 1;
}

} // namespace platform
