#pragma once
// The LAN share state: no share running.

class LanDoor {
public:
    LanDoor() = default;
    LanDoor(const LanDoor&) = delete;
    LanDoor& operator=(const LanDoor&) = delete;
};
