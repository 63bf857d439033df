// The chain engine state against the engine double: starts, refusals, the
// waits, stops that overtake a start, concurrent starts, the output in the
// log, and the node operations over provider fixtures.
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <signal.h>

#include <fstream>
#include <future>
#include <mutex>
#include <set>
#include <thread>

#include "chain/chain.hpp"
#include "chain/chain_config.hpp"
#include "chain/chain_internal.hpp"
#include "chain/chain_nodes.hpp"
#include "core_supervisor/core_supervisor.hpp"
#include "doubles/chain-engine-double/chain_engine_double.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "support/fake_app.hpp"

namespace {

using chain_engine_double::process_alive;
using testing_support::eventually;
using Json = nlohmann::json;

struct Rig {
    testing_support::FakeApp app;
    CoreSupervisor supervisor;
    chain_engine_double::Session session{app.root() / "double"};
    Chain chain;

    explicit Rig(double timings_scale = 0.2) : app(timings_scale) {
        chain_engine_double::place(app.paths().resource_dir);
    }
    ~Rig() {
        chain.stop();
        for (int pid : session.runs()) EXPECT_FALSE(process_alive(pid)) << "engine " << pid << " left running";
    }
    int alive() const {
        int n = 0;
        for (int pid : session.runs()) n += process_alive(pid) ? 1 : 0;
        return n;
    }
    bool requested(const std::string& request) const {
        for (const auto& r : session.records())
            if (r.contains("request") && r["request"] == request) return true;
        return false;
    }
    std::filesystem::path providers() const { return app.paths().app_dir / "chain" / "providers"; }
};

ChainLaunch direct_chain(std::string manual = "ss://x@127.0.0.1:1#Alpha") {
    ChainLaunch l;
    l.settings.enabled = true;
    l.settings.throughTunnel = false;
    l.settings.manual = std::move(manual);
    l.socks_port = 0;
    return l;
}

ChainHop hop(CarrierKind kind, bool fits_quic) {
    ChainHop h;
    h.carrier = kind;
    h.socks = "127.0.0.1:9";
    h.udp = fits_quic;
    return h;
}

TEST(ChainEngine, StartsRecordsItsRunAndStopsWithoutLeavingIt) {
    Rig rig;
    rig.session.set_script({{"log", {"level=warning msg=\"slow\"", "level=error level=warning msg=\"both\""}}});
    auto started = rig.chain.start(rig.app, rig.supervisor, direct_chain());
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(rig.chain.listen_address(), *started);
    EXPECT_TRUE(started->starts_with("127.0.0.1:"));
    auto controller = rig.chain.controller();
    ASSERT_TRUE(controller.ok());
    EXPECT_EQ(controller->secret.size(), 32u);

    const auto runs = rig.session.records();
    ASSERT_FALSE(runs.empty());
    const auto folder = rig.app.paths().app_dir / "chain";
    EXPECT_EQ(runs.front()["args"], Json::array({"-f", (folder / "config.yaml").string(), "-d", folder.string()}));

    EXPECT_TRUE(eventually([&] {
        int seen = 0;
        for (const auto& e : rig.supervisor.log().entries()) {
            if (e.stream != "chain") continue;
            seen += e.message == "level=warning msg=\"slow\"" && e.level == "warn";
            seen += e.message == "level=error level=warning msg=\"both\"" && e.level == "error";
            seen += e.message.find("proxy listening at") != std::string::npos && e.level == "info";
        }
        return seen == 3;
    }));

    rig.chain.stop();
    EXPECT_EQ(rig.chain.listen_address(), std::nullopt);
    EXPECT_EQ(rig.alive(), 0);
    auto gone = rig.chain.controller();
    ASSERT_FALSE(gone.ok());
    EXPECT_EQ(gone.error(), "the chain is not running");
    rig.chain.stop(); // nothing runs: nothing happens
}

// Before, nothing watched the engine: a killed one still counted as running,
// with its listener handed out.
TEST(ChainEngine, AnEngineThatEndsByItselfIsToldOfAndCountsAsStopped) {
    Rig rig;
    std::mutex told_mutex;
    std::vector<std::string> told;
    rig.chain.on_unexpected_end([&](std::string reason) {
        std::lock_guard lock(told_mutex);
        told.push_back(std::move(reason));
    });
    const auto told_count = [&] {
        std::lock_guard lock(told_mutex);
        return told.size();
    };
    ASSERT_TRUE(rig.chain.start(rig.app, rig.supervisor, direct_chain()).ok());
    ASSERT_EQ(::kill(rig.session.runs().back(), SIGKILL), 0);
    ASSERT_TRUE(eventually([&] { return told_count() == 1; }));
    EXPECT_EQ(told[0], "the chain engine exited with signal: 9 (SIGKILL)");
    EXPECT_FALSE(rig.chain.listen_address());
    EXPECT_FALSE(rig.chain.fronted_hops());
    EXPECT_EQ(rig.chain.controller().error(), "the chain is not running");

    // Engines that a newer start or a stop ends are no news.
    ASSERT_TRUE(rig.chain.start(rig.app, rig.supervisor, direct_chain()).ok());
    ASSERT_TRUE(rig.chain.start(rig.app, rig.supervisor, direct_chain()).ok());
    EXPECT_TRUE(rig.chain.listen_address());
    rig.chain.stop();
    EXPECT_EQ(told_count(), 1u); // the stop waited for the engine's watcher
}

// Before, the stop joined readers that waited for the end of the pipes, which
// a process the engine left behind held open: the stop hung as long as it did.
TEST(ChainEngine, AStopDoesNotWaitOnAProcessTheEngineLeftHoldingItsOutput) {
    Rig rig;
    rig.session.set_script({{"leave-child", true}});
    ASSERT_TRUE(rig.chain.start(rig.app, rig.supervisor, direct_chain()).ok());
    int left = 0;
    ASSERT_TRUE(eventually([&] {
        for (const auto& r : rig.session.records())
            if (r.contains("left")) left = r["left"].get<int>();
        return left > 0;
    }));
    auto stopped = std::async(std::launch::async, [&] { rig.chain.stop(); });
    const bool ended = stopped.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_TRUE(process_alive(left)); // it still holds the pipes
    ::kill(left, SIGKILL);
    EXPECT_TRUE(ended);
}

// Before, the engine's output was read in whole lines: one without an end
// grew the program without limit.
TEST(ChainEngine, AnEndlessLineOfTheEngineIsCutAtTheLineBound) {
    Rig rig;
    rig.session.set_script({{"endless-line", 3LL << 20}});
    ASSERT_TRUE(rig.chain.start(rig.app, rig.supervisor, direct_chain()).ok());
    const std::string marker(platform::kLineCutMarker);
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : rig.supervisor.log().entries())
            // Cut there, or shorter still by the log's own bound on a message.
            if (e.stream == "chain" && e.message.ends_with(marker))
                return e.message.size() <= platform::kLongestLine + marker.size();
        return false;
    }));
}

