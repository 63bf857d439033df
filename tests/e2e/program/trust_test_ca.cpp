// Linked into the end-to-end tests' build of the program only: when
// CORBELLANE_E2E_TRUST_ANCHORS names a PEM file, the TLS client trusts its
// certificates instead of the built-in anchors, so the handshake probes reach
// the tests' own loopback origins. The shipped program has no such switch.
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "carrier_probe/tls_connect_internal.hpp"

namespace {

[[maybe_unused]] const bool trusted = [] {
    const char* path = std::getenv("CORBELLANE_E2E_TRUST_ANCHORS");
    if (!path || !*path) return false;
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::cerr << "corbellane (e2e): cannot read " << path << "\n";
        std::exit(2);
    }
    std::stringstream pem;
    pem << in.rdbuf();
    carrier_probe::replace_trust_anchors_for_testing(pem.str());
    return true;
}();

} // namespace
