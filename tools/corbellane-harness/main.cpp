// corbellane-harness: the program's states and commands without a window.
// One JSON request a line on standard input:
//   {"id": 1, "cmd": "load_profile", "args": {...}}
// one JSON line per answer ({"id": 1, "ok": ...} or {"id": 1, "error": "..."},
// with "errorKind" beside an error of a kind the page acts on)
// and one per event ({"event": "core-status", "payload": {...}}).
// With --print-defaults it prints the built-in profile, the idle status and
// the names of the error kinds the page acts on,
//   {"profile": {...}, "idleStatus": {...}, "errorKinds": [...]}
// in the program's key order, and exits: the page keeps copies of all three.
#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "carrier_probe/tls_connect_internal.hpp"
#include "commands/dispatcher.hpp"
#include "commands/full_tunnel_permission.hpp"
#include "commands/leaving.hpp"
#include "commands/setup.hpp"
#include "commands/startup.hpp"
#include "harness_app.hpp"
#include "platform/known_folders.hpp"
#include "platform/network_adapters_linux.hpp"
#include "platform/process.hpp"
#include "profile/json_text.hpp"
#include "profile/profile.hpp"
#include "profile/records.hpp"
#include "tor/tor_internal.hpp"

namespace {

int usage(const std::string& why) {
    std::cerr << "corbellane-harness: " << why << "\n"
              << "usage: corbellane-harness --print-defaults\n"
                 "       corbellane-harness [--timings-scale F] [--dialog-answers FILE] [--resume-full-tunnel]\n"
                 "                          [--trust-anchors PEM-FILE] [--network-tables DIR] [--resource-dir DIR]\n"
                 "                          [--tor-config-lines FILE] [--tor-system-root DIR] [--pkexec PROGRAM]\n"
                 "                          [--tunnel-launcher PROGRAM]\n";
    return 2;
}

// The requests, one a line, until the input ends or SIGTERM or SIGINT comes
// (read from `signals`); true when a signal ended them.
template <class OnLine>
bool read_requests(int signals, OnLine&& on_line) {
    std::string pending;
    char buffer[16384];
    for (;;) {
        pollfd fds[2] = {{0, POLLIN, 0}, {signals, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (fds[1].revents & POLLIN) return true;
        if (!fds[0].revents) continue;
        const ssize_t n = ::read(0, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buffer, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
            on_line(pending.substr(start, end - start));
        pending.erase(0, start);
    }
    if (!pending.empty()) on_line(pending);
    return false;
}

int print_defaults() {
    app::Json defaults = app::Json::object();
    defaults["profile"] = CoreProfile::defaults().to_json_value();
    defaults["idleStatus"] = core_status_reply(CoreStatus::idle());
    app::Json kinds = app::Json::array();
    for (const auto& [kind, name] : platform::kErrorKindNames) kinds.push_back(name);
    defaults["errorKinds"] = std::move(kinds);
    app::Json unusable = app::Json::array();
    for (const auto name : kUnusableKinds) unusable.push_back(name);
    defaults["unusableKinds"] = std::move(unusable);
    std::cout << defaults.dump() << '\n' << std::flush;
    return std::cout ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    // As the program does: SIGCHLD and the mask as a launcher may not have left them.
    platform::restore_default_signals();
    std::signal(SIGPIPE, SIG_IGN);
    // SIGTERM, SIGINT and SIGHUP (the end of the terminal or session) end
    // the input as its end does; blocked before any thread starts, so they
    // only ever arrive here.
    sigset_t leave;
    sigemptyset(&leave);
    sigaddset(&leave, SIGTERM);
    sigaddset(&leave, SIGINT);
    sigaddset(&leave, SIGHUP);
    ::sigprocmask(SIG_BLOCK, &leave, nullptr);
    const int signals = ::signalfd(-1, &leave, SFD_CLOEXEC);
    double scale = 1.0;
    std::deque<std::string> answers;
    commands::PermissionPrograms permission;
    std::filesystem::path resources = platform::resource_dir();
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--print-defaults") {
            if (argc != 2) return usage("--print-defaults takes no other argument");
            return print_defaults();
        } else if (a == "--timings-scale" && i + 1 < argc) {
            char* end = nullptr;
            scale = std::strtod(argv[++i], &end);
            if (!end || *end || !(scale > 0.0 && scale <= 1.0))
                return usage("--timings-scale takes a number above 0 and at most 1");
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
            commands::set_network_adapters(std::make_unique<platform::LinuxNetworkAdapters>(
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
        } else if (a == "--tor-system-root" && i + 1 < argc) {
            // The harness only: Debian's own Tor files are looked for under
            // DIR instead of "/" (a test names an empty folder for none).
            tor::use_system_root_for_testing(argv[++i]);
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
    commands::set_permission_programs(std::move(permission));

    app::Paths paths{platform::application_dir(app::kIdentifier), platform::log_dir(app::kIdentifier), resources};
    HarnessApp harness(paths, app::Timings{}.scaled(scale), std::move(answers));
    commands::AppStates states = commands::create_states();
    commands::run_setup(harness, states);
    commands::Dispatcher dispatcher(harness, states);
    commands::register_commands(dispatcher);
    const bool signalled = read_requests(signals, [&](const std::string& line) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) return;
        // The page's arguments cannot repeat a key; a line can, and where it
        // did goes with the call for the commands whose arguments refuse it.
        auto parsed = json_reader::parse_noting_repeats(line);
        app::Json request = parsed ? std::move(parsed->value) : app::Json(app::Json::value_t::discarded);
        std::vector<std::string> repeated;
        if (parsed)
            for (const std::string& at : parsed->repeated)
                if (at.starts_with("/args/")) repeated.push_back(at.substr(5));
        app::Json id = request.is_object() && request.contains("id") ? request["id"] : app::Json();
        auto answer = [&harness, id](const commands::Answer& a) {
            app::Json out;
            out["id"] = id;
            if (a.ok()) out["ok"] = a.value();
            else {
                out["error"] = a.error();
                if (auto kind = platform::error_kind_name(a.error_kind()); !kind.empty()) out["errorKind"] = kind;
            }
            harness.write_line(out);
        };
        if (request.is_discarded() || !request.is_object()) {
            answer(platform::fail("the request is not a JSON object"));
            return;
        }
        auto cmd = request.find("cmd");
        if (cmd == request.end() || !cmd->is_string()) {
            answer(platform::fail("the request has no command name"));
            return;
        }
        app::Json args = request.contains("args") ? request["args"] : app::Json::object();
        dispatcher.invoke(cmd->get<std::string>(), std::move(args), answer, std::move(repeated));
    });
    // The end of the input waits for every answer, a signal as long as the
    // program would; a search for a way out ends at once either way.
    if (!commands::wind_up(states, dispatcher, signalled ? std::optional(commands::kCallsAnswerWithin) : std::nullopt))
        commands::end_now(harness.exit_code());
    return harness.exit_code();
}
