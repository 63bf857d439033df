#pragma once
// A port the program has shown (the SOCKS address, the engine's), kept while
// nothing of the program's listens there: its clients get what the hold
// gives them, a SOCKS5 refusal or, for HTTP, the blocked page, and nothing
// else can take the port until the program hands it to the next child.
#include <memory>

#include "platform/result.hpp"
#include "platform/unique_fd.hpp"

namespace http_bridge {

class HeldPort {
public:
    // Answers on `listening` (a listening socket whose owner has ended) from
    // now on, on a thread of its own. Fails when no thread could be had; the
    // socket is closed then.
    static platform::Result<HeldPort> answer(platform::UniqueFd listening);
    HeldPort(HeldPort&&) noexcept;
    HeldPort& operator=(HeldPort&&) noexcept;
    // Stops answering and closes its descriptor, leaving the socket as it
    // is: the port is free unless another descriptor still holds it.
    ~HeldPort();

    struct Answering;

private:
    explicit HeldPort(std::shared_ptr<Answering> answering);
    std::shared_ptr<Answering> answering_;
};

} // namespace http_bridge
