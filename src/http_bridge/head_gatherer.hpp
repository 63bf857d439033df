#pragma once
// The bridge's clients whose head has not come whole yet, waiting on one
// thread rather than one each, so clients that never finish their heads
// cost a descriptor and no thread.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "http_bridge/proxy_listener.hpp"
#include "platform/result.hpp"
#include "platform/socket.hpp"

namespace http_bridge {

// Clients gathered may be this many at once before the ones waiting
// longest are closed for newer ones.
inline constexpr std::size_t kGatheredBound = 1536;

class HeadGatherer {
public:
    // Given a client whose head has come (its bytes so far in `gathered`),
    // on a thread of its own, and the time by which the rest must come.
    using Serve = std::function<void(platform::TcpStream client, AdmissionTicket ticket, std::string gathered,
                                     std::chrono::steady_clock::time_point deadline)>;
    static platform::Result<std::shared_ptr<HeadGatherer>> start(Serve serve, std::chrono::milliseconds deadline);
    ~HeadGatherer();

    // Waits with the others until its head has come; a client whose input
    // ends first, or whose deadline passes, is closed unanswered.
    void gather(platform::TcpStream client, AdmissionTicket ticket);
    // Closes every client still gathered; does nothing the second time.
    void stop();

    struct State;

private:
    explicit HeadGatherer(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
};

} // namespace http_bridge
