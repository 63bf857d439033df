// An ordinary client, curl, through the bridge and the LAN share.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>

#include "http_bridge/http_bridge.hpp"
#include "http_bridge/http_serving.hpp"
#include "http_bridge/loopback_doubles.hpp"
#include "lan_share/lan_share.hpp"
#include "platform/process.hpp"
#include "support/fake_app.hpp"

namespace {

using namespace std::chrono_literals;

// Each test gets its own listener and origin. The name origin.test exists only as a route in
// `socks`, so the origin's body in curl's output proves that the name went through the proxy
// unresolved.
struct CurlTest : ::testing::Test {
    testing_support::FakeApp app;
    doubles::Socks5Double socks;
    doubles::HttpOrigin origin;
    std::string url;

    void SetUp() override {
        if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
        socks.route("origin.test", origin.address());
        url = "http://origin.test:" + std::to_string(origin.address().port) + "/page";
    }
    // curl's output (the body, then the status code) and its exit code.
    std::pair<std::string, int> curl(std::vector<std::string> args) {
        platform::ProcessSpec launch;
        launch.program = "/usr/bin/curl";
        // The status follows the body after one space, so an empty answer with status 407 reads "
        // 407". curl's own limit of 20 s ends a stuck transfer before the 60 s given to the
        // process.
        launch.args = {"-s", "--noproxy", "", "-w", " %{http_code}", "--max-time", "20"};
        launch.args.insert(launch.args.end(), args.begin(), args.end());
        // Proxy variables of the caller's environment must not choose the way; only the -x of each
        // call does.
        launch.remove_env = {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};
        auto r = platform::run_captured(launch, 60s);
        // curl's own exit codes are not negative, so -1 marks a run that gave no result.
        if (!r) return {r.error(), -1};
        return {r->out, r->status.code};
    }
};

TEST_F(CurlTest, ThroughTheBridgeAndItsBlockedPage) {
    auto bridge = HttpBridge::start(socks.address(), app.timings());
    ASSERT_TRUE(bridge.ok()) << bridge.error();
    const std::string proxy = "http://" + bridge->address().to_string();
    EXPECT_EQ(curl({"-x", proxy, url}), std::pair(std::string("hello from the origin 200"), 0));
    // The same through a CONNECT tunnel.
    EXPECT_EQ(curl({"-p", "-x", proxy, url}), std::pair(std::string("hello from the origin 200"), 0));
    // With the upstream gone, the bridge has to answer by itself. curl still exits with 0, since
    // without -f an HTTP error status is an ordinary answer to it.
    socks.stop();
    EXPECT_EQ(curl({"-x", proxy, url}), std::pair(std::string(http_bridge::blocked_page_html()) + " 502", 0));
}

TEST_F(CurlTest, ThroughTheLanShareWithItsSignIn) {
    LanDoor door;
    LanSettings settings;
    settings.enabled = true;
    settings.port = 0;
    settings.username = "user";
    settings.password = "pass";
    auto status = door.start(socks.address(), settings, app.timings());
    ASSERT_TRUE(status.ok()) << status.error();
    const std::string at = "@127.0.0.1:" + status->address->substr(status->address->rfind(':') + 1);
    const std::pair<std::string, int> served{"hello from the origin 200", 0};
    // With socks5h the proxy resolves the name; plain socks5 would have curl look up origin.test
    // itself and fail.
    EXPECT_EQ(curl({"-x", "socks5h://user:pass" + at, url}), served);
    EXPECT_EQ(curl({"-x", "http://user:pass" + at, url}), served);
    EXPECT_EQ(curl({"-p", "-x", "http://user:pass" + at, url}), served);

    // Over HTTP a wrong password is still answered, with an empty body and a status. Over SOCKS5
    // the refusal comes before any HTTP, so curl fails and prints 000 as its status.
    EXPECT_EQ(curl({"-x", "http://user:wrong" + at, url}), std::pair(std::string(" 407"), 0));
    auto refused = curl({"-x", "socks5h://user:wrong" + at, url});
    EXPECT_NE(refused.second, 0);
    EXPECT_EQ(refused.first, " 000");
}

} // namespace
