#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/utf8.hpp"

namespace {

#define R "\xEF\xBF\xBD" // U+FFFD

// Bytes, their lossy form (one U+FFFD per maximal ill-formed subpart) and
// the bytes without leading and trailing white space.
struct ByteCase {
    std::string_view bytes;
    std::string_view lossy;
    std::string_view trimmed;
};

constexpr ByteCase kByteCases[] = {
    {"", "", ""},
    {"plain", "plain", "plain"},
    {"a\xff\xff\x62", "a" R R "b", "a\xff\xff\x62"},
    {"\xed\xa0\x80", R R R, "\xed\xa0\x80"},           // a surrogate
    {"\xc0\xaf", R R, "\xc0\xaf"},                     // overlong '/'
    {"\xe0\x80\x80", R R R, "\xe0\x80\x80"},           // overlong NUL
    {"\xf4\x90\x80\x80", R R R R, "\xf4\x90\x80\x80"}, // above U+10FFFF
    {"\xf8\x88\x80\x80\x80", R R R R R, "\xf8\x88\x80\x80\x80"},
    {"\x80\x61", R "a", "\x80\x61"}, // a lone continuation
    {"\xe2\x82", R, "\xe2\x82"},     // cut short
    {"\xe2\x82\x41", R "A", "\xe2\x82\x41"},
    {"\xf0\x9f\x98", R, "\xf0\x9f\x98"},
    {"\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
    {"\xe2\x82\xac\xc3\xa9", "\xe2\x82\xac\xc3\xa9", "\xe2\x82\xac\xc3\xa9"},
    {"\xe3\x80\x80\xc2\xa0 a b\t\n\xe2\x80\xa9", "\xe3\x80\x80\xc2\xa0 a b\t\n\xe2\x80\xa9", "a b"},
    {"\xe1\x9a\x80\x61\xe2\x81\x9f\xc2\x85\v\f\r", "\xe1\x9a\x80\x61\xe2\x81\x9f\xc2\x85\v\f\r", "a"},
    {"\xe2\x80\x8a\x61\xe2\x80\xaf", "\xe2\x80\x8a\x61\xe2\x80\xaf", "a"},
    {"\xc0\xa0\x61\xc0\xa0", R R "a" R R, "\xc0\xa0\x61\xc0\xa0"}, // overlong spaces are no spaces
    {" \xff ", " " R " ", "\xff"},
    {"\xe2\x80 ", R " ", "\xe2\x80"}, // a space cut short is no space
    {"\x85 ", R " ", "\x85"},
    {"\xe2\x80\x8b\x61", "\xe2\x80\x8b\x61", "\xe2\x80\x8b\x61"}, // zero width space is not white space
    {" \t\n ", " \t\n ", ""},
};

#undef R

std::string hex(std::string_view bytes) {
    std::string out;
    for (unsigned char c : bytes) {
        static constexpr char kDigits[] = "0123456789abcdef";
        if (!out.empty()) out += ' ';
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

TEST(Utf8, EachByteCaseDecodesAndTrimsAsItsRowSays) {
    for (const auto& c : kByteCases) {
        SCOPED_TRACE(hex(c.bytes));
        EXPECT_EQ(hex(platform::lossy_utf8(c.bytes)), hex(c.lossy));
        EXPECT_EQ(platform::is_valid_utf8(c.bytes), c.lossy == c.bytes);
        EXPECT_EQ(hex(platform::trim_white_space(c.bytes)), hex(c.trimmed));
    }
}

TEST(Utf8, DecodesCodePointsAndStepsOverWhatIsNotOne) {
    const std::string_view text = "A\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xed\xa0\x80";
    std::size_t i = 0;
    for (char32_t want : {U'A', U'\u00e9', U'\u20ac', U'\U0001f600'}) {
        EXPECT_EQ(platform::decode_utf8(text, i), want);
    }
    EXPECT_EQ(i, 10u);
    EXPECT_EQ(platform::decode_utf8(text, i), std::nullopt);
    EXPECT_EQ(i, 11u);
}

} // namespace
