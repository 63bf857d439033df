#pragma once
// The chain engine state: no chain engine running.

class Chain {
public:
    Chain() = default;
    Chain(const Chain&) = delete;
    Chain& operator=(const Chain&) = delete;
};