// Before, one line that was not UTF-8 ended the reading of the engine's
// output: the engine's next line then met a closed pipe and the chain
// never answered. Each such line is logged with U+FFFD where its stray
// bytes were, and every line after it still arrives.
TEST(ChainEngine, LinesThatAreNotUtf8AreLoggedAndTheOutputIsReadOn) {
    struct Case {
        const char* what;
        std::string line;
        std::string logged;
    };
    const Case cases[] = {
        {"a stray byte", "level=warning bad \xff byte", "level=warning bad \uFFFD byte"},
        {"a character cut short", "cut \xe2\x82", "cut \uFFFD"},
        {"an overlong slash", "path \xc0\xaf here", "path \uFFFD\uFFFD here"},
        {"a surrogate", "\xed\xa0\x80 alone", "\uFFFD\uFFFD\uFFFD alone"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoreSupervisor log;
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        const std::string output = "first\n" + c.line + "\r\nlast\n";
        ASSERT_EQ(::write(fds[1], output.data(), output.size()), static_cast<ssize_t>(output.size()));
        ::close(fds[1]);
        chain::read_chain_output(log, platform::UniqueFd(fds[0]), platform::UniqueFd(), "chain");
        std::vector<std::string> messages;
        for (const auto& e : log.log().entries()) messages.push_back(e.message);
        EXPECT_EQ(messages, (std::vector<std::string>{"first", c.logged, "last"}));
    }
}

TEST(ChainEngine, TheMixedListenerTakesThePreferredPortWhenItIsFree) {
    Rig rig;
    auto port = platform::free_loopback_port();
    ASSERT_TRUE(port.ok());
    auto launch = direct_chain();
    launch.socks_port = *port;
    auto started = rig.chain.start(rig.app, rig.supervisor, launch);
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_EQ(*started, "127.0.0.1:" + std::to_string(*port));
}

bool accepts(const std::string& address) {
    auto to = platform::SocketAddress::parse(address);
    return to && platform::connect_tcp(*to, std::chrono::seconds(2)).ok();
}

// Make before break: before, every start ended the running engine first, so
// whatever was pointed at it met a freed port until the new one listened.
TEST(ChainEngine, AStartBesideTheRunningEngineLeavesItCarryingUntilItIsRetired) {
    Rig rig;
    auto port = platform::free_loopback_port();
    ASSERT_TRUE(port.ok());
    auto launch = direct_chain("ss://a@h:1#First");
    launch.socks_port = *port;
    auto first = rig.chain.start(rig.app, rig.supervisor, launch);
    ASSERT_TRUE(first.ok()) << first.error();
    ASSERT_EQ(*first, "127.0.0.1:" + std::to_string(*port));
    const int first_pid = rig.session.runs().front();

    const auto ready = rig.app.root() / "ready";
    rig.session.set_script({{"ready-file", ready.string()}});
    launch = direct_chain("ss://b@h:1#Second");
    launch.socks_port = *port;
    launch.beside_running = true;
    auto second = std::async(std::launch::async, [&] { return rig.chain.start(rig.app, rig.supervisor, launch); });
    ASSERT_TRUE(eventually([&] { return rig.session.runs().size() == 2 && rig.requested("GET /version"); }));
    // While the new one is not ready, the old one is the engine, and carries.
    EXPECT_EQ(rig.chain.listen_address(), *first);
    EXPECT_TRUE(process_alive(first_pid));
    EXPECT_TRUE(accepts(*first));

    std::ofstream(ready) << "";
    auto started = second.get();
    ASSERT_TRUE(started.ok()) << started.error();
    EXPECT_NE(*started, *first); // a port of its own: the old one still holds its port
    EXPECT_EQ(rig.chain.listen_address(), *started);
    EXPECT_TRUE(process_alive(first_pid)) << "the old engine ended before anything could move off it";
    EXPECT_TRUE(accepts(*first));

    rig.chain.retire(*started); // not the one kept aside
    EXPECT_TRUE(process_alive(first_pid));
    rig.chain.retire(*first);
    EXPECT_FALSE(process_alive(first_pid));
    EXPECT_EQ(rig.alive(), 1);
    auto nodes = rig.chain.nodes(true);
    ASSERT_TRUE(nodes.ok()) << nodes.error();
    ASSERT_EQ(nodes->size(), 1u);
    EXPECT_EQ(nodes->front().name, "Second");
}

TEST(ChainEngine, ANewEngineThatFailsBesideTheRunningOneLeavesItRunning) {
    Rig rig;
    auto first = rig.chain.start(rig.app, rig.supervisor, direct_chain());
    ASSERT_TRUE(first.ok()) << first.error();
    rig.session.set_script({{"no-controller", true}});
    auto launch = direct_chain();
    launch.beside_running = true;
    auto second = rig.chain.start(rig.app, rig.supervisor, launch);
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(rig.chain.listen_address(), *first);
    EXPECT_EQ(rig.alive(), 1);
    EXPECT_TRUE(accepts(*first));
    rig.chain.retire(*first); // nothing was put aside
    EXPECT_EQ(rig.alive(), 1);
}

// Before, an engine started again while another process held the port it
// had shown moved to a port of the system's choosing, and the address the
// user was given stayed with that process.
TEST(ChainEngine, APortTheEngineMustKeepIsNeverSwappedForAnother) {
    Rig rig;
    auto squatter = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
    ASSERT_TRUE(squatter.ok());
    auto held = squatter->local_address();
    ASSERT_TRUE(held.ok());
    auto launch = direct_chain();
    launch.socks_port = held->port;
    launch.port_required = true;
    auto refused = rig.chain.start(rig.app, rig.supervisor, launch);
    ASSERT_FALSE(refused.ok());
    EXPECT_TRUE(refused.error().starts_with("the chain cannot listen on " + held->to_string() +
                                            ", the address this connection offers, because another program holds it"))
        << refused.error();
    EXPECT_TRUE(rig.session.runs().empty());
    launch.port_required = false; // a first start takes another port
    auto moved = rig.chain.start(rig.app, rig.supervisor, launch);
    ASSERT_TRUE(moved.ok()) << moved.error();
    EXPECT_NE(*moved, held->to_string());
}

TEST(ChainEngine, RefusalsStopTheOlderEngineAndStartNothing) {
    struct Case {
        const char* name;
        ChainLaunch launch;
        const char* refusal;
    };
    std::vector<Case> cases;
    {
        auto l = direct_chain("  \n ");
        l.settings.sources = {{"off", "https://a", false}, {"blank", "   ", true}};
        cases.push_back({"nothing to list", l, "add a subscription or a config before turning the chain on"});
    }
    {
        auto l = direct_chain();
        l.settings.throughTunnel = true;
        cases.push_back(
            {"through a tunnel that is not there", l, "connect first, or turn off \"dial nodes through the tunnel\""});
    }
    {
        auto l = direct_chain();
        l.settings.enabled = false;
        l.full_tunnel = true;
        cases.push_back({"full tunnel alone", l, "connect first: full tunnel has nothing to forward to"});
    }
    {
        auto l = direct_chain();
        l.settings.enabled = false;
        l.hops = std::vector{hop(CarrierKind::velcor, true)};
        cases.push_back({"the core alone", l, "the chain has nothing to carry"});
    }
    {
        auto l = direct_chain();
        l.settings.enabled = false;
        cases.push_back({"nothing at all", l, "the chain has nothing to carry"});
    }
    {
        // A stop came between the connection's own check and this start's turn.
        auto l = direct_chain();
        l.still_wanted = [] { return false; };
        cases.push_back({"no longer wanted", l, "the chain was stopped while it was starting"});
    }
    Rig rig;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(rig.chain.start(rig.app, rig.supervisor, direct_chain()).ok());
        const auto before = rig.session.runs().size();
        auto refused = rig.chain.start(rig.app, rig.supervisor, c.launch);
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error(), c.refusal);
        EXPECT_EQ(rig.chain.listen_address(), std::nullopt);
        EXPECT_EQ(rig.session.runs().size(), before);
        EXPECT_EQ(rig.alive(), 0);
    }
}

