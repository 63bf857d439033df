#pragma once
// The launcher's input cut into requests: one a line, "\r\n" read as "\n".
// A line longer than kLongestRequest is one refusal however it arrives, in
// one read or in many, and is never read as a request. Header-only, so the
// fuzz target reads requests exactly as the launcher does.
#include <cstddef>
#include <string>
#include <string_view>

#include "tunnel_launcher/protocol.hpp"

namespace tunnel_launcher {

inline constexpr std::size_t kLongestRequest = 256;

enum class Request { start, stop, other, too_long };

inline Request read_request(std::string_view line) {
    if (line.size() > kLongestRequest) return Request::too_long;
    if (line == kStart) return Request::start;
    if (line == kStop) return Request::stop;
    return Request::other;
}

class RequestLines {
public:
    // Calls `on_request(Request)` for each whole line in `bytes`, in order,
    // until it answers false (the program is gone); false then.
    template <typename OnRequest>
    bool feed(std::string_view bytes, OnRequest&& on_request) {
        for (;;) {
            const auto nl = bytes.find('\n');
            const std::string_view piece = bytes.substr(0, nl);
            if (!too_long_) {
                line_.append(piece);
                if (line_.size() > kLongestRequest + 1) {
                    line_.clear();
                    too_long_ = true;
                }
            }
            if (nl == std::string_view::npos) return true;
            bytes.remove_prefix(nl + 1);
            Request request = Request::too_long;
            if (!too_long_) {
                std::string_view line = line_;
                if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
                request = read_request(line);
            }
            line_.clear();
            too_long_ = false;
            if (!on_request(request)) return false;
        }
    }

private:
    std::string line_;
    bool too_long_ = false;
};

} // namespace tunnel_launcher
