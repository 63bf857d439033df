#pragma once
// Outside text (a peer's answer, a child's output) put into a sentence for
// the user.
#include <string>
#include <string_view>

namespace platform {

// The text read as lossy_utf8 does, each line break (CRLF, LF or CR) a blank,
// and every other control character (U+0000 to U+001F, U+007F to U+009F)
// U+FFFD.
std::string sentence_text(std::string_view text);

} // namespace platform