TEST(ChainEngine, TheEngineIsLookedUpThroughItsVariableThenBesideTheProgram) {
    Rig rig;
    std::filesystem::remove(rig.app.paths().resource_dir / "mihomo");
    for (const char* value : {"   ", "/nonexistent/mihomo"}) {
        ::setenv("CORBELLANE_MIHOMO_PATH", value, 1);
        auto missing = rig.chain.start(rig.app, rig.supervisor, direct_chain());
        ASSERT_FALSE(missing.ok());
        EXPECT_EQ(missing.error(), "the chain engine is missing from this installation");
    }
    chain_engine_double::place(rig.app.paths().resource_dir / "binaries");
    EXPECT_TRUE(rig.chain.start(rig.app, rig.supervisor, direct_chain()).ok());
    ::setenv("CORBELLANE_MIHOMO_PATH", chain_engine_double::binary().c_str(), 1);
    std::filesystem::remove(rig.app.paths().resource_dir / "binaries" / "mihomo");
    EXPECT_TRUE(rig.chain.start(rig.app, rig.supervisor, direct_chain()).ok());
    ::unsetenv("CORBELLANE_MIHOMO_PATH");
}

TEST(ChainEngine, TheFullTunnelWaitsForTheDevice) {
    Rig rig;
    auto launch = direct_chain();
    launch.full_tunnel = true;
    launch.hops = std::vector{hop(CarrierKind::velcor, true)};
    auto refused = rig.chain.start(rig.app, rig.supervisor, launch);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), chain::kTunNeedsPermission);
    EXPECT_EQ(rig.alive(), 0);
    EXPECT_EQ(rig.chain.listen_address(), std::nullopt);

    rig.session.set_script({{"tun", true}});
    auto up = rig.chain.start(rig.app, rig.supervisor, launch);
    ASSERT_TRUE(up.ok()) << up.error();
    EXPECT_TRUE(rig.requested("GET /configs"));
}

