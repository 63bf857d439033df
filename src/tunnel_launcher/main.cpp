// corbellane-tunnel-launcher: runs the chain engine with the permission to
// create the full tunnel's network device, for as long as the program that
// started it (through pkexec) keeps its input open. What it is told and
// answers is in protocol.hpp.
//
// It runs as root, so it takes nothing on trust: the engine and its folder
// are fixed by its two arguments and checked before it answers "ready"; a
// request names neither, and anything but "start" and "stop" is refused. No
// shell is involved anywhere. Before answering "ready" it becomes the user
// who asked (pkexec's PKEXEC_UID) again, keeping only the network
// administration capability, which the engine inherits; the engine's files
// in the user's folder stay the user's. The end of its input, whatever the
// program's fate, ends the engine and the launcher: the user cannot signal a
// root process, and pkexec's setuid start drops any parent-death signal.
#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "tunnel_launcher/protocol.hpp"

extern char** environ;

namespace {

using namespace tunnel_launcher;

constexpr std::size_t kLongestRequest = 256;

bool write_all(std::string_view text) {
    while (!text.empty()) {
        const ssize_t n = ::write(1, text.data(), text.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        text.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// One message to the program; false once the program is gone.
bool say(std::string_view head, std::string_view rest = {}) {
    std::string line(head);
    line.append(rest);
    for (char& c : line)
        if (c == '\n') c = ' ';
    line.push_back('\n');
    return write_all(line);
}

[[noreturn]] void give_up(const std::string& why) {
    say(kFailed, why);
    ::_exit(1);
}

std::string reason() { return std::strerror(errno); }

struct Target {
    std::string engine;
    std::string folder;
    std::string config;
};

// The engine and folder this launcher serves, or why it will not.
Target check_arguments(int argc, char** argv) {
    if (argc != 3) give_up("the tunnel launcher takes the chain engine's path and its folder, and nothing else");
    Target t{argv[1], argv[2], ""};
    if (t.engine.empty() || t.engine.front() != '/' || t.folder.empty() || t.folder.front() != '/')
        give_up("the tunnel launcher takes absolute paths only");
    struct stat st {};
    if (::stat(t.engine.c_str(), &st) != 0) give_up("cannot use the chain engine " + t.engine + ": " + reason());
    if (!S_ISREG(st.st_mode) || (st.st_mode & 0111) == 0)
        give_up("the chain engine " + t.engine + " is not an executable file");
    if (::stat(t.folder.c_str(), &st) != 0) give_up("cannot use the chain folder " + t.folder + ": " + reason());
    if (!S_ISDIR(st.st_mode)) give_up("the chain folder " + t.folder + " is not a folder");
    t.config = t.folder + "/" + std::string(kConfigName);
    return t;
}

// From root back to the user who asked, with the network administration
// capability kept for the engine (inheritable and ambient). Nothing to do
// when the launcher does not run as root, or runs for root.
void become_the_user_who_asked() {
    if (::geteuid() != 0) return;
    const char* asked = std::getenv("PKEXEC_UID");
    if (!asked || !*asked) return;
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(asked, &end, 10);
    if (*end || parsed > 0xFFFFFFFEul) give_up("pkexec named no user to run the chain engine as");
    const uid_t uid = static_cast<uid_t>(parsed);
    if (uid == 0) return;
    const passwd* pw = ::getpwuid(uid);
    if (!pw) give_up("the user who asked (uid " + std::to_string(uid) + ") is not known to this system");
    const gid_t gid = pw->pw_gid;
    const std::string name = pw->pw_name, home = pw->pw_dir;
    if (::initgroups(name.c_str(), gid) != 0 || ::setresgid(gid, gid, gid) != 0)
        give_up("cannot take the groups of " + name + ": " + reason());
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setresuid(uid, uid, uid) != 0)
        give_up("cannot become " + name + " again: " + reason());
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    const unsigned bit = 1u << CAP_NET_ADMIN;
    data[0].effective = data[0].permitted = data[0].inheritable = bit;
    if (::syscall(SYS_capset, &header, data) != 0 ||
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0)
        give_up("cannot keep the network administration capability: " + reason());
    if (::getuid() != uid || ::geteuid() != uid) give_up("cannot become " + name + " again");
    // pkexec left root's; the engine runs for the user.
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("USER", name.c_str(), 1);
    ::setenv("LOGNAME", name.c_str(), 1);
}

// One output stream of the engine, cut into lines.
struct Stream {
    int fd = -1;
    std::string_view head;
    std::string pending;

    // Relays what can be read; false at its end.
    bool relay() {
        char buf[8192];
        ssize_t n;
        do {
            n = ::read(fd, buf, sizeof buf);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) {
            if (!pending.empty()) say(head, pending);
            pending.clear();
            ::close(fd);
            fd = -1;
            return false;
        }
        pending.append(buf, static_cast<std::size_t>(n));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            say(head, std::string_view(pending).substr(start, nl - start));
        pending.erase(0, start);
        return true;
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
        pending.clear();
    }
};

struct Engine {
    pid_t pid = -1;
    Stream out{-1, kOut, {}};
    Stream err{-1, kErr, {}};

    bool running() const { return pid > 0; }

    std::string status_text(int ws) {
        if (WIFEXITED(ws)) return "exit code: " + std::to_string(WEXITSTATUS(ws));
        return "signal: " + std::to_string(WTERMSIG(ws));
    }

    void stop() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
        }
        pid = -1;
        out.close();
        err.close();
    }

    // The engine ended by itself: say so once.
    void reap() {
        if (pid <= 0) return;
        int ws = 0;
        if (::waitpid(pid, &ws, WNOHANG) != pid) return;
        pid = -1;
        if (out.fd >= 0) out.relay();
        say(kExited, status_text(ws));
    }

    std::optional<std::string> start(const Target& t) {
        stop();
        int o[2], e[2], report[2];
        if (::pipe2(o, O_CLOEXEC) != 0) return "cannot start the chain engine: " + reason();
        if (::pipe2(e, O_CLOEXEC) != 0) {
            const std::string why = reason();
            ::close(o[0]);
            ::close(o[1]);
            return "cannot start the chain engine: " + why;
        }
        if (::pipe2(report, O_CLOEXEC) != 0) {
            const std::string why = reason();
            for (int fd : {o[0], o[1], e[0], e[1]}) ::close(fd);
            return "cannot start the chain engine: " + why;
        }
        std::string a0 = t.engine, a1 = "-f", a2 = t.config, a3 = "-d", a4 = t.folder;
        char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
        const pid_t parent = ::getpid();
        const pid_t child = ::fork();
        if (child == 0) {
            // Ends with the launcher, whichever way the launcher ends.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (::getppid() != parent) ::_exit(127);
            ::signal(SIGPIPE, SIG_DFL);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(o[1], 1);
            ::dup2(e[1], 2);
            const int keep = report[1];
            if (keep > 3) ::close_range(3, static_cast<unsigned>(keep - 1), 0);
            ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
            ::execve(argv[0], argv, environ);
            const int why = errno;
            (void)!::write(keep, &why, sizeof why);
            ::_exit(127);
        }
        const int fork_errno = errno;
        ::close(o[1]);
        ::close(e[1]);
        ::close(report[1]);
        if (child < 0) {
            ::close(o[0]);
            ::close(e[0]);
            ::close(report[0]);
            return "cannot start the chain engine: " + std::string(std::strerror(fork_errno));
        }
        int child_errno = 0;
        ssize_t n;
        do {
            n = ::read(report[0], &child_errno, sizeof child_errno);
        } while (n < 0 && errno == EINTR);
        ::close(report[0]);
        if (n == static_cast<ssize_t>(sizeof child_errno)) {
            while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {}
            ::close(o[0]);
            ::close(e[0]);
            return "cannot start the chain engine " + t.engine + ": " + std::strerror(child_errno);
        }
        pid = child;
        out.fd = o[0];
        err.fd = e[0];
        return std::nullopt;
    }
};

// One request line, answered. False once the program is gone.
bool answer(std::string_view request, const Target& target, Engine& engine) {
    if (request == kStart) {
        if (auto failed = engine.start(target)) return say(kFailed, *failed);
        return say(kStarted, std::to_string(engine.pid));
    }
    if (request == kStop) {
        engine.stop();
        return say(kStopped);
    }
    return say(kRefused, "the tunnel launcher only starts and stops the chain engine it was started for");
}

} // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    const Target target = check_arguments(argc, argv);
    become_the_user_who_asked();
    if (!say(kReady)) return 0;

    Engine engine;
    std::string requests;
    bool too_long = false;
    for (;;) {
        pollfd fds[3] = {{0, POLLIN, 0}, {engine.out.fd, POLLIN, 0}, {engine.err.fd, POLLIN, 0}};
        const int ready = ::poll(fds, 3, 250);
        if (ready < 0 && errno != EINTR) break;
        if (ready > 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) engine.out.relay();
        if (ready > 0 && (fds[2].revents & (POLLIN | POLLHUP | POLLERR))) engine.err.relay();
        engine.reap();
        if (ready <= 0 || !(fds[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;

        char buf[512];
        ssize_t n;
        do {
            n = ::read(0, buf, sizeof buf);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) break; // the program is gone, or let go
        requests.append(buf, static_cast<std::size_t>(n));
        bool program_here = true;
        std::size_t start = 0;
        for (std::size_t nl; program_here && (nl = requests.find('\n', start)) != std::string::npos; start = nl + 1) {
            std::string_view line = std::string_view(requests).substr(start, nl - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            program_here = too_long ? say(kRefused, "that request is too long to be one of this launcher's")
                                    : answer(line, target, engine);
            too_long = false;
        }
        requests.erase(0, start);
        if (requests.size() > kLongestRequest) {
            requests.clear();
            too_long = true;
        }
        if (!program_here) break;
    }
    engine.stop();
    return 0;
}
