#pragma once
// Measurements through a SOCKS5 listener (the tunnel's, a carrier's or the
// chain engine's), each one short blocking HTTP/1.1 exchange on port 80 with
// the host asked for by name, so names resolve at the far side. The probes
// keep no state and log nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle/timings.hpp"
#include "platform/result.hpp"
#include "platform/socket.hpp"
#include "profile/records.hpp"

namespace latency {

inline constexpr std::uint64_t kSpeedTestBytes = 10'000'000;  // asked for
inline constexpr std::uint64_t kSmallestTransfer = 5'000'000; // fewer is a failed test
inline constexpr std::size_t kSpeedTestBuffer = 65'536;
inline constexpr std::size_t kTraceReplyLimit = 1 << 20; // 1 MiB

// Milliseconds from the connect to the first byte of the answer to HEAD /
// (latency_probe_limit per step); nullopt when any step fails.
std::optional<double> latency_probe(const platform::SocketAddress& socks, const app::Timings& timings = {});

// Downloads kSpeedTestBytes and counts every byte of the reply, headers
// included; the clock runs from the first data to the close.
platform::Result<SpeedResult> run_speed_test(const platform::SocketAddress& socks, const app::Timings& timings = {});

// The address, country and data centre the outside world sees, from the
// trace endpoint's key=value lines; `chained` is copied into the answer.
platform::Result<ExitInfo> exit_trace(const platform::SocketAddress& socks, bool chained,
                                      const app::Timings& timings = {});

// The value of the first line of `body` that begins with `key` and "=",
// trimmed; nullopt when no line does.
std::optional<std::string> trace_value(std::string_view body, std::string_view key);

} // namespace latency