// One request through the engine's mixed listener, as an application under
// the full tunnel makes it; with `answered`, once its answer (or its end) came.
std::optional<platform::TcpStream> request_through(const std::string& mixed, bool answered) {
    auto c = platform::connect_tcp(*platform::SocketAddress::parse(mixed), std::chrono::seconds(5));
    if (!c || !c->set_read_timeout(std::chrono::seconds(20)).ok()) return std::nullopt;
    if (!c->write_all("GET http://www.example.org/ HTTP/1.1\r\nHost: www.example.org\r\n\r\n").ok())
        return std::nullopt;
    if (answered) {
        char byte = 0;
        (void)c->read_some(std::span<char>(&byte, 1));
    }
    return std::move(*c);
}

bool dialled(const platform::TcpListener& listener) {
    pollfd waiting{listener.fd(), POLLIN, 0};
    return ::poll(&waiting, 1, 0) > 0;
}

// A full tunnel's start whose one hop is `listener`, with the chain on (its
// nodes dialled through the hop) or not.
ChainLaunch full_tunnel_to(const platform::TcpListener& listener, bool chain_on) {
    auto launch = direct_chain();
    launch.settings.enabled = chain_on;
    launch.settings.throughTunnel = chain_on;
    launch.full_tunnel = true;
    auto only = hop(CarrierKind::velcor, true);
    only.socks = listener.local_address()->to_string();
    launch.hops = std::vector{only};
    return launch;
}

