#pragma once
// The local HTTP bridge: an HTTP proxy on the loopback interface in front of
// the tunnel's SOCKS5 listener. CONNECT and plain http requests go through
// the tunnel; when the tunnel cannot be reached, or traffic is held while it
// is down, every request gets the "blocked" page, so applications fail
// closed.
#include <functional>
#include <memory>
#include <string>

#include "app_handle/timings.hpp"
#include "platform/result.hpp"
#include "platform/socket.hpp"

class HttpBridge {
public:
    // Listens on 127.0.0.1 at a port the system picks, forwarding through the
    // SOCKS5 listener at `upstream` (fixed for the bridge's life). The error
    // is the system's description of what failed. `warn` hears, once per
    // burst, that unfinished connections are being closed to make room.
    static platform::Result<HttpBridge> start(const platform::SocketAddress& upstream,
                                              const app::Timings& timings = app::Timings{},
                                              std::function<void(const std::string&)> warn = {});

    HttpBridge(HttpBridge&&) noexcept;
    HttpBridge& operator=(HttpBridge&&) noexcept;
    // Releasing the handle stops the bridge.
    ~HttpBridge();

    // 127.0.0.1 and the listening port.
    platform::SocketAddress address() const;
    // The tunnel went down (its core or carrier ended): until
    // carry_traffic(), every request gets the blocked page and nothing is
    // dialled, so a program that takes the dead listener's port is sent
    // nothing. The connections kept greeted for the next requests close.
    void hold_traffic();
    // The tunnel at the upstream address is up again.
    void carry_traffic();
    // Stops listening and waits until no thread is left at the listener;
    // connections being served run on until their peers close. Does nothing
    // the second time.
    void stop();

private:
    struct Running;
    explicit HttpBridge(std::unique_ptr<Running> running);
    std::unique_ptr<Running> running_;
};
