#include "platform/utf8.hpp"

namespace platform {

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool replacing = false;  // one U+FFFD for each run of bad bytes
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t len = c < 0x80 ? 1 : (c & 0xe0) == 0xc0 ? 2 : (c & 0xf0) == 0xe0 ? 3 : (c & 0xf8) == 0xf0 ? 4 : 0;
        if (len == 0 || i + len > s.size() || !is_valid_utf8(s.substr(i, len))) {
            if (!replacing) out += "\xEF\xBF\xBD";
            replacing = true;
            ++i;
            continue;
        }
        replacing = false;
        out.append(s.substr(i, len));
        i += len;
    }
    return out;
}

}  // namespace platform