// While the tunnel behind it is down, the full tunnel's engine keeps its
// device and turns everything away: a process that took the dead hop's port
// is dialled before the hold and never after it.
TEST(ChainEngine, AHeldFullTunnelDialsNothing) {
    Rig rig;
    rig.session.set_script({{"tun", true}});
    auto squatter = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
    ASSERT_TRUE(squatter.ok()) << squatter.error();
    EXPECT_FALSE(rig.chain.hold_traffic().ok()); // nothing runs yet
    auto mixed = rig.chain.start(rig.app, rig.supervisor, full_tunnel_to(*squatter, false));
    ASSERT_TRUE(mixed.ok()) << mixed.error();
    auto before = request_through(*mixed, false);
    ASSERT_TRUE(before);
    ASSERT_TRUE(eventually([&] { return dialled(*squatter); }));
    (void)squatter->accept();

    ASSERT_TRUE(rig.chain.hold_traffic().ok());
    EXPECT_TRUE(rig.requested("PUT /proxies/carry"));
    ASSERT_TRUE(request_through(*mixed, true));
    EXPECT_FALSE(dialled(*squatter));
    EXPECT_EQ(rig.chain.listen_address(), *mixed); // the engine, and its device, stay
}

// Once the tunnel carries again, the held engine carries again through its
// control port: the same engine, its device never down, dials the hop again.
TEST(ChainEngine, AHeldFullTunnelCarriesAgainWithoutARestart) {
    for (const bool chain_on : {false, true}) {
        SCOPED_TRACE(chain_on ? "with the chain" : "without the chain");
        Rig rig;
        rig.session.set_script({{"tun", true}});
        auto hop_listener = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
        ASSERT_TRUE(hop_listener.ok()) << hop_listener.error();
        EXPECT_FALSE(rig.chain.carry_traffic().ok()); // nothing runs yet
        auto mixed = rig.chain.start(rig.app, rig.supervisor, full_tunnel_to(*hop_listener, chain_on));
        ASSERT_TRUE(mixed.ok()) << mixed.error();
        ASSERT_TRUE(rig.chain.hold_traffic().ok());
        ASSERT_TRUE(request_through(*mixed, true));
        EXPECT_FALSE(dialled(*hop_listener));

        // The group takes only its own members: a wrong name would be refused.
        ASSERT_TRUE(rig.chain.carry_traffic().ok());
        auto after = request_through(*mixed, false);
        ASSERT_TRUE(after);
        EXPECT_TRUE(eventually([&] { return dialled(*hop_listener); }));
        EXPECT_EQ(rig.session.runs().size(), 1u);
        EXPECT_EQ(rig.alive(), 1);
        EXPECT_EQ(rig.chain.listen_address(), *mixed);
    }
}

