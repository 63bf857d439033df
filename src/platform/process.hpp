#pragma once
// Child processes: started from an argument vector (never a shell), standard
// input on /dev/null, every other descriptor closed, and killed by the kernel
// should this program die first. "Terminate" is SIGKILL followed by a wait.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace platform {

class PortHandover;
class PortHandoverServer;

struct ProcessSpec {
    std::filesystem::path program;
    std::vector<std::string> args;              // after argv[0]
    std::map<std::string, std::string> set_env; // added or replaced
    std::vector<std::string> remove_env;        // removed from the inherited environment
    std::optional<std::filesystem::path> working_dir;
    bool pipe_output = true; // false: stdout and stderr go to /dev/null
    bool pipe_input = false; // true: stdin is a pipe (take_stdin), not /dev/null
    // false: the child is not killed when this program dies. Only for a child
    // that ends by itself once its input closes (a setuid exec drops the
    // signal anyway).
    bool parent_death_signal = true;
    // Sockets this program holds for the child to take as it binds their
    // address (port_handover.hpp), served until the child and whatever it
    // started have ended. Never for a program that gains privileges as it
    // starts: the child runs with no_new_privs. Given to one start only.
    std::shared_ptr<PortHandover> handover{};
};

struct ExitStatus {
    int code = 0;   // the exit code, or 1 for a process we ended
    int signal = 0; // the signal that ended it, 0 for a normal exit
    bool ended_by_us = false;

    bool success() const { return signal == 0 && code == 0; }
    // "exit code: N", as the program's texts quote it; a process we ended reads
    // "exit code: 1"; one killed by someone else names the signal.
    std::string text() const;
};

class Child {
public:
    Child(pid_t pid, UniqueFd out, UniqueFd err);
    Child(Child&&) noexcept;
    Child& operator=(Child&&) noexcept;
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // A child still running when its handle goes is ended and reaped.
    ~Child();

    pid_t pid() const { return pid_; }
    // The read ends of the child's output pipes; invalid once taken or when
    // output was discarded.
    UniqueFd take_stdout() { return std::move(out_); }
    UniqueFd take_stderr() { return std::move(err_); }
    // The write end of the child's input pipe, when it was asked for.
    UniqueFd take_stdin() { return std::move(in_); }
    void set_stdin(UniqueFd in) { in_ = std::move(in); }

    // The exit status once the child has ended; never blocks.
    std::optional<ExitStatus> try_wait();
    // The same, with the system's reason when the child cannot be asked
    // (rather than reading as still running).
    Result<std::optional<ExitStatus>> poll();
    // Waits at most `limit`; nullopt if it is still running then.
    std::optional<ExitStatus> wait_for(std::chrono::milliseconds limit);
    ExitStatus wait();
    // SIGKILL, then wait. Does nothing to a child already reaped.
    ExitStatus terminate();
    // The same, with the system's reason when the signal cannot be sent; the
    // child is then not waited for.
    Result<ExitStatus> end();
    bool reaped() const { return status_.has_value(); }
    // A descriptor of its own that turns readable the moment the child ends
    // (whoever reaps it), for a poll beside other descriptors; invalid when
    // the system gives none. It stays valid after the handle goes.
    UniqueFd end_signal() const;
    // A copy of the TCP socket the child listens on at `port` (loopback or
    // any address, IPv4 or IPv6), taken from it: while the copy is open the
    // port stays taken, even once the child ended, so nothing else can bind
    // it before this program has stopped sending traffic there. Nothing
    // accepts on the copy. The failure names the system's reason.
    Result<UniqueFd> copy_listener(std::uint16_t port) const;

    // Set by the start: what answers the child's binds (ProcessSpec::handover).
    void serve_handover(std::unique_ptr<PortHandoverServer> server);

private:
    pid_t pid_ = -1;
    UniqueFd out_;
    UniqueFd err_;
    UniqueFd in_;
    UniqueFd pidfd_; // readable once the child ended
    std::optional<ExitStatus> status_;
    bool killed_ = false;
    std::unique_ptr<PortHandoverServer> handover_;
};

// Puts SIGCHLD back to its default action and unblocks every signal. A
// launcher may hand either down changed: with SIGCHLD ignored the system
// reaps every child itself, so no wait for one could ever answer, and a
// blocked SIGTERM would never reach the program's own handler. Called first
// thing in main(), before any thread starts (threads inherit the mask).
void restore_default_signals();

// This program's own process id, as a child or a log names it.
pid_t this_process_id();

// Starts the program. The error text names the program and the reason
// ("could not start /x/velcor: No such file or directory"), or the working
// folder that could not be entered ("cannot enter the working folder /a for
// /x/velcor: No such file or directory").
Result<std::unique_ptr<Child>> spawn(const ProcessSpec& launch);

// Runs a program to its end with a deadline, collecting at most `max_bytes` of
// each output stream (the rest is read and dropped so the child never blocks).
struct Captured {
    std::string out;
    std::string err;
    ExitStatus status;
    bool timed_out = false; // the deadline passed and the child was ended
};
Result<Captured> run_captured(const ProcessSpec& launch, std::chrono::milliseconds deadline,
                              std::size_t max_bytes = 1 << 20);

// The longest line read_lines hands on whole.
inline constexpr std::size_t kLongestLine = 1 << 20;
// As `longest`: every line is handed on whole, however long.
inline constexpr std::size_t kWholeLines = std::numeric_limits<std::size_t>::max();
// Ends a line that was cut for being too long.
inline constexpr std::string_view kLineCutMarker = " [\u2026 the rest of this line was cut]";

// Waits at most `limit` for `end_signal` (Child::end_signal) to turn
// readable: true once the child ended. An invalid descriptor never turns
// readable, so the wait then lasts the whole `limit`.
bool ended_within(int end_signal, std::chrono::milliseconds limit);

// The same for several children at once: true as soon as any of them ended.
// With none given it sleeps the whole `limit`.
bool any_ended_within(const std::vector<int>& end_signals, std::chrono::milliseconds limit);

// Reads `fd` line by line until end of file, calling `on_line` with each line
// (its "\n" and a trailing "\r" removed; invalid UTF-8 is passed on as it is).
// A line longer than `longest` is handed on cut before its first character
// that does not fit, with kLineCutMarker after it; the rest of it is skipped.
void read_lines(int fd, const std::function<void(std::string_view)>& on_line, std::size_t longest = kLongestLine);
// The same until `on_line` answers false.
void read_lines_while(int fd, const std::function<bool(std::string_view)>& on_line, std::size_t longest = kLongestLine);
// The same, also ending once `end_signal` turns readable (the child ended):
// what the pipe holds then is still read, and no more, so a process the
// child left behind holding the pipe cannot keep the reader waiting.
void read_lines_until_end(int fd, int end_signal, const std::function<bool(std::string_view)>& on_line,
                          std::size_t longest = kLongestLine);

} // namespace platform
