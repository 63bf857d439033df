#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <fstream>

#include "core_command/fake_network_adapters.hpp"
#include "core_supervisor/core_command.hpp"
#include "platform/network_adapters_linux.hpp"
#include "support/fake_app.hpp"

namespace {

using platform::AddressFamily;
using platform::NetworkAdapter;
using testing_support::FakeNetworkAdapters;
using testing_support::v4;
using testing_support::v6;

// The first six bytes of the SHA-256 of the lines joined by "\n", in hex.
std::string key_of(const std::vector<std::string>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) text += (i ? "\n" : "") + lines[i];
    unsigned char d[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(text.data(), text.size(), d, &n, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 6; ++i) out += {hex[d[i] >> 4], hex[d[i] & 15]};
    return out;
}

NetworkAdapter adapter(std::string name, std::uint32_t metric, std::vector<platform::AdapterAddress> gateways,
                       std::vector<platform::AdapterAddress> dns = {}, std::string suffix = "", bool up = true) {
    NetworkAdapter a;
    a.name = std::move(name);
    a.up = up;
    a.ipv4_metric = metric;
    a.gateways = std::move(gateways);
    a.dns_servers = std::move(dns);
    a.dns_suffix = std::move(suffix);
    return a;
}

TEST(NetworkKey, KnownAnswers) {
    EXPECT_EQ(core_supervisor::network_key(FakeNetworkAdapters({adapter("eth0", 10, {v4("192.168.1.1")})})),
              "8e09c8597320");
    EXPECT_EQ(core_supervisor::network_key(
                  FakeNetworkAdapters({adapter("eth0", 10, {v4("192.168.1.1")}, {v4("192.168.1.1")}, "home.arpa")})),
              "baeaf3f775b2");
}

TEST(NetworkKey, ChoosesTheAdapterAndLinesTheRulesSay) {
    struct Case {
        const char* name;
        std::vector<NetworkAdapter> adapters;
        std::optional<std::vector<std::string>> lines; // nullopt: no key
    };
    const std::vector<Case> cases = {
        {"lowest IPv4 metric wins",
         {adapter("wifi", 25, {v4("10.0.0.1")}), adapter("eth", 5, {v4("10.1.0.1")}, {v4("10.1.0.53")})},
         std::vector<std::string>{"gw 10.1.0.1", "dns 10.1.0.53"}},
        {"a tie keeps the earlier adapter",
         {adapter("a", 5, {v4("10.0.0.1")}), adapter("b", 5, {v4("10.1.0.1")})},
         std::vector<std::string>{"gw 10.0.0.1"}},
        {"an IPv4 gateway drops the IPv6 lines",
         {adapter("eth", 1, {v4("10.0.0.1"), v6("fe80::1")}, {v4("10.0.0.53"), v6("2001:db8::53")}, "lan")},
         std::vector<std::string>{"gw 10.0.0.1", "dns 10.0.0.53", "search lan"}},
        {"only IPv6 gateways keep every line",
         {adapter("eth", 1, {v6("fe80::1")}, {v4("10.0.0.53"), v6("2001:db8::53")})},
         std::vector<std::string>{"gw fe80::1", "dns 10.0.0.53", "dns 2001:db8::53"}},
        {"adapters down or without gateways are passed over",
         {adapter("down", 1, {v4("10.9.0.1")}, {}, "", false), adapter("none", 1, {}),
          adapter("up", 50, {v4("10.0.0.1")})},
         std::vector<std::string>{"gw 10.0.0.1"}},
        {"other families and empty entries give no line",
         {adapter("eth", 1, {{AddressFamily::other, ""}, v4("10.0.0.1"), v4("")}, {{AddressFamily::other, "x"}})},
         std::vector<std::string>{"gw 10.0.0.1"}},
        {"gateways of other families only: skipped", {adapter("eth", 1, {{AddressFamily::other, ""}})}, std::nullopt},
        {"offline computer", {adapter("lo", 1, {})}, std::nullopt},
        {"no adapters", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        auto key = core_supervisor::network_key(FakeNetworkAdapters(c.adapters));
        if (c.lines) EXPECT_EQ(key, key_of(*c.lines)) << c.name;
        else EXPECT_EQ(key, std::nullopt) << c.name;
    }
    EXPECT_EQ(core_supervisor::network_key(FakeNetworkAdapters(platform::fail("no adapters"))), std::nullopt);
}

TEST(NetworkKey, ReachesTheCoreAsUnknownWithoutAKey) {
    testing_support::FakeApp app;
    auto offline = core_supervisor::build_core_command(app, CoreProfile{}, "/x/velcor", FakeNetworkAdapters());
    ASSERT_TRUE(offline.ok()) << offline.error();
    EXPECT_EQ(offline->set_env.at("VELCOR_NETWORK_KEY"), "unknown");
    auto online = core_supervisor::build_core_command(app, CoreProfile{}, "/x/velcor",
                                                      FakeNetworkAdapters({adapter("eth0", 10, {v4("192.168.1.1")})}));
    ASSERT_TRUE(online.ok());
    EXPECT_EQ(online->set_env.at("VELCOR_NETWORK_KEY"), "8e09c8597320");
}

// The Linux query read from fixture tables. The test runs in a namespace
// whose only interface is lo, so the fixture routes name lo.
TEST(LinuxNetworkAdapters, ReadGatewaysMetricsAndResolverFromTheSystemTables) {
    testing_support::TempDir dir;
    std::ofstream(dir.path() / "route")
        << "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
        << "lo\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n" // not a default route
        << "lo\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
        << "lo\t00000000\t0201A8C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
        << "lo\t00000000\t0301A8C0\t0001\t0\t0\t50\t00000000\t0\t0\t0\n"    // no gateway flag
        << "gone0\t00000000\t0101000A\t0003\t0\t0\t1\t00000000\t0\t0\t0\n"; // no such interface
    std::ofstream(dir.path() / "ipv6_route")
        << "00000000000000000000000000000000 00 00000000000000000000000000000000 00 "
           "fe800000000000000000000000000001 00000400 00000001 00000000 00000003       lo\n"
        << "20010db8000000000000000000000000 40 00000000000000000000000000000000 00 "
           "00000000000000000000000000000000 00000100 00000001 00000000 00000001       lo\n";
    std::ofstream(dir.path() / "resolv.conf") << "# managed\nnameserver 192.168.1.53\nnameserver fe80::53%lo\n"
                                              << "domain old.example\nsearch home.arpa corp.example\noptions edns0\n";

    platform::LinuxNetworkAdapters query(dir.path() / "route", dir.path() / "ipv6_route", dir.path() / "resolv.conf");
    auto adapters = query.list();
    ASSERT_TRUE(adapters.ok()) << adapters.error();
    const NetworkAdapter* lo = nullptr;
    for (const auto& a : *adapters)
        if (a.name == "lo") lo = &a;
    ASSERT_NE(lo, nullptr);
    EXPECT_TRUE(lo->up);
    EXPECT_EQ(lo->ipv4_metric, 100u);
    ASSERT_EQ(lo->gateways.size(), 3u);
    EXPECT_EQ(lo->gateways[0].text, "192.168.1.1");
    EXPECT_EQ(lo->gateways[1].text, "192.168.1.2");
    EXPECT_EQ(lo->gateways[2].family, AddressFamily::ipv6);
    EXPECT_EQ(lo->gateways[2].text, "fe80::1");
    ASSERT_EQ(lo->dns_servers.size(), 2u);
    EXPECT_EQ(lo->dns_servers[0].text, "192.168.1.53");
    EXPECT_EQ(lo->dns_servers[1].text, "fe80::53");
    EXPECT_EQ(lo->dns_suffix, "home.arpa corp.example");

    EXPECT_EQ(core_supervisor::network_key(query),
              key_of({"gw 192.168.1.1", "gw 192.168.1.2", "dns 192.168.1.53", "search home.arpa corp.example"}));
    // The namespace itself has no gateway: no key.
    EXPECT_EQ(core_supervisor::network_key(platform::system_network_adapters()), std::nullopt);
}

} // namespace
