// set_full_tunnel and set_chain as decision tables over fake services, and
// overlapping set_chain calls against the engine double.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "chain/chain.hpp"
#include "chain/chain_service.hpp"
#include "chain/chain_switches.hpp"
#include "core_supervisor/follow_up_fakes.hpp"
#include "core_supervisor/supervisor_internal.hpp"
#include "doubles/chain-engine-double/chain_engine_double.hpp"
#include "support/fake_app.hpp"

namespace {

using core_supervisor::inner_of;
using Calls = std::vector<std::string>;

// Stands in for the chain engine. It writes starts and stops to the same log as the fake proxy and
// LAN share, so a table can pin the order across the three services, and its outcome is set
// beforehand through the public fields.
class ScriptedEngine final : public core_supervisor::ChainEngineService {
public:
    explicit ScriptedEngine(fakes::CallLog& log) : log_(log) {}
    platform::Result<std::string> start(const core_supervisor::ChainStart& s) override {
        std::string hops;
        // Absent hops and an empty list both log as "hops=", which is what the case dialling
        // directly without a connection expects. Two hops would be joined by a comma.
        if (s.hops)
            for (const auto& h : *s.hops) hops += std::string(hops.empty() ? "" : ",") + h.socks;
        // Logged before the outcome is decided, so a start that is refused still shows among the
        // calls.
        log_.add("chain.start hops=" + hops + " device=" + (s.full_tunnel ? "yes" : "no") +
                 " chain=" + (s.settings.enabled ? "on" : "off"));
        // A new start ends the previous run even when it then fails. After a failed start
        // listen_address() is therefore empty, and callers cannot go on using the old port.
        running.reset();
        if (refusal) return platform::fail(*refusal);
        // Fails only a start that asks for the device, so the fallback start without it succeeds
        // on the same fake.
        if (device_fails && s.full_tunnel) return platform::fail("the full-tunnel device did not come up");
        running = "127.0.0.1:7000";
        return *running;
    }
    void stop() override {
        // Logged even if nothing was running, which is why "chain.stop" appears in cases that
        // never had an engine.
        log_.add("chain.stop");
        running.reset();
    }
    std::optional<std::string> listen_address() override { return running; }

    // Checked before device_fails and never cleared by start(), so once set it fails every later
    // start as well.
    std::optional<std::string> refusal;
    bool device_fails = false; // every start that asks for the device fails
    std::optional<std::string> running;

private:
    fakes::CallLog& log_;
};

class Elevation final : public core_supervisor::ElevationCheck {
public:
    bool elevated() override { return value; }
    // Not elevated unless a case says so. Cases that need the device must set this before the
    // call.
    bool value = false;
};

struct Rig {
    // Declared first because the engine keeps a reference to it and the supervisor is wired to
    // fakes made from it. Members are destroyed in reverse order, so the log outlives both.
    fakes::CallLog calls;
    CoreSupervisor sup;
    std::shared_ptr<ScriptedEngine> engine = std::make_shared<ScriptedEngine>(calls);
    std::shared_ptr<Elevation> elevation = std::make_shared<Elevation>();

