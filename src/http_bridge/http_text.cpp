/*
 * Splits text at runs of Unicode white space into views of the caller's text, which must outlive
 * them.
 */
#include "http_bridge/http_proxy.hpp"
#include "platform/utf8.hpp"

namespace http_bridge {
std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < text.size()) {
        std::size_t at = i;
        // Decoding moves `i` on, so `at` keeps the character's start; bytes that do not decode
        // count as field text.
        auto cp = platform::decode_utf8(text, i);
        bool space = cp && platform::is_white_space(*cp);
        if (space && start != std::string_view::npos) {
            fields.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    // In "a b" no space follows "b", so it is added here.
    if (start != std::string_view::npos) fields.push_back(text.substr(start));
    return fields;
}

} // namespace http_bridge
