#pragma once
// A process killed at a chosen step of its file writes: after its n-th
// rename, the step that makes an atomic write land. x86-64 only (it reads the
// system call number from the registers).
#if defined(__x86_64__)
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>

namespace testing_support {

enum class KillOutcome {
    killed,      // killed right after its n-th rename
    finished,    // ended before making n renames
    untraceable, // the system does not let the test trace its child
};

// Runs `body` in a child process that this one traces, stopped before its
// first system call; -1 when the system does not let the test trace it.
inline pid_t start_traced(const std::function<void()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        if (::ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) ::_exit(111);
        ::raise(SIGSTOP);
        body();
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFSTOPPED(status)) return -1;
    if (::ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        return -1;
    }
    return child;
}

// Runs `body` in a child process and kills it with SIGKILL right after its
// n-th rename (the step that makes an atomic file write land).
inline KillOutcome killed_after_rename(int n, const std::function<void()>& body) {
    const pid_t child = start_traced(body);
    if (child < 0) return KillOutcome::untraceable;
    int status = 0;
    bool entering = true;
    int renames = 0;
    for (;;) {
        ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
        if (::waitpid(child, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status)) return KillOutcome::finished;
        if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
        user_regs_struct regs{};
        ::ptrace(PTRACE_GETREGS, child, nullptr, &regs);
        const bool rename =
            regs.orig_rax == SYS_rename || regs.orig_rax == SYS_renameat || regs.orig_rax == SYS_renameat2;
        if (!entering && rename && ++renames == n) {
            ::kill(child, SIGKILL);
            ::waitpid(child, &status, 0);
            return KillOutcome::killed;
        }
        entering = !entering;
    }
}

} // namespace testing_support
#endif
