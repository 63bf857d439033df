#pragma once
// The Tor carrier state: idle.

class Tor {
public:
    Tor() = default;
    Tor(const Tor&) = delete;
    Tor& operator=(const Tor&) = delete;
};
