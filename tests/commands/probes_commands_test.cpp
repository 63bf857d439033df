// The probe commands' own steps before any probe runs: the tunnel address
// taken from the status, and what each answers without one.
#include <gtest/gtest.h>

#include <future>

#include "commands/dispatcher.hpp"
#include "core_supervisor/supervisor_internal.hpp"
#include "support/fake_app.hpp"

namespace {

using commands::Json;

struct ProbeCommands : ::testing::Test {
    ProbeCommands() { commands::register_commands(d); }

    // The value, or the error as "error: ...".
    Json call(const std::string& cmd) {
        std::promise<commands::Answer> p;
        d.invoke(cmd, Json::object(), [&](const commands::Answer& a) { p.set_value(a); });
        auto a = p.get_future().get();
        return a.ok() ? a.value() : Json("error: " + a.error());
    }
    void set_status(const std::string& state, const std::string& socks) {
        auto& in = core_supervisor::inner_of(*states.supervisor);
        std::lock_guard lock(in.status_mutex);
        in.status.state = state;
        in.status.socksAddress = socks;
    }

    testing_support::FakeApp app;
    commands::AppStates states = commands::create_states();
    commands::Dispatcher d{app, states};
};

TEST_F(ProbeCommands, TheTunnelAddressComesFromAConnectedStatusOnly) {
    // A port on the IPv6 loopback with nothing behind it.
    std::string dead;
    {
        auto l = platform::TcpListener::bind(*platform::SocketAddress::parse("[::1]:0"));
        ASSERT_TRUE(l.ok()) << l.error();
        dead = l->local_address()->to_string();
    }
    struct Case {
        std::string state, socks, cmd;
        Json answer;
    };
    const Case cases[] = {
        {"idle", "127.0.0.1:1819", "probe_latency", nullptr},
        {"idle", "127.0.0.1:1819", "probe_carrier", nullptr},
        {"idle", "127.0.0.1:1819", "speed_test", "error: connect first — there is no tunnel to measure"},
        {"idle", "127.0.0.1:1819", "exit_info", "error: connect first — there is nothing to look up"},
        {"connecting", "127.0.0.1:1819", "exit_info", "error: connect first — there is nothing to look up"},
        {"connected", "localhost:1819", "speed_test", "error: the proxy address localhost:1819 cannot be parsed"},
        {"connected", "localhost:1819", "probe_latency", "error: the proxy address localhost:1819 cannot be parsed"},
        // A bracketed IPv6 address is taken: the probes then find no listener.
        {"connected", dead, "speed_test", "error: the tunnel refused the connection: Connection refused"},
        {"connected", dead, "exit_info", "error: the tunnel refused the connection: Connection refused"},
        {"connected", dead, "probe_latency", nullptr},
        {"connected", dead, "probe_carrier", "dns.google: the carrier refused the connection: Connection refused"},
    };
    for (const auto& c : cases) {
        set_status(c.state, c.socks);
        EXPECT_EQ(call(c.cmd), c.answer) << c.cmd << " with " << c.state << " " << c.socks;
    }
}

} // namespace
