#include "tunnel_launcher/engine_keeper.hpp"

#include <fcntl.h>
#include <linux/capability.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <vector>

namespace tunnel_launcher {
namespace {

// The first word the keeper sends: the engine's process id, and the error
// of its start (0: it runs).
struct Started {
    pid_t engine = 0;
    int error = 0;
};

template <typename T>
bool read_whole(int fd, T& value) {
    ssize_t n;
    do {
        n = ::read(fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
    return n == static_cast<ssize_t>(sizeof value);
}

template <typename T>
void write_whole(int fd, const T& value) {
    ssize_t n;
    do {
        n = ::write(fd, &value, sizeof value);
    } while (n < 0 && errno == EINTR);
}

void close_fd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

void wait_for(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {}
}

// This process's children, as the kernel lists them (the launcher and the
// keeper each have one thread).
std::vector<pid_t> children() {
    std::vector<pid_t> found;
    std::ifstream list("/proc/self/task/" + std::to_string(::getpid()) + "/children");
    for (pid_t pid; list >> pid;) found.push_back(pid);
    return found;
}

void drop_capabilities() {
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    (void)::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0);
    (void)::syscall(SYS_capset, &header, none);
}

// The engine's side of the fork: the command, or its error to `report`.
[[noreturn]] void run_engine(const EngineCommand& command, pid_t keeper, const sigset_t& mask, int out, int err,
                             int report) {
    // Ends with its keeper, which ends with nothing of the engine's left.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != keeper) ::_exit(127);
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE}) ::signal(s, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    // Nothing else of the launcher's reaches the engine; a script's
    // interpreter alone needs the file, which it reads as /dev/fd/N.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    if (command.script) ::fcntl(command.file, F_SETFD, 0);
    ::fexecve(command.file, command.argv, command.envp);
    write_whole(report, errno);
    ::_exit(127);
}

// The keeper's side of the fork. `hold` ends when the launcher lets go;
// `news` takes the Started word and, when the engine ends by itself, its
// status once the tree is gone.
[[noreturn]] void keep(const EngineCommand& command, int hold, int news, int out, int err) {
    ::prctl(PR_SET_CHILD_SUBREAPER, 1);
    // A terminal's signals to the launcher's group are not for the keeper:
    // it ends when the launcher does, by `hold`, and ends the tree first.
    for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) ::signal(s, SIG_IGN);
    sigset_t chld, mask;
    ::sigemptyset(&chld);
    ::sigaddset(&chld, SIGCHLD);
    ::sigprocmask(SIG_BLOCK, &chld, &mask);
    const int child_ended = ::signalfd(-1, &chld, SFD_CLOEXEC | SFD_NONBLOCK);
    int report[2];
    Started started;
    if (child_ended < 0 || ::pipe2(report, O_CLOEXEC) != 0) {
        started.error = errno;
        write_whole(news, started);
        ::_exit(0);
    }
    const pid_t keeper = ::getpid();
    started.engine = ::fork();
    if (started.engine == 0) run_engine(command, keeper, mask, out, err, report[1]);
    if (started.engine < 0) started.error = errno;
    ::close(out);
    ::close(err);
    ::close(report[1]);
    if (started.engine > 0 && !read_whole(report[0], started.error)) started.error = 0;
    ::close(report[0]);
    drop_capabilities();
    write_whole(news, started);
    if (started.error != 0) {
        end_children();
        ::_exit(0);
    }
    for (;;) {
        pollfd waits[2] = {{hold, POLLIN, 0}, {child_ended, POLLIN, 0}};
        if (::poll(waits, 2, -1) < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (waits[0].revents != 0) break; // let go: a stop, or the launcher is gone
        signalfd_siginfo info;
        while (::read(child_ended, &info, sizeof info) > 0) {}
        // What the engine's own children leave behind comes here too.
        int status = 0;
        bool engine_ended = false;
        for (pid_t pid; (pid = ::waitpid(-1, &status, WNOHANG)) > 0;)
            if (pid == started.engine) {
                engine_ended = true;
                write_whole(news, status); // read once the tree is gone: the keeper's end
            }
        if (engine_ended) break;
    }
    end_children();
    ::_exit(0);
}

} // namespace

void end_children() {
    for (;;) {
        for (const pid_t pid : children()) ::kill(pid, SIGKILL);
        // One ends; what it left is a child now, and the next round ends it.
        if (::waitpid(-1, nullptr, 0) < 0 && errno != EINTR) return; // none left
    }
}

std::optional<std::string> KeptEngine::start(const EngineCommand& command) {
    end();
    int out[2] = {-1, -1}, err[2] = {-1, -1}, hold[2] = {-1, -1}, news[2] = {-1, -1};
    for (int* p : {out, err, hold, news})
        if (::pipe2(p, O_CLOEXEC) != 0) {
            const std::string why = std::strerror(errno);
            for (int* q : {out, err, hold, news})
                for (int i : {0, 1}) close_fd(q[i]);
            return why;
        }
    const pid_t keeper = ::fork();
    if (keeper == 0) {
        ::close(hold[1]);
        ::close(news[0]);
        ::close(out[0]);
        ::close(err[0]);
        // The launcher's input and output are the program's, not the keeper's.
        const int null = ::open("/dev/null", O_RDWR);
        ::dup2(null, 0);
        ::dup2(null, 1);
        keep(command, hold[0], news[1], out[1], err[1]);
    }
    const int fork_errno = errno;
    for (int fd : {out[1], err[1], hold[0], news[1]}) ::close(fd);
    keeper_ = keeper;
    hold_ = hold[1];
    news_ = news[0];
    out_ = out[0];
    err_ = err[0];
    if (keeper < 0) {
        forget();
        return std::strerror(fork_errno);
    }
    Started started;
    if (!read_whole(news_, started)) started.error = ECHILD;
    if (started.error != 0) {
        end();
        return std::strerror(started.error);
    }
    engine_ = started.engine;
    for (int fd : {out_, err_}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return std::nullopt;
}

void KeptEngine::end() {
    close_fd(hold_);
    if (keeper_ > 0) wait_for(keeper_);
    forget();
}

std::optional<int> KeptEngine::ended() {
    int status = 0;
    const bool said = read_whole(news_, status);
    close_fd(hold_);
    if (keeper_ > 0) wait_for(keeper_);
    // A keeper ended before it could say took the engine with it (its
    // parent-death signal); what the engine left came to this launcher.
    if (!said) end_children();
    forget();
    if (!said) return std::nullopt;
    return status;
}

void KeptEngine::forget() {
    close_fd(hold_);
    close_fd(news_);
    close_fd(out_);
    close_fd(err_);
    keeper_ = -1;
    engine_ = -1;
}

} // namespace tunnel_launcher
