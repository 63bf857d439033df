// corbellane-tunnel-launcher: runs the chain engine with the permission to
// create the full tunnel's network device, for as long as the program that
// started it (through pkexec) keeps its input open. What it is told and
// answers is in protocol.hpp.
//
// It starts as root, so it takes nothing on trust. First it becomes the user
// who asked (pkexec's PKEXEC_UID) again, keeping the network administration
// capability alone and unable to gain any other (bounding set, no new
// privileges); only then does it look at its two arguments, so that what it
// answers says no more than that user could see. The engine it runs is the
// one installed with it (engine_file.hpp), opened once and checked as opened,
// and that same file runs at every start; a request names nothing, and
// anything but "start" and "stop" is refused. No shell is involved anywhere.
// The end of its input, whatever the program's fate, ends the engine and the
// launcher; the engine, and everything it started, also ends with the
// launcher however that ends (engine_keeper.hpp). What it relays of the
// engine's output is held to a bound a line (output_lines.hpp).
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
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tunnel_launcher/engine_file.hpp"
#include "tunnel_launcher/engine_keeper.hpp"
#include "tunnel_launcher/output_lines.hpp"
#include "tunnel_launcher/protocol.hpp"
#include "tunnel_launcher/requests.hpp"

extern char** environ;

namespace {

using namespace tunnel_launcher;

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
    EngineFile engine;
    std::string folder;
    std::string config;
    // What the engine runs with: the launcher's own environment, or, when it
    // gave up root for the user, a fixed one of that user's.
    std::vector<std::string> environment;
};

// This launcher's own file, as the kernel tells it (as root, before
// anything else: it says nothing of the user's files).
std::filesystem::path own_file() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) give_up("the tunnel launcher cannot find its own installation: " + ec.message());
    return self;
}

// The engine and folder this launcher serves, or why it will not. Checked
// as the user who asked.
void check_arguments(char** argv, const std::filesystem::path& self, Target& t) {
    const std::filesystem::path engine = argv[1];
    t.folder = argv[2];
    if (!engine.is_absolute() || t.folder.empty() || t.folder.front() != '/')
        give_up("the tunnel launcher takes absolute paths only");
    const auto installed = installed_engines(self);
    bool known = false;
    for (const auto& e : installed) known = known || engine == e;
    if (!known)
        give_up("the tunnel launcher runs only the chain engine installed with it (" + installed.front().string() +
                "), not " + engine.string());
    if (auto refused = t.engine.open(engine)) give_up(*refused);
    struct stat st {};
    if (::stat(t.folder.c_str(), &st) != 0) give_up("cannot use the chain folder " + t.folder + ": " + reason());
    if (!S_ISDIR(st.st_mode)) give_up("the chain folder " + t.folder + " is not a folder");
    t.config = t.folder + "/" + std::string(kConfigName);
}

// The user who asked, when the launcher runs as root for someone else.
struct Asker {
    uid_t uid = 0;
    gid_t gid = 0;
    std::string name;
    std::string home;
};

std::optional<Asker> user_who_asked() {
    if (::geteuid() != 0) return std::nullopt;
    const char* asked = std::getenv("PKEXEC_UID");
    if (!asked || !*asked) return std::nullopt;
    char* end = nullptr;
    const unsigned long parsed = std::strtoul(asked, &end, 10);
    if (*end || parsed > 0xFFFFFFFEul) give_up("pkexec named no user to run the chain engine as");
    if (parsed == 0) return std::nullopt;
    const passwd* pw = ::getpwuid(static_cast<uid_t>(parsed));
    if (!pw) give_up("the user who asked (uid " + std::to_string(parsed) + ") is not known to this system");
    return Asker{pw->pw_uid, pw->pw_gid, pw->pw_name, pw->pw_dir};
}

// From root back to the user who asked, with their own groups and the
// network administration capability kept for the engine. The capability is
// ambient, the only way Linux passes one through exec to a program whose
// file carries none, so the engine's own children inherit it too; nothing
// of theirs can gain more: every other capability leaves the bounding set,
// and with no new privileges a setuid or file-capability program raises
// nothing.
void become(const Asker& who) {
    for (int cap = 0; cap <= 63; ++cap) {
        if (cap == CAP_NET_ADMIN) continue;
        if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
            if (errno == EINVAL) break; // past the last capability this kernel has
            give_up("cannot give up root's other capabilities: " + reason());
        }
    }
    if (::initgroups(who.name.c_str(), who.gid) != 0 || ::setresgid(who.gid, who.gid, who.gid) != 0)
        give_up("cannot take the groups of " + who.name + ": " + reason());
    if (::prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0) != 0 || ::setresuid(who.uid, who.uid, who.uid) != 0)
        give_up("cannot become " + who.name + " again: " + reason());
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    const unsigned bit = 1u << CAP_NET_ADMIN;
    data[0].effective = data[0].permitted = data[0].inheritable = bit;
    if (::syscall(SYS_capset, &header, data) != 0 || ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 ||
        ::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_RAISE, CAP_NET_ADMIN, 0, 0) != 0)
        give_up("cannot keep the network administration capability: " + reason());
    if (::prctl(PR_SET_KEEPCAPS, 0, 0, 0, 0) != 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0)
        give_up("cannot keep the chain engine from gaining more: " + reason());
    if (::getuid() != who.uid || ::geteuid() != who.uid || ::getgid() != who.gid || ::getegid() != who.gid)
        give_up("cannot become " + who.name + " again");
}

