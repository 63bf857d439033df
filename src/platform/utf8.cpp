#include "platform/utf8.hpp"
#include "platform/sentence_text.hpp"

namespace platform {

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    bool replacing = false; // one U+FFFD for each run of bad bytes
    for (std::size_t i = 0; i < s.size();) {
        const auto c = static_cast<unsigned char>(s[i]);
        const std::size_t len = c < 0x80             ? 1
                                : (c & 0xe0) == 0xc0 ? 2
                                : (c & 0xf0) == 0xe0 ? 3
                                : (c & 0xf8) == 0xf0 ? 4
                                                     : 0;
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

std::string sentence_text(std::string_view text) {
    const std::string valid = lossy_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        const bool c1 = c == 0xc2 && i + 1 < valid.size() && static_cast<unsigned char>(valid[i + 1]) <= 0x9f;
        if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < valid.size() && valid[i + 1] == '\n') ++i;
            out += ' ';
        } else if (c < 0x20 || c == 0x7f || c1) {
            if (c1) ++i;
            out += "\xEF\xBF\xBD";
        } else {
            out += valid[i];
        }
    }
    return out;
}

} // namespace platform
