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

// Stops a request or a wait early (a stop arrived meanwhile): answers true to give up.
using GiveUp = std::function<bool()>;

// The bounds of one request: it ends, whatever the engine does, by its
// deadline, or soon after `give_up` answers true.
struct RequestLimits {
    // The whole request, from the connect to the reply's last byte.
    std::chrono::milliseconds deadline{30000};
    // How often a request kept waiting by the engine asks `give_up` (a
    // bound on how long a stop waits for it, not a period of its own).
    std::chrono::milliseconds stop_check{100};
    GiveUp give_up;
    // An earlier end, when the caller has one of its own (a wait's deadline).
    std::optional<std::chrono::steady_clock::time_point> not_after;

    static RequestLimits from(const app::Timings& timings, GiveUp give_up = {}) {
        RequestLimits limits;
        limits.deadline = timings.chain_request_timeout;
        limits.give_up = std::move(give_up);
        return limits;
    }
};

// The most a reply may hold: its body (8 MiB, decoded), and its head and
// chunk framing besides.
inline constexpr std::size_t kMostBody = 8u << 20;
inline constexpr std::size_t kMostReply = kMostBody + (1u << 20);

inline constexpr std::string_view kTooMuch = "the chain sent more than we are willing to hold";
inline constexpr std::string_view kCutShort = "the chain stopped mid-reply: the stream ended early";
inline constexpr std::string_view kNotInTime = "the chain did not finish its reply in time";
inline constexpr std::string_view kStoppedMidRequest = "the chain was stopped before it answered";

// Sends `method path` with the secret and the body (none: an empty one) and
// answers the reply body of a 2xx reply, or one error text. A reply cut off
// before its end (its head, a declared length or the last chunk) is a failure.
platform::Result<std::string> chain_api_request(const ChainController& controller, std::string_view method,
                                                std::string_view path, std::optional<std::string_view> body,
                                                const RequestLimits& limits = {});

// Reads bytes as the reply arrives: `read_some` answers 0 at the end.
class ReplyReader {
public:
    using ReadSome = std::function<platform::Result<std::size_t>(char* buffer, std::size_t size)>;
    // `most`: the bytes it takes from the stream in all; past them every read
    // fails with "the chain sent more than we are willing to hold".
    explicit ReplyReader(ReadSome read_some, std::size_t most = kMostReply)
        : read_some_(std::move(read_some)), most_(most) {}
    // One line with its "\n" (none at the very end); "" at the end of the stream.
    platform::Result<std::string> read_line();
    // Exactly n bytes; an early end is the failure "the stream ended early".
    platform::Result<std::string> read_exact(std::size_t n);
    // Everything up to the end; read failures end it quietly, except going
    // past the reader's limit.
    platform::Result<std::string> read_rest();

private:
    platform::Result<bool> fill();
    ReadSome read_some_;
    std::size_t most_;
    std::size_t taken_ = 0;
    std::string buffer_;
    std::size_t pos_ = 0;
};

// The status number of a reply's first line, or "the chain gave an unreadable reply".
platform::Result<int> parse_status_line(std::string_view line);
// A chunked body read from just after the header's blank line; a stream that
// ends before the last (empty) chunk is cut short.
platform::Result<std::string> read_chunked_body(ReplyReader& reader);

// Until GET /version answers: "the chain did not become ready: {last failure}".
platform::Result<void> wait_chain_ready(const ChainController& controller, const app::Timings& timings,
                                        const GiveUp& give_up = {});
// Until GET /configs says tun.enable is true.
platform::Result<void> wait_chain_tun(const ChainController& controller, const app::Timings& timings,
                                      const GiveUp& give_up = {});

inline constexpr std::string_view kTunNeedsPermission =
    "the full-tunnel device did not come up. Creating a network device needs the permission for the full tunnel "
    "-- switch Full tunnel on again and allow it when you are asked.";

} // namespace chain
