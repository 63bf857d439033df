#pragma once
// Keeping a short secret (the LAN share password) out of the clear in a file
// of the user's: AES-256-GCM under a random key that lives in a file only the
// user may read. The protected form is text: "dp1:" and the base64 of the
// nonce, the ciphertext and the tag.
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/result.hpp"

namespace platform {

inline constexpr std::string_view kProtectedTag = "dp1:";

// True when `stored` is in the protected form: the tag, then base64 of at
// least a nonce and a tag. An older value kept in the clear may begin with
// the tag too ("dp1:hello"); it is not in this form, and stays the password.
bool is_protected(std::string_view stored);

// Protects `plain` with the key in `key_file`, creating the key (mode 0600)
// when there is none yet. The folder must exist.
Result<std::string> protect_secret(const std::filesystem::path& key_file, std::string_view plain);

// Turns a protected text back into the secret. Text not in the protected
// form is an older plain value and comes back unchanged. Fails for a damaged
// text or one protected under another key.
Result<std::string> unprotect_secret(const std::filesystem::path& key_file, std::string_view stored);

} // namespace platform