// Without the full tunnel there is no carry group to switch.
TEST(ChainEngine, OnlyTheFullTunnelsEngineHoldsAndCarriesAgain) {
    Rig rig;
    ASSERT_TRUE(rig.chain.start(rig.app, rig.supervisor, direct_chain()).ok());
    EXPECT_EQ(rig.chain.hold_traffic().error(), "the chain runs without the full tunnel");
    EXPECT_EQ(rig.chain.carry_traffic().error(), "the chain runs without the full tunnel");
    EXPECT_FALSE(rig.requested("PUT /proxies/carry"));
}

TEST(ChainEngine, AnEngineThatNeverAnswersIsEndedAfterTheReadyWait) {
    Rig rig;
    rig.session.set_script({{"no-controller", true}});
    auto started = rig.chain.start(rig.app, rig.supervisor, direct_chain());
    ASSERT_FALSE(started.ok());
    EXPECT_TRUE(started.error().starts_with("the chain did not become ready: the chain is not answering: "))
        << started.error();
    EXPECT_EQ(rig.alive(), 0);
}

// Before, a stop during a start's wait found nothing to stop, and the start
// then recorded an engine nobody had asked for any more.
TEST(ChainEngine, AStopDuringAStartEndsTheEngineItWasWaitingFor) {
    Rig rig;
    rig.session.set_script({{"ready-file", (rig.app.root() / "ready").string()}});
    auto start =
        std::async(std::launch::async, [&] { return rig.chain.start(rig.app, rig.supervisor, direct_chain()); });
    ASSERT_TRUE(eventually([&] { return rig.requested("GET /version"); }));
    rig.chain.stop();
    auto started = start.get();
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "the chain was stopped while it was starting");
    EXPECT_EQ(rig.alive(), 0);
    EXPECT_EQ(rig.chain.listen_address(), std::nullopt);
}

// Before, a stop waited for the start's request in flight: 30 s on a silent
// control port, for ever on one that trickles or answers without end (and
// the endless answer was held whole in memory).
TEST(ChainEngine, AStopCutsAStartShortWhateverTheControlPortDoes) {
    for (const char* how : {"silent", "trickle", "endless"}) {
        SCOPED_TRACE(how);
        Rig rig(1.0); // the nominal deadlines: 12 s for the wait, 30 s a request
        rig.session.set_script({{"control", how}});
        auto start =
            std::async(std::launch::async, [&] { return rig.chain.start(rig.app, rig.supervisor, direct_chain()); });
        // Recorded once the double has the whole request: its answer is under way.
        ASSERT_TRUE(eventually([&] { return rig.requested("GET /version"); }));
        auto stop = std::async(std::launch::async, [&] { rig.chain.stop(); });
        ASSERT_EQ(stop.wait_for(std::chrono::seconds(5)), std::future_status::ready) << "the stop did not cut it short";
        ASSERT_EQ(start.wait_for(std::chrono::seconds(5)), std::future_status::ready);
        auto started = start.get();
        ASSERT_FALSE(started.ok());
        EXPECT_EQ(started.error(), "the chain was stopped while it was starting");
        EXPECT_EQ(rig.alive(), 0);
    }
}

