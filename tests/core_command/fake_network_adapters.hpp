#pragma once
// Network adapters a test chooses: a fixed list, or a failure.
#include <utility>
#include <vector>

#include "platform/network_adapters.hpp"

namespace testing_support {

class FakeNetworkAdapters final : public platform::NetworkAdapters {
public:
    FakeNetworkAdapters() : answer_(std::vector<platform::NetworkAdapter>{}) {}
    explicit FakeNetworkAdapters(std::vector<platform::NetworkAdapter> adapters) : answer_(std::move(adapters)) {}
    explicit FakeNetworkAdapters(platform::Error failure) : answer_(std::move(failure)) {}
    platform::Result<std::vector<platform::NetworkAdapter>> list() const override { return answer_; }

private:
    platform::Result<std::vector<platform::NetworkAdapter>> answer_;
};

inline platform::AdapterAddress v4(std::string text) { return {platform::AddressFamily::ipv4, std::move(text)}; }
inline platform::AdapterAddress v6(std::string text) { return {platform::AddressFamily::ipv6, std::move(text)}; }

} // namespace testing_support