    Rig() {
        // The engine and the elevation check are shared with the supervisor, so a case can still
        // change their fields after the wiring.
        sup.wire({.system_proxy = calls.system_proxy(),
                  .chain = engine,
                  .lan_share = calls.lan_share(),
                  .elevation = elevation});
    }
    // A direct connection whose core listens on 127.0.0.1:1900, or (with
    // `hops`) a chained one whose hops are stored.
    void connect(CoreProfile profile, std::optional<std::vector<core_supervisor::CarrierHop>> hops = std::nullopt,
                 bool connected = true) {
        // Writes the supervisor's inner state directly instead of starting a core, so nothing is
        // logged by the arrangement. Each group of fields is set under its own mutex, and one lock
        // is released before the next is taken.
        auto& in = inner_of(sup);
        {
            std::lock_guard lock(in.status_mutex);
            // The address and pid below are filled in either way, so the state alone tells a core
            // that carries traffic from one that does not yet.
            in.status.state = connected ? "connected" : "connecting";
            in.status.socksAddress = "127.0.0.1:1900";
            in.status.pid = 42;
        }
        {
            std::lock_guard lock(in.connection_mutex);
            // Stamped with the generation the supervisor holds at this moment, so the connection
            // matches it.
            in.connection = core_supervisor::ActiveConnection{std::move(profile), in.generation.load(), 0};
        }
        std::lock_guard lock(in.hops_mutex);
        in.hops = std::move(hops);
    }
    // The share is open and the desktop's proxy points at `target`, as the
    // connection's follow-ups left them.
    void sharing_behind_proxy(core_supervisor::ProxyTarget target) {
        // Sets what the fakes report rather than calling them, so the tables do not see this as a
        // proxy or share call. It decides whether a failed start is expected to log kWarnHeld.
        std::lock_guard lock(calls.state_mutex);
        calls.target = std::move(target);
        calls.lan_running = true;
    }
    CoreProfile stored() {
        auto& in = inner_of(sup);
        std::lock_guard lock(in.connection_mutex);
        // Returns a copy made under the lock. There must be a connection, since the optional is
        // dereferenced unchecked.
        return in.connection->profile;
    }
    // What the services were asked, without the LAN share's status queries.
    Calls taken() {
        Calls out;
        // Dropping the status queries leaves only calls that change something, so a table does not
        // depend on how often the share is asked whether it runs.
        for (auto& c : calls.take())
            if (c != "lan.running") out.push_back(std::move(c));
        return out;
    }
    std::vector<std::string> supervisor_lines() {
        std::vector<std::string> out;
        for (const auto& e : sup.log().entries())
            if (e.stream == "supervisor") out.push_back(e.level + " " + e.message);
        return out;
    }
};

ChainSettings chain_on(bool through_tunnel = true) {
    ChainSettings s;
    s.enabled = true;
    s.throughTunnel = through_tunnel;
    s.manual = "ss://x@h:1#A";
    return s;
}

CoreProfile profile_with(bool system_proxy, bool full_tunnel = false, ChainSettings chain = {}) {
    CoreProfile p;
    p.systemProxy = system_proxy;
    p.fullTunnel = full_tunnel;
    p.chain = std::move(chain);
    return p;
}

core_supervisor::CarrierHop psiphon_hop() {
    core_supervisor::CarrierHop h;
    h.carrier = CarrierKind::psiphon;
    // A port other than the core's 1900, so the logged hops show which of the two the engine was
    // told to dial.
    h.socks = "127.0.0.1:1081";
    return h;
}

// Expected when the profile wants the full tunnel but the process is not elevated: set_chain then
// goes on without the device instead of failing.
const std::string kWarnNoDevice =
    "warn full tunnel is switched on but this copy cannot create a network device; running without it. Switch Full "
    "tunnel on again to be offered a restart.";

// Expected after a failed start only where the share and the proxy were already in use. Compared
// word for word, level included.
const std::string kWarnHeld =
    "warn the chain did not start, so the LAN share and the system proxy hold traffic until it starts or the "
    "connection is made again";

// The answer (a boolean or an error text), the services' calls and the log.
void expect_outcome(Rig& rig, const platform::Result<bool>& got, const std::variant<bool, std::string>& answer,
                    const Calls& calls, const std::vector<std::string>& lines) {
    // The fatal checks keep the value or error from being read on the wrong kind of result. They
    // leave only this helper: the calling loop goes on to its own checks and the next case.
    if (std::holds_alternative<bool>(answer)) {
        ASSERT_TRUE(got.ok()) << got.error();
        EXPECT_EQ(*got, std::get<bool>(answer));
    } else {
        ASSERT_FALSE(got.ok());
        EXPECT_EQ(got.error(), std::get<std::string>(answer));
    }
    // Compares the whole list in order, so an extra, missing or swapped call fails the case.
    EXPECT_EQ(rig.taken(), calls);
    EXPECT_EQ(rig.supervisor_lines(), lines);
}

TEST(SetFullTunnel, DecisionTable) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        bool enabled;
        std::variant<bool, std::string> answer;
        Calls calls;
        std::vector<std::string> lines;
        // Empty where there is no connection, because stored() could not be called then.
        std::optional<bool> stored_full_tunnel;
    };
    const std::vector<Case> cases = {
        {"no connection", [](Rig&) {}, true, false, {}, {}, std::nullopt},
        {"not elevated",
         [](Rig& r) { r.connect(profile_with(true)); },
         true,
         std::string("needs-administrator"),
         {},
         {},
         true},
        {"elevated, the core not carrying yet",
         [](Rig& r) {
             // Elevation is granted but the core is still connecting, so no service is called and
             // the answer is false. The wish is stored all the same, as it is in the case that is
             // not elevated.
             r.elevation->value = true;
             r.connect(profile_with(true), std::nullopt, false);
         },
         true,
         false,
         {},
         {},
         true},
        {"off, chain off, the core alone",
         [](Rig& r) { r.connect(profile_with(true, true)); },
         false,
         false,
         {"chain.stop", "lan.set_upstream 127.0.0.1:1900", "proxy.apply socks 127.0.0.1:1900"},
         {"info full tunnel stopped"},
         false},
        {"off with the chain on",
         [](Rig& r) { r.connect(profile_with(false, true, chain_on())); },
         false,
         false,
         {"chain.start hops=127.0.0.1:1900 device=no chain=on", "lan.set_upstream 127.0.0.1:7000"},
         {"info full tunnel stopped; listener on 127.0.0.1:7000"},
         false},
        {"off behind Psiphon",
         [](Rig& r) { r.connect(profile_with(true, true), std::vector{psiphon_hop()}); },
         false,
         false,
         {"chain.start hops=127.0.0.1:1081 device=no chain=off", "lan.set_upstream 127.0.0.1:7000",
          "proxy.apply chain 127.0.0.1:7000"},
         {"info full tunnel stopped; listener on 127.0.0.1:7000"},
         false},
        {"on, elevated, the core alone",
         [](Rig& r) {
             // The chain is off, yet the engine must run because it provides the device: it dials
             // the core at 1900, and the share and the proxy move to its port 7000.
             r.elevation->value = true;
             r.connect(profile_with(true));
         },
         true,
         true,
         {"chain.start hops=127.0.0.1:1900 device=yes chain=off", "lan.set_upstream 127.0.0.1:7000",
          "proxy.apply chain 127.0.0.1:7000"},
         {"info full tunnel is up; every application is captured, listener on 127.0.0.1:7000"},
         true},
        {"the engine refuses",
         [](Rig& r) {
             // The start fails, so the proxy and the share are held first and the stored switch
             // returns to false. With the chain off and no hops, no engine is needed any more: it
             // is stopped, and both go back to the core at 1900.
             r.elevation->value = true;
             r.engine->refusal = "connect first: full tunnel has nothing to forward to";
             r.connect(profile_with(true));
             r.sharing_behind_proxy({false, "127.0.0.1:1900"});
         },
         true,
         std::string("connect first: full tunnel has nothing to forward to"),
         {"chain.start hops=127.0.0.1:1900 device=yes chain=off", "proxy.hold", "lan.hold", "chain.stop",
          "lan.set_upstream 127.0.0.1:1900", "proxy.apply socks 127.0.0.1:1900"},
         {kWarnHeld},
         false},
        // Traffic goes on the way it went until the device carries it.
        {"the device does not come up behind the chain",
         [](Rig& r) {
             // Here the chain still needs an engine after the failure. The first start asks for
             // the device and fails, both ways in are held, and a second start with device=no
             // succeeds on 7000, where they are pointed again. The answer is still the first
             // error.
             r.elevation->value = true;
             r.connect(profile_with(true, false, chain_on()));
             r.engine->running = "127.0.0.1:7000";
             r.engine->device_fails = true;
             r.sharing_behind_proxy({true, "127.0.0.1:7000"});
         },
         true,
         std::string("the full-tunnel device did not come up"),
         {"chain.start hops=127.0.0.1:1900 device=yes chain=on", "proxy.hold", "lan.hold",
          "chain.start hops=127.0.0.1:1900 device=no chain=on", "lan.set_upstream 127.0.0.1:7000",
          "proxy.apply chain 127.0.0.1:7000"},
         {kWarnHeld, "info the chain carries traffic as before, without the full tunnel, on 127.0.0.1:7000"},
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh rig per case, so a refusal, a stored profile or a log line cannot leak into the
        // next one.
        Rig rig;
        c.arrange(rig);
        auto got = chain::set_full_tunnel(rig.sup, c.enabled);
        expect_outcome(rig, got, c.answer, c.calls, c.lines);
        if (c.stored_full_tunnel) {
            EXPECT_EQ(rig.stored().fullTunnel, *c.stored_full_tunnel);
        }
    }
}

