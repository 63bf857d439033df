/*
 * Goes through the DNS-over-HTTPS hosts until one sends back a byte over TLS. Each attempt opens
 * its own connection, which closes when the attempt returns, and a failure only replaces the text
 * kept for the final error.
 */
#include "carrier_probe/carrier_probe.hpp"

#include <string>

#include "app_handle/outside_hosts.hpp"
#include "carrier_probe/probe_request.hpp"
#include "carrier_probe/tls_connect.hpp"

namespace carrier_probe {

platform::Result<void> doh_handshake_probe(const std::optional<platform::SocketAddress>& socks,
                                           const StopCheck& should_stop, const app::Timings& timings) {
    std::string last = "no targets were tried";
    for (auto host : app::kOutsideHosts.doh) {
        // Asked between hosts only, so a stop during an attempt takes effect once that attempt has
        // ended.
        if (should_stop && should_stop()) return platform::fail(last);
        auto attempt = [&]() -> platform::Result<void> {
            auto stream = tls_connect(socks, host, timings.handshake_probe_limit);
            if (!stream) return std::move(stream).take_error();
            // tls_connect returns before any handshake; this first write performs it, so a
            // certificate that does not verify is reported here.
            if (auto sent = stream->write_all(probe_request("HEAD", "/", host)); !sent)
                return platform::fail("the handshake did not complete: " + sent.error());
            char byte = 0;
            // One byte is enough: it has come through the verified session, and neither the status
            // nor the rest of the answer matters.
            auto got = stream->read_some(std::span<char>(&byte, 1));
            if (!got) return platform::fail("nothing came back: " + got.error());
            if (*got == 0) return platform::fail("the connection closed without an answer");
            return {};
        };
        auto outcome = attempt();
        if (outcome) return {};
        last = std::string(host) + ": " + outcome.error();
    }
    return platform::fail(last);
}

} // namespace carrier_probe
