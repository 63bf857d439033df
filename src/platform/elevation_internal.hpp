#pragma once
// What a start through pkexec heard back, and the answer it makes of it: kept
// apart from the pipes and the waiting so it can be read on its own.
#include <optional>
#include <string>
#include <string_view>

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace platform::elevation {

// The most of the helper's first line, and of pkexec's error stream, kept.
inline constexpr std::size_t kLongestFirstLine = 4096;
inline constexpr std::size_t kLongestComplaint = 1u << 16;

// What was heard from a helper that did not say "ready".
struct Answer {
    std::optional<std::string> first_line; // nullopt when its output ended first
    std::string complaint;                 // what pkexec (or the helper) wrote on the error stream
    ExitStatus status;                     // how pkexec ended
};

// Whether the helper's first line says it is ready.
bool says_ready(const std::optional<std::string>& first_line);

// Why the helper is not there: the helper's own "failed SENTENCE"; else
// "permission was refused" (ErrorKind::permission_refused) however the user
// declined; else could_not_get_permission with no agent to ask, or with how
// `launcher` ended and the last line it wrote.
Error refusal_of(std::string_view launcher, const Answer& answer);

} // namespace platform::elevation
