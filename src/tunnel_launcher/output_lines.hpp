#pragma once
// The engine's output cut into the lines the launcher relays, each held to
// a bound whatever the engine writes: a line longer than `room` bytes is
// handed on cut before its first character that does not fit, ending with
// kLineCut, and the rest of it is skipped. Each byte is looked at once, so
// a line without end costs neither memory nor time past its bound.
// Header-only, so the fuzz target cuts lines exactly as the launcher does.
#include <cstddef>
#include <string>
#include <string_view>

#include "tunnel_launcher/protocol.hpp"

namespace tunnel_launcher {

class OutputLines {
public:
    // `room` is more than kLineCut's length.
    explicit OutputLines(std::size_t room) : room_(room) {}

    // Calls `on_line(std::string_view)` for each line `bytes` ends or cuts,
    // without its "\n".
    template <typename OnLine>
    void feed(std::string_view bytes, OnLine&& on_line) {
        for (;;) {
            const auto nl = bytes.find('\n');
            if (!skipping_) {
                const std::string_view piece = bytes.substr(0, nl);
                line_.append(piece.substr(0, room_ + 1 - line_.size()));
                if (line_.size() > room_) cut(on_line);
            }
            if (nl == std::string_view::npos) return;
            if (!skipping_) on_line(std::string_view(line_));
            line_.clear();
            skipping_ = false;
            bytes.remove_prefix(nl + 1);
        }
    }
    // The last line, when the output ended inside one.
    template <typename OnLine>
    void finish(OnLine&& on_line) {
        if (!skipping_ && !line_.empty()) on_line(std::string_view(line_));
        line_.clear();
        skipping_ = false;
    }

private:
    template <typename OnLine>
    void cut(OnLine& on_line) {
        std::size_t at = room_ - kLineCut.size();
        // Not inside a character: back over its continuation bytes (three at
        // most; more are no character's).
        for (int i = 0; i < 3 && at > 0 && (static_cast<unsigned char>(line_[at]) & 0xC0) == 0x80; ++i) --at;
        line_.resize(at);
        line_.append(kLineCut);
        on_line(std::string_view(line_));
        line_.clear();
        skipping_ = true;
    }

    std::size_t room_;
    std::string line_;
    bool skipping_ = false; // inside the rest of a line handed on cut
};

} // namespace tunnel_launcher
