// corbellane-harness: the program's states and commands without a window.
// One JSON request a line on standard input:
//   {"id": 1, "cmd": "load_profile", "args": {...}}
// one JSON line per answer ({"id": 1, "ok": ...} or {"id": 1, "error": "..."})
// and one per event ({"event": "core-status", "payload": {...}}).
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>

#include "carrier_probe/tls_connect_internal.hpp"
#include "harness_app.hpp"
#include "lib/dispatcher.hpp"
#include "lib/full_tunnel_permission.hpp"
#include "lib/setup.hpp"
#include "lib/startup.hpp"
#include "platform/known_folders.hpp"
#include "platform/network_adapters_linux.hpp"
#include "tor/tor_internal.hpp"

namespace {

int usage(const std::string& why) {
    std::cerr << "corbellane-harness: " << why << "\n"
              << "usage: corbellane-harness [--timings-scale F] [--dialog-answers FILE] [--resume-full-tunnel]\n"
                 "                          [--trust-anchors PEM-FILE] [--network-tables DIR] [--resource-dir DIR]\n"
                 "                          [--tor-config-lines FILE] [--pkexec PROGRAM] [--tunnel-launcher PROGRAM]\n";
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    double scale = 1.0;
    std::deque<std::string> answers;
    lib::PermissionPrograms permission;
    std::filesystem::path resources = platform::resource_dir();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--timings-scale" && i + 1 < argc) {
            char* end = nullptr;
            scale = std::strtod(argv[++i], &end);
            if (!end || *end || !(scale > 0.0 && scale <= 1.0)) return usage("--timings-scale takes a number above 0 and at most 1");
        } else if (a == "--dialog-answers" && i + 1 < argc) {
            std::ifstream in(argv[++i]);
            if (!in) return usage(std::string("cannot read ") + argv[i]);
            for (std::string line; std::getline(in, line);) answers.push_back(line);
        } else if (a == "--trust-anchors" && i + 1 < argc) {
            // The harness only: the TLS client trusts a test's own CA
            // instead of the anchors built into the program.
            std::ifstream in(argv[++i], std::ios::binary);
            if (!in) return usage(std::string("cannot read ") + argv[i]);
            std::stringstream pem;
            pem << in.rdbuf();
            carrier_probe::replace_trust_anchors_for_testing(pem.str());
        } else if (a == "--network-tables" && i + 1 < argc) {
            // The harness only: the network is told from DIR/route,
            // DIR/ipv6_route and DIR/resolv.conf instead of the system's tables.
            const std::filesystem::path dir = argv[++i];
            lib::set_network_adapters(std::make_unique<platform::LinuxNetworkAdapters>(
                dir / "route", dir / "ipv6_route", dir / "resolv.conf"));
        } else if (a == "--resource-dir" && i + 1 < argc) {
            // The harness only: the installation's own files (the carriers'
            // programs and their support files) are looked for in DIR.
            resources = argv[++i];
        } else if (a == "--tor-config-lines" && i + 1 < argc) {
            // The harness only: every torrc ends with the lines of FILE (a
            // private Tor network's DirAuthority and TestingTorNetwork lines).
            std::ifstream in(argv[++i], std::ios::binary);
            if (!in) return usage(std::string("cannot read ") + argv[i]);
            std::stringstream lines;
            lines << in.rdbuf();
            tor::append_torrc_lines_for_testing(lines.str());
        } else if (a == "--pkexec" && i + 1 < argc) {
            // The harness only: the full tunnel's permission is asked for
            // through PROGRAM (a test's own pkexec) instead of pkexec on PATH.
            permission.pkexec = argv[++i];
        } else if (a == "--tunnel-launcher" && i + 1 < argc) {
            // The harness only: the tunnel launcher of the build tree.
            permission.launcher = argv[++i];
        } else if (a == "--resume-full-tunnel") {
            // Accepted as the program accepts it; changes nothing.
        } else {
            return usage("unknown argument " + a);
        }
    }
    lib::set_permission_programs(std::move(permission));

    app::Paths paths{platform::application_dir(app::kIdentifier), platform::log_dir(app::kIdentifier), resources};
    HarnessApp harness(paths, app::Timings{}.scaled(scale), std::move(answers));
    lib::AppStates states = lib::create_states();
    lib::run_setup(harness, states);
    {
        lib::Dispatcher dispatcher(harness, states);
        lib::register_commands(dispatcher);

        for (std::string line; std::getline(std::cin, line);) {
            if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
            app::Json request = app::Json::parse(line, nullptr, false);
            app::Json id = request.is_object() && request.contains("id") ? request["id"] : app::Json();
            auto answer = [&harness, id](const lib::Answer& a) {
                app::Json out;
                out["id"] = id;
                if (a.ok())
                    out["ok"] = a.value();
                else
                    out["error"] = a.error();
                harness.write_line(out);
            };
            if (request.is_discarded() || !request.is_object()) {
                answer(platform::fail("the request is not a JSON object"));
                continue;
            }
            auto cmd = request.find("cmd");
            if (cmd == request.end() || !cmd->is_string()) {
                answer(platform::fail("the request has no command name"));
                continue;
            }
            app::Json args = request.contains("args") ? request["args"] : app::Json::object();
            dispatcher.invoke(cmd->get<std::string>(), std::move(args), answer);
        }
        dispatcher.drain();
    }
    lib::stop_everything(states);
    return harness.exit_code();
}
