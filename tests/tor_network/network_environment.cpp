// The one private Tor network of this test binary, up before its first test.
#include "tor_network/tor_network.hpp"

namespace {
[[maybe_unused]] auto* const network_environment =
    ::testing::AddGlobalTestEnvironment(new testing_support::TorNetworkEnvironment);
} // namespace
