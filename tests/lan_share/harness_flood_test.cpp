// The whole program under a flood of slow clients on the LAN share, with the
// open-file limit as low as many systems keep it: the bridge still serves an
// ordinary client and the core can still be stopped and started.
#include <gtest/gtest.h>

#include "doubles/velcor-double/velcor_double.hpp"
#include "http_bridge/harness_home.hpp"
#include "http_bridge/loopback_doubles.hpp"
#include "http_bridge/slow_flood.hpp"
#include "platform/open_files.hpp"
#include "platform/process.hpp"
#include "support/fake_app.hpp"
#include "support/harness.hpp"

namespace {

using platform::SocketAddress;
using platform::TcpStream;
using testing_support::eventually;
using testing_support::Harness;
using Json = nlohmann::ordered_json;
using namespace std::chrono_literals;

// Gives the body alone and does not look at curl's exit code: a failed transfer shows as output
// that differs from the expected body, and a curl that did not run as a message in its place.
std::string curl_through(const std::string& proxy) {
    platform::ProcessSpec curl{
        "/usr/bin/curl", {"-s", "--max-time", "30", "-x", proxy, "http://www.example.org/"}, {}, {}, {}, true};
    curl.remove_env = {"http_proxy", "https_proxy", "all_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};
    auto r = platform::run_captured(curl, 60s);
    return r.ok() ? r->out : "curl did not run: " + r.error();
}

TEST(HarnessFlood, SlowClientsOnTheShareLeaveTheBridgeAndTheCoreWorking) {
    if (!std::filesystem::exists("/usr/bin/curl")) GTEST_SKIP() << "curl is not installed";
    // The flood's own ends need descriptors of their own, in this process.
    auto limit = platform::raise_open_file_limit();
    // The 1100 clients of the flood live in this process, beside the descriptors of the origin and
    // the harness.
    if (!limit || *limit < 4096) GTEST_SKIP() << "this test needs more than 4096 descriptors of its own";

    doubles::HarnessHome home;
    const auto& dir = home.dir;
    velcor_double::Session session(dir.path() / "double");
    doubles::HttpOrigin origin("from origin");
    ::setenv("VELCOR_DOUBLE_OUTSIDE", origin.address().to_string().c_str(), 1);
    std::uint16_t share_port = 0;
    {
        // Binding port 0 makes the system pick a free port; the end of the scope closes the probe
        // so that the share can bind it. The number has to be known beforehand because the flood
        // keeps to one address while the core stops and starts.
        auto probe = platform::TcpListener::bind(SocketAddress::loopback(0));
        ASSERT_TRUE(probe.ok());
        share_port = probe->local_address()->port;
    }
    // Used for both starts, so the share comes back on the very port that the flood is still
    // trying.
    const Json start_args{
        {"profile",
         {{"corePath", velcor_double::place(dir.path() / "bin").string()},
          {"socksAddress", "127.0.0.1:0"},
          {"systemProxy", true},
          {"lanShare", {{"enabled", true}, {"port", share_port}, {"username", ""}, {"password", ""}}}}}};
    Harness harness(home.env(), {}, {}, 1024);
    int id = 0;
    // Every command takes the next id and waits for the answer to that id. A missing answer
    // becomes an object with "error" and no "ok", so the checks below fail with a readable dump.
    auto ask = [&](const std::string& cmd, Json args = Json::object()) {
        harness.send(++id, cmd, std::move(args));
        auto a = harness.answer(id);
        return a ? *a : Json{{"error", "no answer to " + cmd}};
    };
    // An answer without "ok" falls back to an empty object and then to false, so polling simply
    // goes on through errors.
    auto share_running = [&] { return ask("lan_share_status").value("ok", Json::object()).value("running", false); };
    // Empty while no address is known, which is what the waits below poll for. It is read anew at
    // each use, as a restart may change the address.
    auto bridge = [&]() -> std::string {
        auto at = home.bridge();
        return at ? at->to_string() : "";
    };

    auto started = ask("start_core", start_args);
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    ASSERT_TRUE(eventually(share_running, 60s));
    ASSERT_TRUE(eventually([&] { return !bridge().empty(); }, 60s));

    {
        // More connections than the 1024 given to the harness above. The flood's thread runs until
        // the end of this scope, so the stop and the second start both happen under it.
        doubles::SlowFlood flood(SocketAddress::loopback(share_port), 1100);
        // The count includes connections opened again, so reaching 1100 means that many connects
        // succeeded, not that all are open at once.
        ASSERT_TRUE(eventually([&] { return flood.opened() >= 1100; }, 60s)) << flood.opened();
        EXPECT_EQ(curl_through("http://" + bridge()), "from origin");

        // While the share is down the flood's connects fail and it tries again, so the new
        // listener meets the flood as soon as it is up.
        auto stopped = ask("stop_core");
        EXPECT_TRUE(stopped.contains("ok")) << stopped.dump();
        auto again = ask("start_core", start_args);
        EXPECT_TRUE(again.contains("ok")) << again.dump();
        ASSERT_TRUE(eventually([&] { return !bridge().empty(); }, 60s));
        EXPECT_TRUE(eventually(share_running, 60s));
        EXPECT_EQ(curl_through("http://" + bridge()), "from origin");
    }
    // The flood gone, the share serves its own clients again.
    EXPECT_TRUE(eventually(
        [&] { return curl_through("socks5h://127.0.0.1:" + std::to_string(share_port)) == "from origin"; }, 60s));
    // This stops the core that was started under the flood, once the share has served curl again.
    EXPECT_TRUE(ask("stop_core").contains("ok"));
    ::unsetenv("VELCOR_DOUBLE_OUTSIDE");
}

} // namespace
