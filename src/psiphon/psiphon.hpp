#pragma once
// The Psiphon carrier state: idle.

class Psiphon {
public:
    Psiphon() = default;
    Psiphon(const Psiphon&) = delete;
    Psiphon& operator=(const Psiphon&) = delete;
};
