/*
 * Starts child processes on Linux, collects how they ended and reads their output line by line. A
 * start goes from spawn to one long-lived thread, which forks and execs in spawn_here; a
 * close-on-exec pipe tells the parent whether the exec took place, and only then is a Child built
 * to own the pid, the pipe ends and a pidfd. The exit status is stored when the child is reaped,
 * and later calls answer from it, because the kernel may by then have given the pid to another
 * process. The pidfd lets a wait sleep in poll without reaping. The line readers share one loop,
 * which can also watch such a descriptor.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "platform/child_output.hpp"
#include "platform/port_handover_internal.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"

extern char** environ;

namespace platform {
namespace {

// The kernel's parent-death signal follows the *thread* that forked, not the
// process. Children are therefore always forked by one thread that lives as
// long as the program, so a child outlives neither the program nor a short
// worker thread that asked for it.
class Spawner {
public:
    // The first call starts the thread. The language runs this initialisation once, even when
    // several threads arrive together.
    static Spawner& instance() {
        static Spawner* s = new Spawner(); // never destroyed: its thread must outlive every caller
        return *s;
    }
    // Runs `job` on the spawning thread and waits for it.
    void run(const std::function<void()>& job) {
        // These three live on the caller's stack and the queued closure refers to them, which
        // holds because run does not return before done is set. A job must not call run itself:
        // the single thread would wait for its own queue.
        bool done = false;
        std::mutex done_mutex;
        std::condition_variable done_cv;
        {
            std::lock_guard lock(mutex_);
            queue_.emplace_back([&] {
                job();
                // Notifying with the lock held keeps the caller from waking, returning and
                // destroying done_cv while notify_one still uses it.
                std::lock_guard l(done_mutex);
                done = true;
                done_cv.notify_one();
            });
        }
        cv_.notify_one();
        std::unique_lock l(done_mutex);
        done_cv.wait(l, [&] { return done; });
    }

private:
    Spawner() {
        std::thread([this] { loop(); }).detach();
    }
    void loop() {
        for (;;) {
            // The job is moved out under the lock but runs without it, so other callers can queue
            // theirs while a slow start is under way.
            std::function<void()> job;
            {
                std::unique_lock lock(mutex_);
                cv_.wait(lock, [this] { return !queue_.empty(); });
                job = std::move(queue_.front());
                queue_.pop_front();
            }
            job();
        }
    }
    // Guards queue_ only; the completion of each job has its own mutex in run.
    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::function<void()>> queue_;
};

// Finds the program as a shell would by PATH, before the fork, since getenv and string building
// have no place after it. A name with a slash is used as it is. When no folder matches, the bare
// name comes back and execve takes it as a relative path, without another search.
std::string resolve(const std::filesystem::path& program) {
    std::string p = program.string();
    if (p.find('/') != std::string::npos) return p;
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
    std::size_t start = 0;
    // With PATH "/a::/b" the rounds start at 0, 3 and 4 and see "/a", an empty entry and "/b";
    // start then becomes 7, past the size of 6, and the loop ends. Empty entries are skipped, not
    // read as the current folder.
    while (start <= dirs.size()) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        std::string dir = dirs.substr(start, end - start);
        if (!dir.empty()) {
            std::string candidate = dir + "/" + p;
            if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        }
        start = end + 1;
    }
    return p;
}

std::vector<std::string> environment_for(const ProcessSpec& launch) {
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        std::string name = entry.substr(0, entry.find('='));
        // An inherited variable that set_env also names is left out here, so the child does not
        // get two entries for one name. Since set_env is appended last, a name in both set_env and
        // remove_env ends up set.
        bool drop = launch.set_env.count(name) > 0;
        for (const auto& r : launch.remove_env) drop = drop || r == name;
        if (!drop) env.push_back(std::move(entry));
    }
    for (const auto& [k, v] : launch.set_env) env.push_back(k + "=" + v);
    return env;
}

// A child that calls exit(3) gives code 3 and signal 0; one ended by SIGTERM gives code 1 and
// signal 15, so success() is false for both. Having sent a kill is not enough for ended_by_us: a
// child that exited by itself just before the signal keeps its real code.
ExitStatus decode(int wstatus, bool killed_by_us) {
    ExitStatus s;
    if (WIFEXITED(wstatus)) {
        s.code = WEXITSTATUS(wstatus);
    } else if (WIFSIGNALED(wstatus)) {
        s.signal = WTERMSIG(wstatus);
        s.code = 1;
        s.ended_by_us = killed_by_us && s.signal == SIGKILL;
    }
    return s;
}

// The steps of a start that the child reports on failing.
constexpr int kFailedChdir = 1;
constexpr int kFailedExec = 2;

// Works on a copy, so the caller's spec keeps its handover. spawn_here then calls itself with the
// result; going through spawn would queue a job on the very thread that is waiting for it.
ProcessSpec without_handover(ProcessSpec launch) {
    launch.handover.reset();
    return launch;
}

// Runs on the spawning thread. All strings and arrays are built before the fork: another thread
// may hold the allocator's lock at that moment, and in the child nobody would ever release it.
Result<std::unique_ptr<Child>> spawn_here(const ProcessSpec& launch) {
    const std::string program = resolve(launch.program);
    std::vector<std::string> argv_s;
    // argv[0] is the name as the caller gave it, while execve gets the resolved path.
    argv_s.push_back(launch.program.string());
    argv_s.insert(argv_s.end(), launch.args.begin(), launch.args.end());
    std::vector<std::string> env_s = environment_for(launch);
    // These point into argv_s and env_s, which must not change from here to the exec. execve needs
    // the null pointer at the end of each.
    std::vector<char*> argv, envp;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string cwd = launch.working_dir ? launch.working_dir->string() : std::string();

    auto failure = [&](int err) {
        return fail("could not start " + launch.program.string() + ": " + std::strerror(err));
    };

    // Close-on-exec applies to this descriptor but not to the copies dup2 makes on 0, 1 and 2, so
    // only the copies reach the new program.
    UniqueFd devnull(::open("/dev/null", O_RDWR | O_CLOEXEC));
    if (!devnull.valid()) return failure(errno);
    int outp[2] = {-1, -1}, errp[2] = {-1, -1}, report[2] = {-1, -1};
    if (launch.pipe_output) {
        if (::pipe2(outp, O_CLOEXEC) != 0) return failure(errno);
        if (::pipe2(errp, O_CLOEXEC) != 0) {
            // Saved first, because close may overwrite errno.
            int e = errno;
            ::close(outp[0]);
            ::close(outp[1]);
            return failure(e);
        }
    }
    // From here on the handles own the pipe ends, so every early return closes them. Pairs left at
    // -1 give invalid handles.
    UniqueFd out_r(outp[0]), out_w(outp[1]), err_r(errp[0]), err_w(errp[1]);
    if (::pipe2(report, O_CLOEXEC) != 0) return failure(errno);
    UniqueFd report_r(report[0]), report_w(report[1]);
    int inp[2] = {-1, -1};
    if (launch.pipe_input && ::pipe2(inp, O_CLOEXEC) != 0) return failure(errno);
    UniqueFd in_r(inp[0]), in_w(inp[1]);
    // Taken before the fork so that the child can compare its parent with it.
    const pid_t parent = ::getpid();
    const bool death_signal = launch.parent_death_signal;
    auto handing = HandoverStart::prepare(launch.handover);
    if (!handing) return failure(errno);

    pid_t pid = ::fork();
    if (pid < 0) return failure(errno);
    if (pid == 0) {
        // Only async-signal-safe calls from here to exec.
        if (death_signal) {
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            // If the parent died between the fork and the prctl, the signal would never come; a
            // changed parent id shows that, and the child ends itself.
            if (::getppid() != parent) ::_exit(127);
        }
        // Blocked signals and an ignored SIGPIPE both survive an exec, so without this the new
        // program would start with whatever this thread had.
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        ::signal(SIGPIPE, SIG_DFL);
        ::dup2(in_r.valid() ? in_r.get() : devnull.get(), 0);
        ::dup2(launch.pipe_output ? out_w.get() : devnull.get(), 1);
        ::dup2(launch.pipe_output ? err_w.get() : devnull.get(), 2);
        handing->in_child();
        // Keep only 0, 1, 2 and the close-on-exec report pipe.
        int keep = report_w.get();
        // With the report pipe at 7, this closes 3 to 6 and the next call closes 8 and up. At 3
        // nothing lies between, and a range from 3 to 2 would be refused.
        if (keep > 3) ::close_range(3, static_cast<unsigned>(keep - 1), 0);
        ::close_range(static_cast<unsigned>(keep + 1), ~0U, 0);
        // The report says which step failed, and why.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) {
            // errno is read before write can change it. So few bytes go into a pipe in one piece,
            // so the parent sees the whole report or none of it.
            const int said[2] = {errno, kFailedChdir};
            (void)!::write(keep, said, sizeof said);
            ::_exit(127);
        }
        ::execve(program.c_str(), argv.data(), envp.data());
        // Reached only when execve failed; on success the report pipe closes by itself and the
        // parent reads end of file.
        const int said[2] = {errno, kFailedExec};
        (void)!::write(keep, said, sizeof said);
        ::_exit(127);
    }
    // The parent must drop its own copies. With report_w open the read below would never see end
    // of file, and with out_w or err_w open neither would a reader of the child's output.
    report_w.reset();
    out_w.reset();
    err_w.reset();
    in_r.reset();
    std::unique_ptr<PortHandoverServer> handover;
    // A child whose binds nothing could answer was ended: it starts again
    // without the handover (the offers were told so; the ports are free).
    if (!handing->after_fork(pid, handover)) return spawn_here(without_handover(launch));
    int child_report[2] = {0, kFailedExec};
    ssize_t n;
    // Blocks until the exec closes the last write end, which gives 0 bytes, or until the child
    // reports a failed step.
    do {
        n = ::read(report_r.get(), child_report, sizeof child_report);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(sizeof child_report)) {
        // No Child will be built for this pid, so it is reaped here, or it would stay as a zombie.
        int ws = 0;
        while (::waitpid(pid, &ws, 0) < 0 && errno == EINTR) {}
        if (child_report[1] == kFailedChdir)
            return fail("cannot enter the working folder " + cwd + " for " + launch.program.string() + ": " +
                        std::strerror(child_report[0]));
        return failure(child_report[0]);
    }
    auto child = std::make_unique<Child>(pid, std::move(out_r), std::move(err_r));
    child->set_stdin(std::move(in_w));
    child->serve_handover(std::move(handover));
    return child;
}

} // namespace

// SIGTERM from elsewhere reads "signal: 15 (SIGTERM)". sigabbrev_np gives null for a number it has
// no name for, and the text then stops after the number.
std::string ExitStatus::text() const {
    if (signal == 0 || ended_by_us) return "exit code: " + std::to_string(code);
    const char* name = sigabbrev_np(signal);
    return "signal: " + std::to_string(signal) + (name ? std::string(" (SIG") + name + ")" : "");
}

// Opened before anything can reap the child, so the number still names it.
Child::Child(pid_t pid, UniqueFd out, UniqueFd err)
    : pid_(pid),
      out_(std::move(out)),
      err_(std::move(err)),
      pidfd_(pid > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)) : -1) {}

Child::Child(Child&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_(std::move(o.out_)),
      err_(std::move(o.err_)),
      in_(std::move(o.in_)),
      pidfd_(std::move(o.pidfd_)),
      status_(std::move(o.status_)),
      killed_(o.killed_),
      handover_(std::move(o.handover_)) {
    // Moving from an optional leaves it holding a value. With the status cleared and the pid at
    // -1, the old handle's destructor has nothing to end.
    o.status_.reset();
}

Child& Child::operator=(Child&& o) noexcept {
    if (this != &o) {
        // The child held so far is ended and reaped before its pid is overwritten; afterwards
        // nothing could wait for it.
        if (pid_ > 0 && !status_) terminate();
        pid_ = std::exchange(o.pid_, -1);
        out_ = std::move(o.out_);
        err_ = std::move(o.err_);
        in_ = std::move(o.in_);
        pidfd_ = std::move(o.pidfd_);
        status_ = std::move(o.status_);
        killed_ = o.killed_;
        handover_ = std::move(o.handover_);
    }
    return *this;
}

// The handover's thread is stopped once the child is gone.
Child::~Child() {
    if (pid_ > 0 && !status_) terminate();
    handover_.reset();
}

void Child::serve_handover(std::unique_ptr<PortHandoverServer> server) { handover_ = std::move(server); }

Result<std::optional<ExitStatus>> Child::poll() {
    // Once reaped, the stored answer is given without asking the system again. A handle without a
    // process gives an empty status.
    if (status_ || pid_ <= 0) return status_;
    int ws = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &ws, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r < 0) return fail(std::error_code(errno, std::generic_category()).message());
    // With WNOHANG a result of 0 means still running, so status_ stays empty.
    if (r == pid_) status_ = decode(ws, killed_);
    return status_;
}

std::optional<ExitStatus> Child::try_wait() {
    auto polled = poll();
    return polled ? *polled : std::nullopt;
}

// Asks before it looks at the clock, so a limit of zero still notices a child that has already
// ended.
std::optional<ExitStatus> Child::wait_for(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    auto step = std::chrono::milliseconds(1);
    for (;;) {
        if (auto s = try_wait()) return s;
        auto now = std::chrono::steady_clock::now();
        if (now >= until) return std::nullopt;
        // Rounded up: 0.4 ms left becomes 1 ms, where rounding down to 0 would make the loop spin
        // until the deadline.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - now);
        if (pidfd_.valid()) {
            (void)ended_within(pidfd_.get(), left);
        } else {
            // Without a pidfd the child is asked at growing intervals of 1, 2, 4, 8, 16 and then
            // 25 ms, none longer than the time left.
            std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(step, left));
            step = std::min(step * 2, std::chrono::milliseconds(25));
        }
    }
}

UniqueFd Child::end_signal() const {
    if (!pidfd_.valid()) return UniqueFd();
    // Polling does not use up the readiness, so each copy shows the end independently of the
    // others.
    return UniqueFd(::fcntl(pidfd_.get(), F_DUPFD_CLOEXEC, 0));
}

// Looked for among the child's own descriptors, never in the system's
// tables of TCP sockets: on a machine with many connections (each one
// closed lingers there for a minute) reading those takes seconds, and a
// start waiting on it would miss its deadlines.
Result<UniqueFd> Child::copy_listener(std::uint16_t port) const {
    if (!pidfd_.valid()) return fail("the system gives no handle on the process");
    const std::string folder = "/proc/" + std::to_string(pid_) + "/fd";
    std::error_code ec;
    // Keeps the last refusal, so a copy the system did not permit is reported as such and not as a
    // port nobody listens on.
    std::optional<int> refused;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        // The links of sockets read like "socket:[12345]". A descriptor the child closed since the
        // listing fails to resolve and is passed over.
        if (!std::filesystem::read_symlink(it->path(), link_ec).string().starts_with("socket:[") || link_ec) continue;
        const int number = std::atoi(it->path().filename().c_str());
        // Gives this program its own descriptor for the same open socket, under a new number.
        // Copies that do not match are closed as the handle goes out of scope.
        UniqueFd copy(static_cast<int>(::syscall(SYS_pidfd_getfd, pidfd_.get(), number, 0)));
        if (!copy.valid()) {
            refused = errno;
            continue;
        }
        // Connections accepted on a listener share its local port, so the port alone would not
        // tell them apart from it.
        if (socket_option(copy.get(), SO_ACCEPTCONN) != 1 || socket_option(copy.get(), SO_TYPE) != SOCK_STREAM)
            continue;
        if (const auto bound = bound_address(copy); bound && bound->port == port) return copy;
    }
    if (ec) return fail(ec.message());
    if (refused) return fail(std::error_code(*refused, std::generic_category()).message());
    return fail("the process holds no socket listening on port " + std::to_string(port));
}

bool ended_within(int end_signal, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Worked out anew each round, so a signal that interrupts poll does not lengthen the wait.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        // poll ignores a negative descriptor, so -1 simply sleeps out the time left.
        pollfd p{end_signal, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
        // POLLNVAL means the number is not an open descriptor, which says nothing about a child
        // having ended.
        if (r > 0) return (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (p.revents & POLLNVAL) == 0;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && left.count() > 0) std::this_thread::sleep_for(left); // no descriptor to wait on
        return false;
    }
}

bool any_ended_within(const std::vector<int>& end_signals, std::chrono::milliseconds limit) {
    if (end_signals.empty()) {
        std::this_thread::sleep_for(limit);
        return false;
    }
    std::vector<pollfd> p;
    // A child without an end descriptor may stand here as -1: poll skips it and still watches the
    // others.
    for (const int fd : end_signals) p.push_back(pollfd{fd, POLLIN, 0});
    const auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        const int r = ::poll(p.data(), p.size(), static_cast<int>(std::clamp<long long>(left.count(), 0, 1 << 30)));
        if (r > 0)
            for (const auto& one : p)
                if ((one.revents & (POLLIN | POLLHUP | POLLERR)) != 0 && (one.revents & POLLNVAL) == 0) return true;
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && left.count() > 0) std::this_thread::sleep_for(left);
        return false;
    }
}

ExitStatus Child::wait() {
    if (status_) return *status_;
    int ws = 0;
    pid_t r;
    do {
        r = ::waitpid(pid_, &ws, 0);
    } while (r < 0 && errno == EINTR);
    // When waitpid has no answer, a failure with code 1 is stored in its place, so success() is
    // false and later calls do not wait again.
    status_ = r == pid_ ? decode(ws, killed_) : ExitStatus{1, 0, killed_};
    return *status_;
}

ExitStatus Child::terminate() {
    // This check keeps the signal from reaching a stranger: after the reaping, the pid may belong
    // to another process.
    if (status_) return *status_;
    if (pid_ <= 0) return ExitStatus{};
    // Set before wait, which passes it to decode. A child that had already exited still takes the
    // signal as a zombie and keeps its own exit code.
    killed_ = true;
    ::kill(pid_, SIGKILL);
    return wait();
}

Result<ExitStatus> Child::end() {
    if (status_) return *status_;
    if (pid_ <= 0) return ExitStatus{};
    if (::kill(pid_, SIGKILL) != 0) return fail(std::error_code(errno, std::generic_category()).message());
    // Set only once the signal was sent, so after a failure a later wait does not take the end for
    // ours.
    killed_ = true;
    return wait();
}

void restore_default_signals() {
    // The braces zero sa_flags too, which clears SA_NOCLDWAIT; with that flag the kernel would
    // reap children by itself.
    struct sigaction standard {};
    standard.sa_handler = SIG_DFL;
    sigemptyset(&standard.sa_mask);
    ::sigaction(SIGCHLD, &standard, nullptr);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

pid_t this_process_id() { return ::getpid(); }

Result<std::unique_ptr<Child>> spawn(const ProcessSpec& launch) {
    // The child handle and the error travel separately: GCC 12 misreads a
    // moved Result<unique_ptr> inside the closure as a free of a stack object.
    std::unique_ptr<Child> child;
    std::string error;
    // The closure may refer to launch and the locals because run returns only after it has
    // finished.
    Spawner::instance().run([&] {
        auto r = spawn_here(launch);
        if (r.ok()) child = std::move(r).value();
        else error = r.error();
    });
    // A successful start carries a non-null child, so null here means that error was filled in.
    if (!child) return fail(error);
    return child;
}

Result<Captured> run_captured(const ProcessSpec& launch, std::chrono::milliseconds deadline, std::size_t max_bytes) {
    auto started = spawn(launch);
    if (!started) return std::move(started).take_error();
    Child& child = **started;
    // The deadline counts from the finished start, and the same moment bounds both the reading and
    // the wait for the exit.
    const auto until = std::chrono::steady_clock::now() + deadline;
    Captured c;
    ChildOutput output(child, max_bytes, max_bytes);
    c.timed_out = !output.read_all(until);
    c.out = output.take_out();
    c.err = output.take_err();
    if (!c.timed_out) {
        // The output can close before the process ends, so the exit is waited for separately,
        // within what is left of the deadline.
        if (auto s = output.wait_exit(child, until)) {
            c.status = *s;
            return c;
        }
        c.timed_out = true;
    }
    // Both kinds of timeout end here: the child is killed and reaped, and the output gathered so
    // far is still returned.
    c.status = child.terminate();
    return c;
}

namespace {

// What the pipe of a child that ended may still hand on: the lines it wrote
// last, but not the endless output of something it left behind.
constexpr std::size_t kReadAfterEnd = 1 << 20;

// read_lines_while and read_lines_until_end; `end_signal` is -1 for none.
void read_lines_from(int fd, int end_signal, const std::function<bool(std::string_view)>& on_line,
                     std::size_t longest) {
    // Holds the bytes of a line whose end has not been read yet, across reads.
    std::string pending;
    bool skipping = false; // inside the rest of a line that was handed on cut
    bool ended = false;    // the child ended: what is in the pipe now, and no more
    std::size_t after_end = 0;
    char buf[16384];
    // The first `longest` bytes, never ending inside a character (its
    // continuation bytes are backed over), and the marker.
    auto hand_on_cut = [&](std::string_view line) {
        // Needs a line longer than `longest`, so that line[cut] exists. With longest 5 and a
        // two-byte character at bytes 4 and 5, byte 5 is a continuation byte, so cut moves back to
        // 4 and the character is left out whole.
        std::size_t cut = longest;
        while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xc0) == 0x80) --cut;
        std::string shown(line.substr(0, cut));
        shown += kLineCutMarker;
        return on_line(shown);
    };
    auto emit = [&](std::string_view line) {
        // The "\r" goes before the length is checked, so a line of exactly `longest` bytes plus
        // "\r" is handed on whole.
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        if (line.size() > longest) return hand_on_cut(line);
        return on_line(line);
    };
    // Whether there is something to read: waits for it, or for the end.
    auto readable = [&] {
        // With no end to watch, the read itself does the blocking.
        if (end_signal < 0) return true;
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {end_signal, POLLIN, 0}};
            // Before the end this waits on both descriptors without a limit; after it, only the
            // pipe is asked, with no wait.
            const int r = ::poll(p, ended ? 1 : 2, ended ? 0 : -1);
            if (r < 0 && errno == EINTR) continue;
            if (r < 0) return false;
            if (!ended && (p[1].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
                // Polls again, because what the child wrote last may have arrived after the pipe
                // was looked at.
                ended = true;
                continue;
            }
            // The cap is tested before each read, so the total can pass it by less than one
            // buffer.
            return (p[0].revents & (POLLIN | POLLHUP | POLLERR)) != 0 && after_end < kReadAfterEnd;
        }
    };
    for (;;) {
        if (!readable()) break;
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        // End of file and a read error both end the loop; a last unfinished line is still handed
        // on below.
        if (got <= 0) break;
        if (ended) after_end += static_cast<std::size_t>(got);
        pending.append(buf, static_cast<std::size_t>(got));
        std::size_t start = 0;
        // From "a\nb\nc" this hands on "a" and "b" and leaves "c" pending. The erase comes after
        // the loop, since the views point into pending.
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
            // The first line end after a cut closes the skipped line, and the next line is handed
            // on normally.
            if (skipping) skipping = false;
            else if (!emit(std::string_view(pending).substr(start, nl - start))) return;
        }
        pending.erase(0, start);
        if (skipping) {
            pending.clear();
        } else if (pending.size() > longest && pending.size() - longest > 1) { // room for a "\r" before the line end
            // One byte over could still be a "\r": with longest 10, 11 bytes may yet fit but 12
            // cannot. Cutting now, without waiting for the line end, keeps an endless line from
            // filling memory.
            if (!hand_on_cut(pending)) return;
            pending.clear();
            skipping = true;
        }
    }
    // A last line without "\n" still counts, unless its beginning was already handed on cut.
    if (!pending.empty() && !skipping) emit(pending);
}

} // namespace

void read_lines_while(int fd, const std::function<bool(std::string_view)>& on_line, std::size_t longest) {
    read_lines_from(fd, -1, on_line, longest);
}

void read_lines_until_end(int fd, int end_signal, const std::function<bool(std::string_view)>& on_line,
                          std::size_t longest) {
    read_lines_from(fd, end_signal, on_line, longest);
}

void read_lines(int fd, const std::function<void(std::string_view)>& on_line, std::size_t longest) {
    read_lines_while(
        fd,
        [&](std::string_view line) {
            // This callback has no way to stop the reading, so the answer is always to go on.
            on_line(line);
            return true;
        },
        longest);
}

} // namespace platform
