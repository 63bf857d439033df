// The program's own Tor start against a private Tor network on loopback:
// it bootstraps to 100 % directly and through the network's obfs4 bridge, and
// its SOCKS listener carries an HTTP request to a loopback origin.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "socks5/socks5.hpp"
#include "support/fake_app.hpp"
#include "support/loopback_origin.hpp"
#include "tor/tor_internal.hpp"
#include "tor_network/tor_network.hpp"

namespace {

using testing_support::TorNetworkEnvironment;

// An HTTP GET through the SOCKS listener at `socks` to the loopback origin at
// `origin`; answers the whole response, or why there is none.
std::string get_through(const platform::SocketAddress& socks, const std::string& origin) {
    const auto colon = origin.rfind(':');
    const auto port = static_cast<std::uint16_t>(std::stoi(origin.substr(colon + 1)));
    auto stream = socks5::socks5_connect(socks, origin.substr(0, colon), port, std::chrono::seconds(60));
    if (!stream) return "no connection: " + stream.error();
    if (auto s = stream->set_read_timeout(std::chrono::seconds(60)); !s) return s.error();
    if (auto w = stream->write_all("GET / HTTP/1.1\r\nHost: " + origin + "\r\nConnection: close\r\n\r\n"); !w)
        return w.error();
    std::string response;
    char buf[4096];
    for (;;) {
        auto got = stream->read_some(buf);
        if (!got) return response + "[" + got.error() + "]";
        if (*got == 0) return response;
        response.append(buf, *got);
    }
}

// One installation whose Tor support folder holds Debian's tor and
// obfs4proxy, its torrcs pointed at the private network.
struct TorNetworkStart : ::testing::Test {
    testing_support::FakeApp app{1.0}; // Tor's own pace: the real deadlines
    testing_support::LoopbackOrigin origin{"through the private network"};
    Tor tor;

    void SetUp() override {
        ASSERT_TRUE(TorNetworkEnvironment::network().up()) << TorNetworkEnvironment::network().failure();
        testing_support::install_tor_support(app.paths().resource_dir);
        tor::append_torrc_lines_for_testing(TorNetworkEnvironment::network().client_torrc_lines());
    }
    void TearDown() override {
        tor.stop();
        tor::append_torrc_lines_for_testing("");
    }

    void expect_bootstraps_and_carries(const TorSettings& settings) {
        auto started = tor.start(app, settings, std::nullopt);
        ASSERT_TRUE(started.ok()) << started.error() << "\n" << log_text();
        const TorStatus s = tor.status();
        EXPECT_EQ(s.state, "connected");
        EXPECT_EQ(s.bootstrap, 100);
        EXPECT_EQ(s.socksPort, started->port);
        EXPECT_EQ(tor.socks_address(), started.value());
        const auto lines = tor.log_lines();
        EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
            return l.find("Bootstrapped 100%") != std::string::npos;
        })) << log_text();

        const std::string response = get_through(*started, origin.address());
        EXPECT_TRUE(response.starts_with("HTTP/1.1 200 OK")) << response << "\n" << log_text();
        EXPECT_TRUE(response.ends_with("\r\n\r\nthrough the private network")) << response;
    }
    std::string log_text() const {
        std::string out;
        for (const auto& l : tor.log_lines()) out += l + "\n";
        return out;
    }
    std::string torrc() const {
        std::ifstream in(app.paths().app_dir / "tor" / "torrc");
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
};

TEST_F(TorNetworkStart, BootstrapsDirectlyAndCarriesARequestToALoopbackOrigin) {
    expect_bootstraps_and_carries(TorSettings{});
    // The torrc is the program's own, with the network's lines at its end.
    const std::string text = torrc();
    EXPECT_TRUE(text.starts_with("SocksPort auto\n")) << text;
    EXPECT_TRUE(text.ends_with(TorNetworkEnvironment::network().client_torrc_lines())) << text;
    EXPECT_EQ(text.find("UseBridges"), std::string::npos) << text;
}

TEST_F(TorNetworkStart, BootstrapsThroughTheObfs4BridgeAndCarriesARequest) {
    TorSettings settings;
    settings.bridges = BridgeMode::custom;
    settings.customBridges = "Bridge " + TorNetworkEnvironment::network().bridge_line() + "\n";
    expect_bootstraps_and_carries(settings);
    const std::string text = torrc();
    EXPECT_NE(text.find("UseBridges 1\nBridge " + TorNetworkEnvironment::network().bridge_line() + "\n"),
              std::string::npos)
        << text;
}

// Installed from the Debian package with tor, tor-geoipdb and obfs4proxy and
// no support folder beside the program: Debian's own files are used, the
// transports through obfs4proxy.
TEST(TorNetworkDebian, WithoutASupportFolderDebiansTorAndObfs4proxyBootstrapThroughTheBridge) {
    ASSERT_TRUE(TorNetworkEnvironment::network().up()) << TorNetworkEnvironment::network().failure();
    testing_support::FakeApp app{1.0};
    testing_support::LoopbackOrigin origin{"through Debian's tor"};
    tor::append_torrc_lines_for_testing(TorNetworkEnvironment::network().client_torrc_lines());
    Tor tor;
    EXPECT_TRUE(tor_available(app));
    EXPECT_EQ(tor_programs(app), (std::vector<std::filesystem::path>{"/usr/sbin/tor", "/usr/bin/obfs4proxy"}));
    TorSettings settings;
    settings.bridges = BridgeMode::custom;
    settings.customBridges = TorNetworkEnvironment::network().bridge_line();
    auto started = tor.start(app, settings, std::nullopt);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(tor.status().bootstrap, 100);
    const std::string response = get_through(*started, origin.address());
    EXPECT_TRUE(response.ends_with("\r\n\r\nthrough Debian's tor")) << response;
    std::ifstream in(app.paths().app_dir / "tor" / "torrc");
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_NE(text.str().find("GeoIPFile \"/usr/share/tor/geoip\"\nGeoIPv6File \"/usr/share/tor/geoip6\"\n"),
              std::string::npos)
        << text.str();
    EXPECT_NE(text.str().find(" exec /usr/bin/obfs4proxy\n"), std::string::npos) << text.str();
    tor.stop();
    tor::append_torrc_lines_for_testing("");
}

// Debian's tor refuses a bridge line it cannot parse and exits at once. The
// start used to wait out the control port's deadline and say only "Tor never
// reported a control port", Tor's reason left in its log.
TEST_F(TorNetworkStart, ABridgeLineTorCannotParseEndsTheStartWithTorsOwnReason) {
    TorSettings settings;
    settings.bridges = BridgeMode::custom;
    settings.customBridges = "obfs4 garbage!!\n";
    auto started = tor.start(app, settings, std::nullopt);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "Tor refused its configuration: Bridge line did not parse. See logs for details.")
        << log_text();
    EXPECT_EQ(tor.status().state, "error");
    EXPECT_EQ(tor.status().lastError, started.error());
    EXPECT_FALSE(tor.is_running());
}

} // namespace
