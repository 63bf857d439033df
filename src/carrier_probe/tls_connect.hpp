#pragma once
// The TLS client of the requests the program sends itself: to a named host on
// port 443, straight out or through a SOCKS5 listener (a carrier's, the
// tunnel's or the chain engine's), checked against the trust anchors built
// into the program. The caller speaks HTTP/1.1 over the stream.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "platform/result.hpp"
#include "platform/socket.hpp"

namespace carrier_probe {

// A TLS client connection and the socket under it; dropping it closes both.
// The handshake runs on the first read or write, and its failure (a
// certificate that does not verify for the host among them) comes back from
// that call.
class TlsStream {
public:
    TlsStream();
    TlsStream(TlsStream&&) noexcept;
    TlsStream& operator=(TlsStream&&) noexcept;
    ~TlsStream();

    // Bytes read, 0 once the server has closed.
    platform::Result<std::size_t> read_some(std::span<char> buffer);
    platform::Result<void> write_all(std::string_view bytes);
    void close();

private:
    struct State;
    explicit TlsStream(std::unique_ptr<State> state);
    friend platform::Result<TlsStream> tls_connect_to_port(const std::optional<platform::SocketAddress>& upstream,
                                                           std::string_view host, std::uint16_t port,
                                                           std::chrono::milliseconds timeout);
    std::unique_ptr<State> state_;
};

// Opens the connection to `host`:443: through the SOCKS5 listener `upstream`
// (which resolves the name), or, without one, to the system resolver's
// addresses in turn. `timeout` bounds the SOCKS5 exchange or the lookup and
// connects, and is the socket's read and write time limit. An IP address text
// is checked as an address and sent without a server name; a host name is
// sent as the server name and checked against the certificate.
platform::Result<TlsStream> tls_connect(const std::optional<platform::SocketAddress>& upstream, std::string_view host,
                                        std::chrono::milliseconds timeout);

} // namespace carrier_probe
