#pragma once
// The calls that make a file write last, in the order a child process made
// them: each flush to the disk with what it flushed, and each rename. x86-64
// only (it reads the system call number from the registers).
#if defined(__x86_64__)
#include <limits.h>
#include <signal.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <optional>

#include <string>
#include <vector>
#include "support/kill_after_rename.hpp"

namespace testing_support {

// Runs `body` in a traced child: "fsync PATH" (fsync and fdatasync alike,
// PATH being what the descriptor names) and "rename" in call order, or
// nullopt when the system does not let the test trace its child.
inline std::optional<std::vector<std::string>> traced_file_calls(const std::function<void()>& body) {
    const pid_t child = start_traced(body);
    if (child < 0) return std::nullopt;
    int status = 0;
    std::vector<std::string> calls;
    bool entering = true;
    for (;;) {
        ::ptrace(PTRACE_SYSCALL, child, nullptr, nullptr);
        if (::waitpid(child, &status, 0) < 0 || WIFEXITED(status) || WIFSIGNALED(status)) return calls;
        if (!WIFSTOPPED(status) || WSTOPSIG(status) != (SIGTRAP | 0x80)) continue;
        if (entering) {
            user_regs_struct regs{};
            ::ptrace(PTRACE_GETREGS, child, nullptr, &regs);
            if (regs.orig_rax == SYS_fsync || regs.orig_rax == SYS_fdatasync) {
                const std::string link = "/proc/" + std::to_string(child) + "/fd/" + std::to_string(regs.rdi);
                char target[PATH_MAX] = {};
                const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
                calls.push_back("fsync " + std::string(target, n > 0 ? static_cast<std::size_t>(n) : 0));
            } else if (regs.orig_rax == SYS_rename || regs.orig_rax == SYS_renameat || regs.orig_rax == SYS_renameat2) {
                calls.push_back("rename");
            }
        }
        entering = !entering;
    }
}

} // namespace testing_support
#endif
