#include "double-support/follow_parent.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace doubles {

void follow_parent() {
    const pid_t parent = ::getppid();
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // Orphaned before the signal was armed: the parent was gone before main
    // ran (init took us over) or went between the two calls.
    if (parent == 1 || ::getppid() != parent) ::_exit(70);
    std::thread([parent] {
        for (;;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            if (::getppid() != parent) ::_exit(70);
        }
    }).detach();
}

} // namespace doubles
