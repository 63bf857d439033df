// The probe commands through the headless harness, with the Velcor double
// connected: every outside host the tunnel is asked for is answered by one
// loopback server of the test's own (plain HTTP or TLS with a test CA).
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "doubles/velcor-double/velcor_double.hpp"
#include "support/fake_app.hpp"
#include "support/harness.hpp"
#include "support/tls_origin.hpp"

namespace {

using testing_support::eventually;
using testing_support::Harness;
using testing_support::TempDir;
using Json = nlohmann::ordered_json;

const std::string kBridges =
    R"({"settings":[{"bridges":{"type":"obfs4","bridge_strings":["192.0.2.1:443 FP cert=x iat-mode=0"]}}]})";

// Stands in for the outside world: TLS connections (a first byte of 0x16)
// get the test CA's certificate for the DNS-over-HTTPS and bridge hosts;
// plain ones are read as the probes' HTTP requests.
class OutsideWorld {
public:
    // The certificate has to name every host the probes reach over TLS, or their check of the host
    // name would fail. The bridge request gets the list and anything else a 400, which is enough
    // for probe_carrier: it asks whether the host can be reached, not whether the query was good.
    OutsideWorld()
        : tls_(ca_.issue("DNS:cloudflare-dns.com,DNS:dns.google,DNS:bridges.torproject.org"),
               [](testing_support::TlsSession& s) {
                   const auto request = s.read_request();
                   if (request.rfind("POST /moat/", 0) == 0)
                       s.write("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(kBridges.size()) + "\r\n\r\n" +
                               kBridges);
                   else s.write("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
               }),
          server_([this](platform::TcpStream& s) { serve(s); }) {}

    const testing_support::TestCa& ca() const { return ca_; }
    std::string address() const { return server_.address().to_string(); }
    // The test flips these while connections are being served on another thread, so they are
    // atomic.
    std::atomic<bool> refuse_tls{false};
    std::atomic<bool> silent_round_trips{false};

private:
    void serve(platform::TcpStream& s) {
        char first = 0;
        // MSG_PEEK leaves the byte in the socket, so the TLS handshake or the HTTP reader still
        // gets the stream from its first byte. A peer that closed without sending anything is
        // dropped.
        if (::recv(s.fd(), &first, 1, MSG_PEEK) != 1) return;
        if (first == 0x16) {
            // When refusing, it returns without a byte, and the client sees the connection close
            // in the middle of its handshake.
            if (!refuse_tls) tls_.serve(s);
            return;
        }
        // The space that ends each prefix makes the path match whole. The trace reply gives no
        // length, so its body ends where the connection closes.
        const auto head = doubles::read_head(s);
        if (head.rfind("HEAD / ", 0) == 0 && silent_round_trips) {
            doubles::read_to_end(s); // no byte until the probe gives up
        } else if (head.rfind("HEAD / ", 0) == 0) {
            (void)s.write_all("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n");
        } else if (head.rfind("GET /__down?bytes=10000000 ", 0) == 0) {
            // The header promises 10000000 bytes, and the resize adds exactly that many after it,
            // so header and body must be changed together.
            std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 10000000\r\n\r\n";
            reply.resize(reply.size() + 10'000'000, '0');
            (void)s.write_all(reply);
        } else if (head.rfind("GET /cdn-cgi/trace ", 0) == 0) {
            (void)s.write_all("HTTP/1.1 200 OK\r\n\r\nfl=1\nip=203.0.113.7\ncolo=FRA\nloc=IR\nwarp=off\n");
        }
    }
    // The order matters: tls_ is built with a certificate from ca_, and server_ hands connections
    // to tls_. Being last, server_ starts after both and is destroyed before them.
    testing_support::TestCa ca_;
    testing_support::TlsServer tls_;
    doubles::LoopbackServer server_;
};

// The environment is set in the constructor because a harness inherits it when it starts, so a
// variable must be set or cleared before the Harness is built. dir comes first among the members,
// as the other paths are made from it.
class ProbesThroughTheHarness : public ::testing::Test {
protected:
    ProbesThroughTheHarness() : session(dir.path() / "double") {
        std::ofstream(ca_file) << world.ca().pem();
        ::setenv("VELCOR_DOUBLE_OUTSIDE", world.address().c_str(), 1);
        ::setenv("VELCOR_DOUBLE_SOCKS_LOG", socks_log.c_str(), 1);
        start_args = {
            {"profile",
             {{"corePath", velcor_double::place(dir.path() / "bin").string()}, {"socksAddress", "127.0.0.1:0"}}}};
    }
    // The variables belong to the whole test process, so they are removed again for the tests that
    // follow.
    ~ProbesThroughTheHarness() override {
        ::unsetenv("VELCOR_DOUBLE_OUTSIDE");
        ::unsetenv("VELCOR_DOUBLE_SOCKS_LOG");
    }
    // Keeps settings and state in the temporary directory, away from those of the user running the
    // tests.
    std::map<std::string, std::string> env() const {
        return {{"HOME", dir.path().string()},
                {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                {"XDG_STATE_HOME", (dir.path() / "state").string()}};
    }
    // Each request gets a fresh id and waits for the answer with that id, so events in between do
    // not matter. No answer becomes an error object, which lets the caller fail with a readable
    // text.
    Json ask(Harness& h, const std::string& cmd, Json args = Json::object()) {
        h.send(++id, cmd, std::move(args));
        auto a = h.answer(id);
        return a ? *a : Json{{"error", "no answer to " + cmd}};
    }
    // The answer's value; a failure as the text "error: ...".
    Json ok(Harness& h, const std::string& cmd, Json args = Json::object()) {
        auto a = ask(h, cmd, std::move(args));
        // The key decides, not its value: {"ok":null} is a success and gives null.
        return a.contains("ok") ? a["ok"] : Json("error: " + a.value("error", ""));
    }
    std::vector<std::string> asked_of_the_tunnel() const {
        std::ifstream in(socks_log);
        std::vector<std::string> out;
        for (std::string line; std::getline(in, line);)
            if (line != "1.1.1.1:80") out.push_back(line);
        return out;
    }

    TempDir dir;
    velcor_double::Session session;
    OutsideWorld world;
    std::filesystem::path ca_file = dir.path() / "test-ca.pem";
    std::filesystem::path socks_log = dir.path() / "socks.log";
    Json start_args;
    int id = 0;
};

TEST_F(ProbesThroughTheHarness, EachCommandAnswersThroughTheTunnel) {
    Harness h(env(), {"--trust-anchors", ca_file.string()});

    // Before any connection.
    EXPECT_EQ(ok(h, "probe_latency"), Json(nullptr));
    EXPECT_EQ(ok(h, "probe_carrier"), Json(nullptr));
    EXPECT_EQ(ask(h, "speed_test").value("error", ""), "connect first — there is no tunnel to measure");
    EXPECT_EQ(ask(h, "exit_info").value("error", ""), "connect first — there is nothing to look up");
    // Without a tunnel this command still tries the host directly instead of asking for a
    // connection. Only the start of the text is checked, since the cause after it depends on the
    // machine's network.
    const auto direct = ask(h, "fetch_bridges", {{"country", "ir"}}).value("error", "");
    EXPECT_EQ(direct.rfind("cannot reach bridges.torproject.org: ", 0), 0u) << direct;
    EXPECT_EQ(ask(h, "fetch_bridges", Json::object()).value("error", ""),
              "invalid args `country` for command `fetch_bridges`: command fetch_bridges missing required key country");

    ASSERT_TRUE(ask(h, "start_core", start_args).contains("ok"));
    // The answer to start_core can come before the tunnel is up, and the probes refuse to run
    // until the status is connected, so the event is awaited.
    ASSERT_TRUE(h.wait_for(
        [](const Json& l) { return l.value("event", "") == "core-status" && l["payload"]["state"] == "connected"; }));

    const auto latency = ask(h, "probe_latency");
    ASSERT_TRUE(latency["ok"].is_number()) << latency.dump();
    EXPECT_GT(latency["ok"].get<double>(), 0.0);

    const auto speed = ask(h, "speed_test");
    ASSERT_TRUE(speed.contains("ok")) << speed.dump();
    EXPECT_GT(speed["ok"]["mbps"].get<double>(), 0.0);
    EXPECT_GE(speed["ok"]["bytes"].get<std::uint64_t>(), 10'000'000u);

    // Taken from the trace reply: loc=IR becomes the country and warp=off becomes false. The reply
    // has no gateway line, which also reads as false.
    EXPECT_EQ(ok(h, "exit_info"), (Json{{"ip", "203.0.113.7"},
                                        {"country", "IR"},
                                        {"colo", "FRA"},
                                        {"warp", false},
                                        {"gateway", false},
                                        {"chained", false}}));

    EXPECT_EQ(ok(h, "probe_carrier"), Json(nullptr));
    // With TLS refused, cloudflare-dns.com fails first and dns.google is then tried, so the error
    // names the second host. The list at the end shows this as one lookup for the good probe and
    // two for this one.
    world.refuse_tls = true;
    EXPECT_EQ(ok(h, "probe_carrier"),
              "dns.google: the handshake did not complete: the server closed the connection during the handshake");
    // The bridge request uses TLS as well and would fail if this stayed on.
    world.refuse_tls = false;

    // The spaces around the country are accepted.
    EXPECT_EQ(ok(h, "fetch_bridges", {{"country", " IR "}}), (Json{"obfs4 192.0.2.1:443 FP cert=x iat-mode=0"}));

    // Every host was asked of the tunnel by name.
    EXPECT_EQ(asked_of_the_tunnel(),
              (std::vector<std::string>{"speed.cloudflare.com:80", "www.cloudflare.com:80", "cloudflare-dns.com:443",
                                        "cloudflare-dns.com:443", "dns.google:443", "bridges.torproject.org:443"}));
}

TEST_F(ProbesThroughTheHarness, WithoutAStandInTheDoublesTunnelStillAnswersTheRoundTrip) {
    ::unsetenv("VELCOR_DOUBLE_OUTSIDE");
    Harness h(env());
    ASSERT_TRUE(ask(h, "start_core", start_args).contains("ok"));
    auto round_trips = [&] {
        std::ifstream in(socks_log);
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line == "1.1.1.1:80";
        return n;
    };
    // Waiting for several round trips gives the program time to misjudge the tunnel; checking for
    // a reconnect straight after connecting would prove little.
    ASSERT_TRUE(eventually([&] { return round_trips() >= 4; }, std::chrono::seconds(60)));
    EXPECT_EQ(ok(h, "core_status").value("state", ""), "connected");
    EXPECT_FALSE(h.seen([](const Json& l) {
        return l.value("event", "") == "core-status" && l["payload"]["state"] == "reconnecting";
    }));
    ask(h, "stop_core");
}

TEST_F(ProbesThroughTheHarness, ASlowTunnelMovesToAnotherGateway) {
    // Set before the start, so that not even the first round trip gets an answer.
    world.silent_round_trips = true;
    Harness h(env());
    ASSERT_TRUE(ask(h, "start_core", start_args).contains("ok"));
    ASSERT_TRUE(h.wait_for([](const Json& l) {
        return l.value("event", "") == "core-status" && l["payload"]["state"] == "reconnecting" &&
               l["payload"]["statusMessage"] == "Finding a faster gateway";
    }));
    // Counts only the core's connect runs without --mim, so that a run with that flag is not taken
    // for the second attempt.
    auto connect_runs = [&] {
        std::vector<Json> runs;
        for (auto& r : session.records()) {
            bool mim = false;
            for (const auto& a : r["args"]) mim = mim || a == "--mim";
            if (r["mode"] == "connect" && !mim) runs.push_back(r);
        }
        return runs;
    };
    // The event comes before the new core has recorded its run, so the record is awaited before
    // index 1 is read.
    ASSERT_TRUE(eventually([&] { return connect_runs().size() >= 2; }, std::chrono::seconds(60)));
    const auto second = connect_runs()[1]["args"];
    // The second run must carry this flag, which is how the move to another gateway shows in the
    // core's arguments.
    EXPECT_NE(std::find(second.begin(), second.end(), "--no-quick-reconnect"), second.end()) << second.dump();
    ask(h, "stop_core");
}

} // namespace
