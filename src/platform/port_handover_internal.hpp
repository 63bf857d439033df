#pragma once
// How a start carries out a PortHandover: the child installs a filter that
// sends its bind() calls to this program and hands the filter's listener
// back before it runs its program; a thread of this program answers them
// until the child (and whatever it started) has ended.
#include <linux/filter.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "platform/event_loop.hpp"
#include "platform/port_handover.hpp"

namespace platform {

struct PortHandover::Offered {
    UniqueFd listening;
    Told told;
    SocketAddress address;
    std::uint64_t inode = 0; // the socket's, to know it again in the child
    std::atomic<bool> handed{false};
    std::atomic<bool> let_go{false}; // told `unavailable`
};

// An int option of a socket at SOL_SOCKET level (SO_TYPE, SO_ACCEPTCONN),
// -1 when it cannot be read.
int socket_option(int fd, int option);

// The filter program, made before the fork (nothing is allocated after it).
struct HandoverFilter {
    HandoverFilter();
    std::vector<sock_filter> code;
    sock_fprog program{};
};

// In the child, between fork and exec, with async-signal-safe calls only:
// sets no_new_privs, installs `filter` and sends its listener (or the
// system's reason it has none) over `channel`, then waits for the parent's
// word before going on.
void install_handover_in_child(int channel, const sock_fprog& filter);

class PortHandoverServer;

// A start's part in a handover, in its three moments.
class HandoverStart {
public:
    // Before the fork: the filter and the channel the child hands its
    // listener back over, when `handover` offers anything. Nothing when the
    // system gives no channel (errno says why).
    static std::optional<HandoverStart> prepare(std::shared_ptr<PortHandover> handover);
    // In the child, before it runs its program.
    void in_child() const {
        if (handover_) install_handover_in_child(there_.get(), filter_->program);
    }
    // In the parent, once the child was forked: its binds are answered by
    // `server` from now on, or the offers were let go. False when the child
    // has a filter that nothing can answer: it was ended then, and must be
    // started again without the handover.
    bool after_fork(pid_t child, std::unique_ptr<PortHandoverServer>& server);

private:
    std::shared_ptr<PortHandover> handover_;
    std::optional<HandoverFilter> filter_;
    UniqueFd here_;
    UniqueFd there_;
};

class PortHandoverServer {
public:
    // In the parent, once the child was forked: takes the child's listener
    // from `channel` and answers it from a thread of its own. Otherwise
    // (null) every offer hears `unavailable`, with the reason; `unserved`
    // is then true when the child has the filter all the same, so that it
    // must not run on. Either way the child is then let go on.
    static std::unique_ptr<PortHandoverServer> receive(int channel, std::shared_ptr<PortHandover> handover,
                                                       bool& unserved);
    // Stops answering and joins the thread.
    ~PortHandoverServer();

private:
    PortHandoverServer(UniqueFd listener, std::shared_ptr<PortHandover> handover, LoopWake stop);
    void serve();
    void answer_one();

    UniqueFd listener_;
    std::shared_ptr<PortHandover> handover_;
    LoopWake stop_;
    std::vector<unsigned char> notification_;
    std::vector<unsigned char> response_;
    std::thread thread_;
};

} // namespace platform
