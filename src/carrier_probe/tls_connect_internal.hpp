#pragma once
// What tests (and the headless harness) reach past the public contract: a
// port other than 443, and trust anchors of their own in place of the
// built-in ones. The program itself never calls these.
#include <cstdint>
#include <optional>
#include <string>

#include "carrier_probe/tls_connect.hpp"

namespace carrier_probe {

platform::Result<TlsStream> tls_connect_to_port(const std::optional<platform::SocketAddress>& upstream,
                                                std::string_view host, std::uint16_t port,
                                                std::chrono::milliseconds timeout);

// From now on every connection trusts the certificates of this PEM text
// instead of the built-in anchors; nullopt goes back to the built-in ones.
void replace_trust_anchors_for_testing(std::optional<std::string> pem);

// Whether `host` is a name a certificate can be checked against: an IP
// address text, or a DNS name. Answers the reason when it is neither.
platform::Result<void> check_server_name(std::string_view host);

} // namespace carrier_probe
