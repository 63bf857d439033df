#include "platform/elevation.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

namespace platform {
namespace {

constexpr int kNetAdminCapability = 12;  // CAP_NET_ADMIN

bool has_net_admin() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("CapEff:", 0) != 0) continue;
        const unsigned long long caps = std::strtoull(line.c_str() + 7, nullptr, 16);
        return (caps >> kNetAdminCapability) & 1u;
    }
    return false;
}

// The first argument of a running process, "" once it is gone.
std::string first_argument(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    std::string first;
    std::getline(in, first, '\0');
    return first;
}

Result<void> launch_with_pkexec(const std::filesystem::path& program, const std::vector<std::string>& args) {
    std::vector<std::string> argv_text{"pkexec", program.string()};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_text) argv.push_back(a.data());
    argv.push_back(nullptr);

    // The new copy must outlive this one: no parent-death signal, a session
    // of its own, nothing inherited but the three standard streams.
    const pid_t pid = ::fork();
    if (pid < 0) return fail(std::string("could not restart with permission: ") + std::strerror(errno));
    if (pid == 0) {
        ::setsid();
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) ::dup2(null, 0);
        ::close_range(3, ~0u, 0);
        ::execvp("pkexec", argv.data());
        ::_exit(127);
    }
    // pkexec becomes the program once the user agrees; until then it asks.
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            if (code == 0) return {};
            if (code == 126) return fail("permission was refused");
            return fail("could not restart with permission (code " + std::to_string(code) + ")");
        }
        const std::string first = first_argument(pid);
        if (!first.empty() && std::filesystem::path(first).filename() != "pkexec") {
            // Reaped whenever it ends, should this copy still run then.
            std::thread([pid] {
                int ignored = 0;
                ::waitpid(pid, &ignored, 0);
            }).detach();
            return {};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

}  // namespace

bool running_elevated() { return ::geteuid() == 0 || has_net_admin(); }

ElevatedLauncher pkexec_launcher() { return launch_with_pkexec; }

Result<void> relaunch_elevated(const ElevatedLauncher& launch) {
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("cannot find this application on disk: " + ec.message());
    return launch(self, {"--resume-full-tunnel"});
}

}  // namespace platform