TEST(SetChain, DecisionTable) {
    struct Case {
        const char* name;
        std::function<void(Rig&)> arrange;
        ChainSettings settings;
        // True where an engine is left running, even with the chain off, as behind Psiphon or
        // under an elevated full tunnel. False where the core alone serves, or nothing does.
        std::variant<bool, std::string> answer;
        Calls calls;
        std::vector<std::string> lines;
    };
    // Default settings, which the cases below expect to reach the engine as chain=off.
    ChainSettings off;
    const std::vector<Case> cases = {
        {"no connection, through the tunnel", [](Rig&) {}, chain_on(true), false, {"chain.stop"}, {}},
        // Before, this line said "every node dials through the tunnel" here too.
        {"no connection, dialling directly",
         [](Rig&) {},
         chain_on(false),
         true,
         {"chain.start hops= device=no chain=on", "lan.set_upstream 127.0.0.1:7000"},
         {"info chain listening on 127.0.0.1:7000; every node dials directly"}},
        {"no connection, chain off", [](Rig&) {}, off, false, {"chain.stop"}, {}},
        {"the core alone, chain off",
         [](Rig& r) { r.connect(profile_with(true)); },
         off,
         false,
         {"chain.stop", "lan.set_upstream 127.0.0.1:1900", "proxy.apply socks 127.0.0.1:1900"},
         {}},
        {"the core alone, chain on",
         [](Rig& r) { r.connect(profile_with(true)); },
         chain_on(true),
         true,
         {"chain.start hops=127.0.0.1:1900 device=no chain=on", "lan.set_upstream 127.0.0.1:7000",
          "proxy.apply chain 127.0.0.1:7000"},
         {"info chain listening on 127.0.0.1:7000; every node dials through the tunnel"}},
        {"the core alone, chain off, full tunnel elevated",
         [](Rig& r) {
             // Switching the chain off does not stop the engine here, because the full tunnel
             // stored in the profile still needs its device.
             r.elevation->value = true;
             r.connect(profile_with(false, true));
         },
         off,
         true,
         {"chain.start hops=127.0.0.1:1900 device=yes chain=off", "lan.set_upstream 127.0.0.1:7000"},
         {"info chain listening on 127.0.0.1:7000; every node dials through the tunnel"}},
        {"the core alone, chain off, full tunnel not elevated",
         [](Rig& r) { r.connect(profile_with(false, true)); },
         off,
         false,
         {"chain.stop", "lan.set_upstream 127.0.0.1:1900"},
         {kWarnNoDevice}},
        {"behind Psiphon, chain off",
         [](Rig& r) { r.connect(profile_with(false), std::vector{psiphon_hop()}); },
         off,
         true,
         {"chain.start hops=127.0.0.1:1081 device=no chain=off", "lan.set_upstream 127.0.0.1:7000"},
         {"info chain listening on 127.0.0.1:7000; every node dials through the tunnel"}},
        {"the engine refuses after one ran",
         [](Rig& r) {
             // An engine already ran on 6999, and the failed start ends it. The share and the
             // proxy named that port, so they are held. No second start follows, unlike a device
             // failure in set_full_tunnel.
             r.connect(profile_with(true));
             r.engine->running = "127.0.0.1:6999";
             r.engine->refusal = "add a subscription or a config before turning the chain on";
             r.sharing_behind_proxy({true, "127.0.0.1:6999"});
         },
         chain_on(true),
         std::string("add a subscription or a config before turning the chain on"),
         // Before, the share and the proxy went on naming the stopped engine's port.
         {"chain.start hops=127.0.0.1:1900 device=no chain=on", "proxy.hold", "lan.hold"},
         {kWarnHeld}},
        // Before, the line said the share and the proxy held traffic here too.
        {"the engine refuses with nothing pointed at it yet",
         [](Rig& r) {
             // The hold calls are made here too, but with no share open and no proxy target there
             // is no traffic to hold, so the warning stays out of the log.
             r.connect(profile_with(false));
             r.engine->refusal = "add a subscription or a config before turning the chain on";
         },
         chain_on(true),
         std::string("add a subscription or a config before turning the chain on"),
         {"chain.start hops=127.0.0.1:1900 device=no chain=on", "proxy.hold", "lan.hold"},
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Rig rig;
        c.arrange(rig);
        auto got = chain::set_chain(rig.sup, c.settings);
        expect_outcome(rig, got, c.answer, c.calls, c.lines);
        // Holds for the refused cases as well: set_chain keeps the new settings after a failed
        // start, whereas set_full_tunnel puts its switch back to false.
        if (inner_of(rig.sup).connection) {
            EXPECT_EQ(rig.stored().chain, c.settings);
        }
    }
}

TEST(SetChain, AHopAddressThatIsNoAddressLeavesTheSystemProxyAlone) {
    Rig rig;
    rig.connect(profile_with(true));
    {
        // Replaces the absent hops with one whose address has no port. Its carrier is left at the
        // default, and no engine start is expected for it, unlike the Psiphon hop in the table
        // above.
        auto& in = inner_of(rig.sup);
        std::lock_guard lock(in.hops_mutex);
        core_supervisor::CarrierHop hop;
        hop.socks = "somewhere";
        in.hops = std::vector{hop};
    }
    auto got = chain::set_chain(rig.sup, ChainSettings{});
    ASSERT_TRUE(got.ok());
    EXPECT_FALSE(*got);
    // The share is given the hop's text as it stands. The profile asks for the system proxy, yet
    // no proxy call may follow, only the warning, and the call as a whole still succeeds with
    // false.
    EXPECT_EQ(rig.taken(), (Calls{"chain.stop", "lan.set_upstream somewhere"}));
    EXPECT_EQ(rig.supervisor_lines(),
              (std::vector<std::string>{"warn cannot use somewhere as a system proxy address"}));
}

// Two set_chain calls at once, each restarting the real engine (the double):
// the later settings run, and one engine is left.
TEST(SetChain, OverlappingCallsEndWithTheNewerSettingsAndOneEngine) {
    testing_support::FakeApp app(0.2);
    chain_engine_double::place(app.paths().resource_dir);
    chain_engine_double::Session session(app.root() / "double");
    const auto ready = app.root() / "ready";
    // The engine runs wait for this file, which does not exist yet. That keeps the first call
    // unfinished until the second has started its own engine.
    session.set_script({{"ready-file", ready.string()}});
    CoreSupervisor sup;
    Chain engine;
    sup.wire({.chain = chain_engine_service(engine, app, sup)});

    // Dialling directly lets the chain start without a connection; through the tunnel, set_chain
    // would only stop the engine and answer false.
    auto first_settings = chain_on(false), second_settings = chain_on(false);
    first_settings.manual = "ss://a@h:1#First";
    second_settings.manual = "ss://b@h:1#Second";
    // The lambdas use the locals above by reference. A future from std::async waits in its
    // destructor, and these are declared last, so the calls end before the supervisor and the
    // engine are destroyed.
    auto first = std::async(std::launch::async, [&] { return chain::set_chain(sup, first_settings); });
    // Waiting for the first run to appear fixes which call is the older one. Without it the two
    // threads could start in either order.
    ASSERT_TRUE(testing_support::eventually([&] { return session.runs().size() == 1; }));
    auto second = std::async(std::launch::async, [&] { return chain::set_chain(sup, second_settings); });
    ASSERT_TRUE(testing_support::eventually([&] { return session.runs().size() == 2; }));
    // Opening the stream creates the file, and its existence is the signal; nothing is written to
    // it.
    std::ofstream(ready) << "";
    // Its engine was replaced before it became ready, so the older call must report an error and
    // not claim the newer engine as its own.
    EXPECT_FALSE(first.get().ok());
    auto b = second.get();
    ASSERT_TRUE(b.ok()) << b.error();
    EXPECT_TRUE(*b);
    int alive = 0;
    // Adds one for each run still alive. Of the two processes started, exactly one may remain.
    for (int pid : session.runs()) alive += chain_engine_double::process_alive(pid);
    EXPECT_EQ(alive, 1);
    auto nodes = engine.nodes(true);
    ASSERT_TRUE(nodes.ok()) << nodes.error();
    ASSERT_EQ(nodes->size(), 1u);
    // The name comes from the part after "#" in the pasted config, so it shows that the surviving
    // engine runs the second call's settings.
    EXPECT_EQ(nodes->front().name, "Second");
    engine.stop();
    for (int pid : session.runs()) EXPECT_FALSE(chain_engine_double::process_alive(pid));
}

} // namespace
