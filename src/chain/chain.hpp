#pragma once
// The chain engine state: no chain engine running.

#include <optional>
#include <string>

class Chain {
public:
    Chain() = default;
    // The running chain engine's mixed listener ("IP:port"); none while it is stopped.
    std::optional<std::string> listen_address() const { return std::nullopt; }
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
};
