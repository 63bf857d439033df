#pragma once
// Whether a TLS handshake and one HTTP request to a public DNS-over-HTTPS
// host get through a carrier: the probe of probe_carrier and of the race.
#include <functional>
#include <optional>

#include "app_handle/timings.hpp"
#include "platform/result.hpp"
#include "platform/socket.hpp"

namespace carrier_probe {

// Asked before each host; true stops the probe with the last error so far.
using StopCheck = std::function<bool()>;

// Tries the two DNS-over-HTTPS hosts in order through the SOCKS5 listener
// `socks` (straight out without one), each with handshake_probe_limit: a
// HEAD / whose first byte of answer is success. When both fail, the error
// names the second host; stopped before the first: "no targets were tried".
platform::Result<void> doh_handshake_probe(const std::optional<platform::SocketAddress>& socks,
                                           const StopCheck& should_stop, const app::Timings& timings = {});

} // namespace carrier_probe