// Before, two starts at once wrote one folder and the earlier engine could
// stay running unrecorded.
TEST(ChainEngine, OverlappingStartsEndWithTheNewerOneAloneRunning) {
    Rig rig;
    const auto ready = rig.app.root() / "ready";
    rig.session.set_script({{"ready-file", ready.string()}});
    auto first = std::async(std::launch::async,
                            [&] { return rig.chain.start(rig.app, rig.supervisor, direct_chain("ss://a@h:1#First")); });
    ASSERT_TRUE(eventually([&] { return rig.requested("GET /version"); }));
    auto second = std::async(std::launch::async, [&] {
        return rig.chain.start(rig.app, rig.supervisor, direct_chain("ss://b@h:1#Second"));
    });
    ASSERT_TRUE(eventually([&] { return rig.session.runs().size() == 2; }));
    std::ofstream(ready) << "";
    auto a = first.get();
    auto b = second.get();
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error(), "the chain was stopped while it was starting");
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_EQ(rig.alive(), 1);
    auto nodes = rig.chain.nodes(true);
    ASSERT_TRUE(nodes.ok()) << nodes.error();
    ASSERT_EQ(nodes->size(), 1u);
    EXPECT_EQ(nodes->front().name, "Second");
}

std::string base64(std::string_view in) {
    static constexpr char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::uint32_t acc = 0;
    int bits = 0;
    for (unsigned char c : in) {
        acc = (acc << 8) | c;
        bits += 8;
        while (bits >= 6) {
            bits -= 6;
            out.push_back(k[(acc >> bits) & 63]);
        }
    }
    if (bits > 0) out.push_back(k[(acc << (6 - bits)) & 63]);
    while (out.size() % 4) out.push_back('=');
    return out;
}

TEST(ChainEngine, NodesAreSortedAndMarkedFromTheProviderFiles) {
    Rig rig;
    const std::string url = "https://sub.example/list";
    std::filesystem::create_directories(rig.providers());
    // The subscription's cache: base64 of share links.
    std::ofstream(rig.providers() / (chain::provider_file_stem(url) + ".yaml"))
        << base64("vless://id@h:443?security=reality&pbk=k#My%20Node\nvless://id@h:443?security=tls#Plain\n");
    rig.session.set_script({{"history", {{"Plain", 120}, {"Fast", 80}, {"Zero", 0}}}});
    ChainLaunch launch;
    launch.settings.enabled = true;
    launch.settings.throughTunnel = true;
    launch.settings.sources = {{"list", url, true}};
    launch.settings.manual =
        "tuic://u@h:1#Tuic Node\n"
        "- {name: \"Node A\", type: vless, server: h, port: 1, reality-opts: {public-key: k}}\n"
        "hysteria2://p@h:1?security=reality#Both\n"
        "ss://x@h:1#Zero\n"
        "ss://x@h:1#Fast\n";
    launch.hops = std::vector{hop(CarrierKind::tor, false)};
    launch.socks_port = 0;
    ASSERT_TRUE(rig.chain.start(rig.app, rig.supervisor, launch).ok());

    auto nodes = rig.chain.nodes(false);
    ASSERT_TRUE(nodes.ok()) << nodes.error();
    std::vector<std::string> order;
    for (const auto& n : *nodes) order.push_back(n.name + "/" + n.source);
    EXPECT_EQ(order, (std::vector<std::string>{"Fast/manual", "Plain/source0", "Both/manual", "My Node/source0",
                                               "Node A/manual", "Tuic Node/manual", "Zero/manual"}));
    std::map<std::string, ChainNode> by_name;
    for (const auto& n : *nodes) by_name[n.name] = n;
    EXPECT_EQ(by_name["Fast"].delay, 80u);
    EXPECT_EQ(by_name["Zero"].delay, std::nullopt);
    EXPECT_EQ(by_name["My Node"].unusable, std::string(chain::kRealityNote));
    EXPECT_EQ(by_name["Node A"].unusable, std::string(chain::kRealityNote));
    EXPECT_EQ(by_name["Both"].unusable, std::string(chain::kRealityNote));
    EXPECT_EQ(by_name["Plain"].unusable, std::nullopt);
    EXPECT_EQ(by_name["Tuic Node"].kind, "tuic");
    EXPECT_EQ(by_name["Tuic Node"].unusable, chain::quic_note("tuic", CarrierKind::tor));
    // The page labels each by its kind, never by the sentence.
    for (const auto& [name, kind] : std::vector<std::pair<std::string, std::string_view>>{
             {"My Node", kUnusableReality}, {"Both", kUnusableReality}, {"Tuic Node", kUnusableQuic}, {"Plain", ""}})
        EXPECT_EQ(by_name[name].unusable_kind, kind) << name;

    // With every hop fit for QUIC the same node is usable.
    auto fine = rig.chain.nodes(true);
    ASSERT_TRUE(fine.ok());
    for (const auto& n : *fine)
        if (n.name == "Tuic Node") {
            EXPECT_EQ(n.unusable, std::nullopt);
            EXPECT_EQ(n.unusable_kind, "");
        }
}

