#pragma once
// Small text helpers for protocol and file text: ASCII case and white space,
// whatever the locale says, and the callback a helper logs a line through.
#include <functional>
#include <string>
#include <string_view>

namespace platform {

// " \t\n\v\f\r", the white space of the "C" locale.
inline bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

inline char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with A to Z made a to z; every other byte as it is.
inline std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) c = ascii_lower(c);
    return out;
}

// Equal but for the case of A to Z.
inline bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    return true;
}

// The text without the ASCII white space at its end.
inline std::string_view trim_ascii_end(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
    return s;
}

// The text without the ASCII white space at either end.
inline std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
    return trim_ascii_end(s);
}

// Where a helper sends a line for the log: its level ("info", "warn",
// "error") and the message.
using LogLine = std::function<void(std::string_view level, std::string message)>;

} // namespace platform
