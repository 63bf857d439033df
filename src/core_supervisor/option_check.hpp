#pragma once
// Asking the core itself whether it accepts a profile's TLS and ECH flags
// (saving a profile runs it when needs_option_check says so).
#include "app_handle/app_handle.hpp"
#include "platform/result.hpp"
#include "profile/profile.hpp"

namespace core_supervisor {

// Runs the core once with "--check-options" and the profile's TLS flags, and
// answers its verdict. Blocks for at most the option-check deadline; the core
// has been ended and reaped whatever the outcome.
platform::Result<void> run_option_check(const app::AppHandle& app, const CoreProfile& profile);

} // namespace core_supervisor
