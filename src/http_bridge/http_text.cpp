#include <algorithm>
#include <optional>

#include "http_bridge/http_proxy.hpp"

namespace http_bridge {
namespace {

// One code point of strict UTF-8 at `i`, advancing `i`; nothing when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t count = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) {
        count = 1;
        cp = b0 & 0x1F;
        min = 0x80;
    } else if ((b0 & 0xF0) == 0xE0) {
        count = 2;
        cp = b0 & 0x0F;
        min = 0x800;
    } else if ((b0 & 0xF8) == 0xF0) {
        count = 3;
        cp = b0 & 0x07;
        min = 0x10000;
    } else return std::nullopt;
    if (i + count >= s.size()) return std::nullopt;
    for (std::size_t k = 1; k <= count; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += count + 1;
    return cp;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

} // namespace

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < text.size()) {
        std::size_t at = i;
        auto cp = decode_utf8(text, i);
        if (!cp) i = at + 1;
        bool space = cp && is_space(*cp);
        if (space && start != std::string_view::npos) {
            fields.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) fields.push_back(text.substr(start));
    return fields;
}

std::string_view trim_whitespace(std::string_view text) {
    std::size_t first = text.size();
    std::size_t end = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t at = i;
        auto cp = decode_utf8(text, i);
        if (!cp) i = at + 1;
        if (!cp || !is_space(*cp)) {
            first = std::min(first, at);
            end = i;
        }
    }
    if (first >= end) return {};
    return text.substr(first, end - first);
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t at = i;
        if (decode_utf8(text, i)) {
            out.append(text.substr(at, i - at));
            continue;
        }
        out.append("\xEF\xBF\xBD");
        i = at + 1;
        while (i < text.size() && i < at + 4 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return out;
}

} // namespace http_bridge
