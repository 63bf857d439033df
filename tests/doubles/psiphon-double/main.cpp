// psiphon-double: a stand-in for Psiphon's tunnel core in tests. It reads the
// config.json it is given, reports on standard error in the tunnel core's
// notice lines, opens a SOCKS5 listener that reaches loopback only (through
// the config's upstream when it names one), and never outlives the process
// that started it.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "double-support/follow_parent.hpp"
#include "double-support/io.hpp"
#include "double-support/socks5.hpp"

namespace {

using Json = nlohmann::ordered_json;

// *ok says whether the file could be opened. The text alone cannot: it is empty for a missing file
// and for an empty one.
std::string read_file(const std::string& path, bool* ok) {
    std::ifstream in(path, std::ios::binary);
    *ok = static_cast<bool>(in);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

using doubles::put;

// One notice line on standard error, as the tunnel core writes them.
void notice(const std::string& type, Json data) {
    // The JSON type keeps insertion order, so the keys appear in the line in the order they are
    // set here.
    Json line;
    line["data"] = std::move(data);
    line["noticeType"] = type;
    line["timestamp"] = "2026-01-01T00:00:00.000Z";
    put(2, line.dump() + "\n");
}

// A null path is allowed, so the result of getenv can be passed straight in; unset or empty means
// no record.
void append_line(const char* path, const std::string& line) {
    if (!path || !*path) return;
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    put(fd, line + "\n");
    ::close(fd);
}

// The first match wins. A flag in last place has no value after it and counts as not given.
std::optional<std::string> value_of(const std::vector<std::string>& args, const std::string& flag) {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == flag) return args[i + 1];
    return std::nullopt;
}

// A key the script does not have gives 0, which is no wait.
void sleep_ms(const Json& script, const char* key) {
    std::this_thread::sleep_for(std::chrono::milliseconds(script.value(key, 0)));
}

// pause returns after a handled signal, hence the loop; the process stays until something ends it.
[[noreturn]] void hang() {
    for (;;) ::pause();
}

} // namespace

int main(int argc, char** argv) {
    doubles::follow_parent();
    // With SIGPIPE ignored, a notice to a closed standard error becomes a failed write, which put
    // gives up on, instead of ending the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + 1, argv + argc);

    Json script = Json::object();
    if (const char* path = std::getenv("PSIPHON_DOUBLE_SCRIPT"); path && *path) {
        bool ok = false;
        // The last argument makes bad JSON come back as a discarded value instead of an exception.
        // That is not an object, so the check below catches it.
        script = Json::parse(read_file(path, &ok), nullptr, false);
        if (!ok || !script.is_object()) {
            put(2, "psiphon-double: cannot read the script " + std::string(path) + "\n");
            return 98;
        }
    }

    bool ok = false;
    const auto config_path = value_of(args, "-config");
    // Without -config the text is empty and ok stays false, so the run is recorded and then ends
    // with the config error.
    const Json config = Json::parse(config_path ? read_file(*config_path, &ok) : std::string(), nullptr, false);
    Json record{{"pid", ::getpid()}, {"args", args}, {"config", config.is_discarded() ? Json() : config}};
    // Recorded before the checks, so runs that fail them show up too. The dump stays on one line
    // because the record is read back line by line, and replace keeps arguments that are not valid
    // UTF-8 from throwing.
    append_line(std::getenv("PSIPHON_DOUBLE_RECORD"), record.dump(-1, ' ', false, Json::error_handler_t::replace));
    if (!ok || !config.is_object()) {
        notice("Error", {{"message", "cannot read the config file"}});
        return 1;
    }
    if (!value_of(args, "-serverList") || !value_of(args, "-dataRootDirectory")) {
        notice("Error", {{"message", "a server list and a data root directory are required"}});
        return 1;
    }
    // Standard output carries nothing the program reads.
    put(1, "psiphon-double " + std::to_string(::getpid()) + "\n");

    notice("BuildInfo", {{"buildRepo", "psiphon-double"}, {"buildDate", "2026-01-01"}});
    const Json regions = script.value("regions", Json::array({"CA", "DE", "NL", "US"}));
    notice("AvailableEgressRegions", {{"regions", regions}});
    // These lines go out as they stand, without the notice wrapping, so a script can also send
    // text that is no valid notice.
    for (const auto& line : script.value("notices", Json::array()))
        if (line.is_string()) put(2, line.get<std::string>() + "\n");

    // The exit country asked for; one the servers do not offer never connects.
    const std::string egress = config.value("EgressRegion", "");
    // With nothing set this is NL, which the default regions hold. A script that lists only CA
    // must set bestRegion as well, or the double never connects.
    const std::string region = egress.empty() ? script.value("bestRegion", std::string("NL")) : egress;
    bool offered = false;
    for (const auto& r : regions) offered = offered || r == region;
    if (!offered || script.value("neverConnect", false)) {
        sleep_ms(script, "timeoutAfterMs");
        notice("EstablishTunnelTimeout", {{"timeout", config.value("EstablishTunnelTimeoutSeconds", 300)}});
        // The timeout notice does not end the process: it stays alive with no SOCKS listener
        // opened.
        hang();
    }

    doubles::Socks5Options options;
    if (const char* outside = std::getenv("PSIPHON_DOUBLE_OUTSIDE")) {
        socklen_t len = 0;
        auto addr = doubles::parse_socket_address(outside, &len);
        // An address that does not parse or is not loopback is dropped, which leaves the options
        // as if none had been given.
        if (addr && doubles::is_loopback(*addr)) {
            options.outside = *addr;
            options.outside_len = len;
        }
    }
    if (const char* log = std::getenv("PSIPHON_DOUBLE_SOCKS_LOG")) options.target_log = log;
    doubles::set_upstream(options, config.value("UpstreamProxyURL", ""));
    const int port = config.value("LocalSocksProxyPort", 0);
    std::string error;
    const auto bound = doubles::start_socks5("127.0.0.1:" + std::to_string(port), options, &error);
    if (!bound) {
        notice("Error", {{"message", "SOCKS proxy listen failed: " + error}});
        return 1;
    }
    notice("ListeningSocksProxyPort", {{"port", std::stoi(bound->substr(bound->rfind(':') + 1))}});
    if (script.value("exitBeforeConnect", false)) {
        notice("Error", {{"message", "the double was told to end before it connected"}});
        return script.value("exitCode", 1);
    }

    // The listener already serves clients during this wait; only the notices of a connected tunnel
    // are held back.
    sleep_ms(script, "connectAfterMs");
    notice("ActiveTunnel", {{"protocol", "OSSH"}});
    notice("ConnectedServerRegion", {{"serverRegion", region}});
    notice("Tunnels", {{"count", 1}});
    // Tests for the key itself because 0 has a meaning: end right after connecting. Without the
    // key the double stays up.
    if (script.contains("exitAfterMs")) {
        sleep_ms(script, "exitAfterMs");
        notice("Tunnels", {{"count", 0}});
        return script.value("exitCode", 1);
    }
    hang();
}
