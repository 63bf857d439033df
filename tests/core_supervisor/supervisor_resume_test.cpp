// The full tunnel after a hold: when the tunnel carries again through the
// hops the held engine fronts, the engine carries again through its control
// port and keeps its network device up; it starts afresh only when that
// fails or the hops are others.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>

#include "core_supervisor/core_supervisor.hpp"
#include "core_supervisor/supervisor_internal.hpp"
#include "doubles/velcor-double/velcor_double.hpp"
#include "follow_up_fakes.hpp"
#include "platform/socket.hpp"
#include "support/fake_app.hpp"

namespace {

using fakes::FakeCarrier;
using testing_support::eventually;
using Calls = std::vector<std::string>;

std::uint16_t free_port() {
    auto probe = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
    return probe.ok() ? probe->local_address()->port : 0;
}

bool has(const Calls& made, const std::string& call) { return std::find(made.begin(), made.end(), call) != made.end(); }

std::size_t count_starting(const Calls& made, const std::string& head) {
    return static_cast<std::size_t>(
        std::count_if(made.begin(), made.end(), [&](const std::string& c) { return c.starts_with(head); }));
}

struct Case {
    const char* name;
    bool chained = false;       // Psiphon alone, its exit moved; else the core, killed
    bool same_port = true;      // the core comes back on the port it had
    bool engine_carries = true; // the engine takes the switch back
    bool restarted = false;     // so the engine starts afresh
};

TEST(SupervisorResume, AHeldFullTunnelCarriesAgainWithoutARestartWhenItCan) {
    const std::vector<Case> cases = {
        {"the core comes back on its port", false, true, true, false},
        {"the core comes back on another port", false, false, true, true},
        {"the engine does not take the switch back", false, true, false, true},
        {"Psiphon's exit moves", true, true, true, false},
        {"Psiphon's exit moves and the engine does not take the switch back", true, true, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing_support::FakeApp app(0.05);
        velcor_double::Session session(app.root() / "double");
        session.set_script("[connect]\nlisten\nout socks5 listening on ${socks}\nhang\n");
        fakes::CallLog calls;
        auto psiphon = std::make_shared<FakeCarrier>(calls, CarrierKind::psiphon, 5001);
        CoreSupervisor sup;
        sup.wire({.system_proxy = calls.system_proxy(),
                  .chain = calls.chain(),
                  .psiphon = psiphon,
                  .elevation = calls.elevation()});
        sup.start_log_emitter(app);
        calls.elevated = true;
        {
            std::lock_guard lock(calls.state_mutex);
            calls.engine_can_carry = c.engine_carries;
        }
        CoreProfile profile;
        profile.corePath = velcor_double::place(app.root() / "bin").string();
        profile.socksAddress = c.same_port ? "127.0.0.1:" + std::to_string(free_port()) : "127.0.0.1:0";
        profile.systemProxy = true;
        profile.killSwitch = true;
        profile.fullTunnel = true;
        profile.carriers = c.chained ? CarrierChain{CarrierKind::psiphon, std::nullopt}
                                     : CarrierChain{CarrierKind::velcor, std::nullopt};
        ASSERT_TRUE(sup.connect(app, profile).ok());
        ASSERT_TRUE(eventually([&] {
            return sup.status().state == "connected" && has(calls.peek(), "proxy.apply chain 127.0.0.1:7000");
        }));
        calls.take();

        if (c.chained) {
            ASSERT_TRUE(sup.change_exit_region(app, "DE").ok());
        } else {
            const auto pid = sup.status().pid;
            ASSERT_TRUE(pid);
            ASSERT_EQ(::kill(static_cast<pid_t>(*pid), SIGKILL), 0);
        }
        ASSERT_TRUE(eventually([&] {
            const auto made = calls.peek();
            return has(made, "chain.hold") && has(made, "proxy.apply chain 127.0.0.1:7000") &&
                   sup.status().state == "connected";
        }));
        const auto made = calls.take();
        EXPECT_EQ(count_starting(made, "chain.start"), c.restarted ? 1u : 0u);
        EXPECT_FALSE(has(made, "chain.stop"));
        // The engine is asked to carry again only for the hops it was held on.
        EXPECT_EQ(has(made, "chain.carry"), c.same_port);
        {
            std::lock_guard lock(calls.state_mutex);
            EXPECT_TRUE(calls.engine);
            EXPECT_TRUE(calls.engine_device);
            EXPECT_FALSE(calls.engine_held);
            EXPECT_FALSE(calls.proxy_held);
        }
        (void)sup.stop_all();
    }
}

} // namespace