TEST(ChainEngine, TestAndSelectGoThroughTheControlInterface) {
    Rig rig;
    rig.session.set_script({{"delays", {{"Alpha", 0}, {"Slow", -1}}}});
    auto launch = direct_chain("ss://x@h:1#Alpha\nss://x@h:1#Slow\nss://x@h:1#Q\"uote\\");
    ASSERT_TRUE(rig.chain.start(rig.app, rig.supervisor, launch).ok());

    auto zero = rig.chain.test_node("manual", "Alpha");
    ASSERT_TRUE(zero.ok());
    EXPECT_EQ(*zero, 0u);
    for (const char* silent : {"Slow", "Nobody"}) {
        auto none = rig.chain.test_node("manual", silent);
        ASSERT_TRUE(none.ok()) << silent;
        EXPECT_EQ(*none, std::nullopt) << silent;
    }
    EXPECT_TRUE(
        rig.requested("GET /providers/proxies/manual/Alpha/healthcheck?url=http%3A%2F%2Fcp.cloudflare.com%2F"
                      "generate_204&timeout=8000"));

    ASSERT_TRUE(rig.chain.select_node("Q\"uote\\").ok());
    bool escaped = false;
    for (const auto& r : rig.session.records())
        escaped =
            escaped || (r.value("request", "") == "PUT /proxies/exit" && r["body"] == "{\"name\":\"Q\\\"uote\\\\\"}");
    EXPECT_TRUE(escaped);
    auto unknown = rig.chain.select_node("Nobody");
    ASSERT_FALSE(unknown.ok());
    EXPECT_EQ(unknown.error(), "the chain refused that request (404)");

    rig.chain.stop();
    for (auto e : {rig.chain.nodes(true).ok(), rig.chain.select_node("Alpha").ok()}) EXPECT_FALSE(e);
    auto not_running = rig.chain.test_node("manual", "Alpha");
    ASSERT_FALSE(not_running.ok());
    EXPECT_EQ(not_running.error(), "the chain is not running");
}

} // namespace

namespace {

// Before, a restarted engine began at the group's first node while the page
// still showed the one the user had picked.
TEST(ChainEngine, AStartPicksTheChosenNodeAgain) {
    Rig rig;
    auto launch = direct_chain("ss://x@h:1#Alpha\nss://x@h:1#Beta");
    launch.settings.node = "Beta";
    ASSERT_TRUE(rig.chain.start(rig.app, rig.supervisor, launch).ok());
    auto controller = rig.chain.controller();
    ASSERT_TRUE(controller.ok());
    auto now = chain::chain_api_request(*controller, "GET", "/proxies/exit", std::nullopt);
    ASSERT_TRUE(now.ok()) << now.error();
    EXPECT_EQ(Json::parse(*now)["now"], "Beta");

    // A node that is gone is reported; the engine runs all the same.
    launch.settings.node = "Gone";
    ASSERT_TRUE(rig.chain.start(rig.app, rig.supervisor, launch).ok());
    bool warned = false;
    for (const auto& e : rig.supervisor.log().entries())
        warned = warned || e.message == "the chain could not pick Gone again: the chain refused that request (404)";
    EXPECT_TRUE(warned);
}

} // namespace
