#pragma once
// The chain engine's control interface: one HTTP/1.1 request per connection,
// with the control secret as a bearer token, and the two waits of a start.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle/timings.hpp"
#include "platform/result.hpp"
#include "platform/socket.hpp"

namespace chain {

struct ChainController {
    platform::SocketAddress address;
    std::string secret;
};

// Connect and receive limits of one request (30 s each by default).
struct RequestLimits {
    std::chrono::milliseconds connect{30000};
    std::chrono::milliseconds receive{30000};
};

// Sends `method path` with the secret and the body (none: an empty one) and
// answers the reply body of a 2xx reply, or one error text.
platform::Result<std::string> chain_api_request(const ChainController& controller, std::string_view method,
                                                std::string_view path, std::optional<std::string_view> body,
                                                const RequestLimits& limits = {});

// Reads bytes as the reply arrives: `read_some` answers 0 at the end.
class ReplyReader {
public:
    using ReadSome = std::function<platform::Result<std::size_t>(char* buffer, std::size_t size)>;
    explicit ReplyReader(ReadSome read_some) : read_some_(std::move(read_some)) {}
    // One line with its "\n" (none at the very end); "" at the end of the stream.
    platform::Result<std::string> read_line();
    // Exactly n bytes; an early end is the failure "the stream ended early".
    platform::Result<std::string> read_exact(std::size_t n);
    // Everything up to the end; read failures end it quietly.
    std::string read_rest();

private:
    platform::Result<bool> fill();
    ReadSome read_some_;
    std::string buffer_;
    std::size_t pos_ = 0;
};

// The status number of a reply's first line, or "the chain gave an unreadable reply".
platform::Result<int> parse_status_line(std::string_view line);
// A chunked body read from just after the header's blank line.
platform::Result<std::string> read_chunked_body(ReplyReader& reader);

// Stops a wait early (a stop arrived meanwhile): answers true to give up.
using GiveUp = std::function<bool()>;
// Until GET /version answers: "the chain did not become ready: {last failure}".
platform::Result<void> wait_chain_ready(const ChainController& controller, const app::Timings& timings,
                                        const GiveUp& give_up = {});
// Until GET /configs says tun.enable is true.
platform::Result<void> wait_chain_tun(const ChainController& controller, const app::Timings& timings,
                                      const GiveUp& give_up = {});

inline constexpr std::string_view kTunNeedsPermission =
    "the full-tunnel device did not come up. Creating a network adapter needs permission this copy was not "
    "started with -- switch Full tunnel on again and accept the restart when it is offered.";

}  // namespace chain
