#pragma once
// UTF-8 as the program reads it: one decoder, the lossy form of any bytes, and
// Unicode White_Space. Well-formed means no overlong forms, no surrogates and
// nothing above U+10FFFF.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The code point that begins at `i`, with `i` moved past it. When the bytes
// there are not well-formed: nothing, with `i` moved past their maximal
// ill-formed subpart (the longest start of a well-formed sequence, or the one
// byte that starts none).
std::optional<char32_t> decode_utf8(std::string_view text, std::size_t& i);

bool is_valid_utf8(std::string_view text);

// The text with each maximal ill-formed subpart replaced by one U+FFFD, so
// "a\xff\xff" gives two and a lone surrogate's three bytes give three.
std::string lossy_utf8(std::string_view text);

// Unicode White_Space: the ASCII set, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c);

// The text without leading and trailing white space. Bytes that are not
// well-formed are kept, even an overlong form of a space.
std::string_view trim_white_space(std::string_view text);

} // namespace platform