// pkexec leaves root's environment; the engine runs for the user.
std::vector<std::string> environment_of(const Asker& who) {
    return {"HOME=" + who.home, "USER=" + who.name, "LOGNAME=" + who.name,
            "PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"};
}

// One output stream of the engine, relayed a line at a time.
struct Stream {
    int fd = -1;
    std::string_view head;
    OutputLines lines{kLongestLine - head.size()};

    // Relays what can be read now; false once the stream ended.
    bool relay() {
        char buf[8192];
        ssize_t n;
        do {
            n = ::read(fd, buf, sizeof buf);
        } while (n < 0 && errno == EINTR);
        if (n < 0 && errno == EAGAIN) return true;
        const auto say_line = [this](std::string_view line) { say(head, line); };
        if (n <= 0) {
            lines.finish(say_line);
            close();
            return false;
        }
        lines.feed(std::string_view(buf, static_cast<std::size_t>(n)), say_line);
        return true;
    }
    // What the stream still holds once its writers are gone.
    void drain() {
        for (int rounds = 0; fd >= 0 && rounds < 64; ++rounds) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 0) <= 0 || !relay()) return;
        }
    }
    void close() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

struct Engine {
    KeptEngine run;
    Stream out{-1, kOut};
    Stream err{-1, kErr};

    static std::string status_text(int ws) {
        if (WIFEXITED(ws)) return "exit code: " + std::to_string(WEXITSTATUS(ws));
        return "signal: " + std::to_string(WTERMSIG(ws));
    }

    // Ends the engine and everything it started.
    void stop() {
        run.end();
        out.close();
        err.close();
    }

    // The engine ended by itself (run.news() turned readable): say so once,
    // after its last lines.
    void reap() {
        const auto status = run.ended();
        out.drain();
        err.drain();
        out.close();
        err.close();
        say(kExited, status_text(status.value_or(SIGKILL)));
    }

    std::optional<std::string> start(const Target& t) {
        stop();
        std::string a0 = t.engine.path(), a1 = "-f", a2 = t.config, a3 = "-d", a4 = t.folder;
        char* argv[] = {a0.data(), a1.data(), a2.data(), a3.data(), a4.data(), nullptr};
        std::vector<char*> envp;
        if (t.environment.empty())
            for (char** v = environ; *v; ++v) envp.push_back(*v);
        else
            for (const auto& v : t.environment) envp.push_back(const_cast<char*>(v.c_str()));
        envp.push_back(nullptr);
        if (auto failed = run.start({t.engine.fd(), t.engine.script(), argv, envp.data()}))
            return "cannot start the chain engine " + t.engine.path() + ": " + *failed;
        out.fd = run.take_out();
        err.fd = run.take_err();
        return std::nullopt;
    }
};

// One request, answered. False once the launcher is to end: the program is
// gone, or the engine file is no longer the one checked.
bool answer(Request request, const Target& target, Engine& engine) {
    switch (request) {
        case Request::start:
            if (auto changed = target.engine.changed()) {
                say(kFailed, *changed);
                return false;
            }
            if (auto failed = engine.start(target)) return say(kFailed, *failed);
            return say(kStarted, std::to_string(engine.run.engine_pid()));
        case Request::stop:
            engine.stop();
            return say(kStopped);
        case Request::too_long:
            return say(kRefused, "that request is too long to be one of this launcher's");
        case Request::other:
            break;
    }
    return say(kRefused, "the tunnel launcher only starts and stops the chain engine it was started for");
}

} // namespace

int main(int argc, char** argv) {
    ::signal(SIGPIPE, SIG_IGN);
    if (argc != 3) give_up("the tunnel launcher takes the chain engine's path and its folder, and nothing else");
    const std::filesystem::path self = own_file();
    Target target;
    if (const auto asker = user_who_asked()) {
        become(*asker);
        target.environment = environment_of(*asker);
    }
    check_arguments(argv, self, target);
    if (!say(kReady)) return 0;

    // What the engine's keeper leaves, should it be ended first, comes here.
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    Engine engine;
    RequestLines requests;
    constexpr short kReadable = POLLIN | POLLHUP | POLLERR;
    for (;;) {
        pollfd fds[4] = {
            {0, POLLIN, 0}, {engine.out.fd, POLLIN, 0}, {engine.err.fd, POLLIN, 0}, {engine.run.news(), POLLIN, 0}};
        const int ready = ::poll(fds, 4, -1);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) continue;
        if (fds[1].revents & kReadable) engine.out.relay();
        if (fds[2].revents & kReadable) engine.err.relay();
        if (fds[3].revents & kReadable) engine.reap();
        if (!(fds[0].revents & kReadable)) continue;

        char buf[512];
        ssize_t n;
        do {
            n = ::read(0, buf, sizeof buf);
        } while (n < 0 && errno == EINTR);
        if (n <= 0) break; // the program is gone, or let go
        const bool go_on = requests.feed(std::string_view(buf, static_cast<std::size_t>(n)),
                                         [&](Request request) { return answer(request, target, engine); });
        if (!go_on) break;
    }
    engine.stop();
    return 0;
}
