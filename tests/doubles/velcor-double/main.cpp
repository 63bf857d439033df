// velcor-double: a stand-in for the Velcor core in tests. It speaks the
// core's interface in every run mode, behaves as the test's script says,
// records how it was started, and never outlives the process that started it.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "double-support/follow_parent.hpp"
#include "script.hpp"

extern char** environ;

namespace {

using Json = nlohmann::ordered_json;

// Appends one JSON line per run: mode, argument vector, environment,
// working directory and process id.
void record(const velcor_double::Invocation& inv, const char* path) {
    if (!path || !*path) return;
    Json j;
    j["mode"] = inv.mode;
    j["run"] = inv.run;
    j["pid"] = ::getpid();
    j["args"] = inv.args;
    Json env = Json::object();
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        auto eq = entry.find('=');
        env[entry.substr(0, eq)] = eq == std::string::npos ? "" : entry.substr(eq + 1);
    }
    j["env"] = env;
    char cwd[4096];
    j["cwd"] = ::getcwd(cwd, sizeof cwd) ? cwd : "";
    std::string line = j.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n";
    int fd = ::open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) return;
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
}

// The how-manyth run of this mode under this script, kept beside the script.
int count_run(const std::string& script, const std::string& mode) {
    const std::string path = script + ".runs-" + mode;
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return 1;
    ::flock(fd, LOCK_EX);
    char buf[32] = {};
    ssize_t n = ::pread(fd, buf, sizeof buf - 1, 0);
    int run = (n > 0 ? std::atoi(buf) : 0) + 1;
    std::string text = std::to_string(run);
    (void)!::ftruncate(fd, 0);
    (void)!::pwrite(fd, text.data(), text.size(), 0);
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return run;
}

} // namespace

int main(int argc, char** argv) {
    doubles::follow_parent();
    std::signal(SIGPIPE, SIG_IGN);
    velcor_double::Invocation inv = velcor_double::read_invocation(argc, argv);

    std::string script;
    const char* script_path = std::getenv("VELCOR_DOUBLE_SCRIPT");
    if (script_path && *script_path) {
        std::ifstream in(script_path);
        if (!in) {
            std::fprintf(stderr, "velcor-double: cannot read the script %s\n", script_path);
            return 98;
        }
        std::ostringstream s;
        s << in.rdbuf();
        script = s.str();
        inv.run = count_run(script_path, inv.mode);
    }
    record(inv, std::getenv("VELCOR_DOUBLE_RECORD"));

    auto section = velcor_double::select_section(script, inv);
    return velcor_double::run_section(section ? *section : velcor_double::default_section(inv), inv);
}
