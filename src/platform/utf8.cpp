/*
 * Reads UTF-8 through one strict decoder that checking, repairing and trimming share. It moves the
 * caller's index on by at least one byte even when it fails, so their loops end on malformed text
 * too. Sentence text is repaired first, then scanned bytewise for line breaks and controls.
 */
#include "platform/utf8.hpp"
#include "platform/sentence_text.hpp"

namespace platform {

// `i` must be below s.size(). On failure it stays at the byte that did not fit, which is then read
// afresh: E2 82 41 fails at 41, so lossy_utf8 gives one U+FFFD and then "A".
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
    const auto b0 = static_cast<unsigned char>(s[i++]);
    if (b0 < 0x80) return b0;
    std::size_t need = 0;
    unsigned char lo = 0x80, hi = 0xbf; // the range of the second byte
    char32_t cp = 0;
    if (b0 >= 0xc2 && b0 <= 0xdf) need = 1, cp = b0 & 0x1fu;
    else if (b0 >= 0xe0 && b0 <= 0xef) need = 2, cp = b0 & 0x0fu;
    else if (b0 >= 0xf0 && b0 <= 0xf4) need = 3, cp = b0 & 0x07u;
    else return std::nullopt;
    // Narrower second bytes shut out overlong forms (E0, F0), surrogates (ED) and values past
    // U+10FFFF (F4).
    if (b0 == 0xe0) lo = 0xa0;
    else if (b0 == 0xed) hi = 0x9f;
    else if (b0 == 0xf0) lo = 0x90;
    else if (b0 == 0xf4) hi = 0x8f;
    for (std::size_t k = 0; k < need; ++k, lo = 0x80, hi = 0xbf) {
        if (i == s.size()) return std::nullopt;
        const auto b = static_cast<unsigned char>(s[i]);
        if (b < lo || b > hi) return std::nullopt;
        cp = (cp << 6) | (b & 0x3fu);
        ++i;
    }
    return cp;
}

bool is_valid_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();)
        if (!decode_utf8(s, i)) return false;
    return true;
}

std::string lossy_utf8(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        if (decode_utf8(s, i)) out.append(s.substr(at, i - at));
        else out += "\xEF\xBF\xBD";
    }
    return out;
}

bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
    std::size_t first = s.size(), end = 0;
    for (std::size_t i = 0; i < s.size();) {
        const std::size_t at = i;
        const auto cp = decode_utf8(s, i);
        if (cp && is_white_space(*cp)) continue;
        // Malformed bytes count as text and are kept. With white space alone, `first` stays at the
        // size and `end` at 0, giving an empty view.
        if (first == s.size()) first = at;
        end = i;
    }
    return first < end ? s.substr(first, end - first) : std::string_view();
}

std::string sentence_text(std::string_view text) {
    const std::string valid = lossy_utf8(text);
    std::string out;
    out.reserve(valid.size());
    for (std::size_t i = 0; i < valid.size(); ++i) {
        const auto c = static_cast<unsigned char>(valid[i]);
        // U+0080 to U+009F are C2 80 to C2 9F; both bytes become one U+FFFD.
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
