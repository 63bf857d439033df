/*
 * Small checks and questions about a chain of carriers, none of which keeps state between calls.
 * Those about hops walk the chain from its first hop and stop at the one that decides the answer.
 * The listener check is the one that uses the network: it opens a connection, speaks the start of
 * SOCKS5 and drops it.
 */
#include "carrier/carrier.hpp"

#include <cstdio>
#include <cstdlib>

namespace carrier {

std::string program_name(const std::filesystem::path& executable) {
    std::error_code ec;
    // On an error canonical returns an empty path, so the name is then taken from the path as
    // given.
    const auto real = std::filesystem::canonical(executable, ec);
    return (ec ? executable : real).filename().string();
}

std::optional<std::string> repeated_carrier(const CarrierChain& chain) {
    if (!chain.second || *chain.second != chain.first) return std::nullopt;
    const std::string name = CarrierChain{chain.first, std::nullopt}.label();
    return "the chain names " + name + " twice, and " + name +
           " cannot dial out through itself: choose another carrier for the second hop, or none";
}

std::optional<CarrierKind> find_stopped_hop(std::span<const CarrierKind> hops,
                                            const std::function<bool(CarrierKind)>& running) {
    // An empty chain has no stopped hop.
    for (CarrierKind kind : hops)
        if (!running(kind)) return kind;
    return std::nullopt;
}

CarrierKind quic_limiting_carrier(std::span<const HopFit> hops) {
    // back() on an empty span is undefined, so a caller's mistake ends the program here. For hops
    // that fit yes, no, no the answer is the second.
    if (hops.empty()) {
        std::fputs("a chain has at least one hop\n", stderr);
        std::abort();
    }
    for (const HopFit& hop : hops)
        if (!hop.fits_quic) return hop.kind;
    return hops.back().kind;
}

platform::Result<void> check_socks5_listener(const platform::SocketAddress& address, std::chrono::milliseconds limit) {
    auto stream = platform::connect_tcp(address, limit);
    if (!stream) return platform::fail("nothing accepts connections there (" + stream.error() + ")");
    // The reply's deadline starts once connected: with a limit of 5000 ms, the connect and the
    // reply may take 5000 ms each.
    stream->set_read_deadline(std::chrono::steady_clock::now() + limit);
    stream->wait_before_next_read();
    // Version 5, one method offered, method 0 (no sign-in). The length is given because the last
    // byte is zero and would otherwise end the text after two.
    if (auto sent = stream->write_all(std::string_view("\x05\x01\x00", 3)); !sent)
        return platform::fail("what listens there took no SOCKS5 greeting (" + sent.error() + ")");
    char reply[2] = {};
    if (auto got = stream->read_exact(reply); !got)
        return platform::fail("what listens there gave no answer to a SOCKS5 greeting (" + got.error() + ")");
    if (reply[0] != 0x05) return platform::fail("what listens there is no SOCKS5 server");
    if (reply[1] != 0x00) return platform::fail("what listens there asks for a sign-in");
    return {};
}

} // namespace carrier
