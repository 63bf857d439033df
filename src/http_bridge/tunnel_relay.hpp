#pragma once
// The relay of the listeners' open tunnels (CONNECT and SOCKS5): a few event
// loops carry every tunnel, so an open tunnel costs two sockets and a small
// record instead of two threads with their stacks.
#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http_bridge/http_serving.hpp"
#include "platform/result.hpp"
#include "platform/socket.hpp"

namespace http_bridge {

class TunnelRelay {
public:
    // Starts `loops` threads (at least one). Fails when no thread or no
    // event descriptor could be had.
    static platform::Result<std::shared_ptr<TunnelRelay>> start(std::size_t loops = 2);
    TunnelRelay(const TunnelRelay&) = delete;
    TunnelRelay& operator=(const TunnelRelay&) = delete;
    // The tunnels already carried go on until they end; each loop then
    // closes its descriptors and its thread ends.
    ~TunnelRelay();

    // Relays both ways as relay_both_ways does (an end of stream is passed
    // on as a half close, a failed direction ends both, both are closed
    // when both directions have ended), from one of the loops. `keepalive`
    // is set on the upstream leg. Bytes read already and not yet sent go
    // first (`to_client`, `to_upstream`). Returns at once.
    void carry(platform::TcpStream client, platform::TcpStream upstream, std::optional<Keepalive> keepalive,
               std::string to_client = {}, std::string to_upstream = {});
    // As carry, but the tunnel's first exchanges are carried on the calling
    // thread, which a short tunnel then never leaves; it goes to the loops
    // once it has been quiet for a few milliseconds, a peer holds bytes
    // back, or it has lasted a second. Returns then.
    void carry_from_here(platform::TcpStream client, platform::TcpStream upstream, std::optional<Keepalive> keepalive);

    // Tunnels carried now, over all loops.
    std::size_t open_tunnels() const;

    struct Loop;

private:
    explicit TunnelRelay(std::vector<std::shared_ptr<Loop>> loops) : loops_(std::move(loops)) {}
    std::vector<std::shared_ptr<Loop>> loops_;
    std::atomic<std::size_t> next_{0};
};

} // namespace http_bridge
