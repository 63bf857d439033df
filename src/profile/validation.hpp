#pragma once
// Whether a profile may be used: its choices, numbers, addresses and free
// texts, tested in one fixed order. The first failure comes back as the one
// sentence the page shows; nothing is corrected.
#include "platform/result.hpp"
#include "profile/profile.hpp"

platform::Result<void> validate_profile(const CoreProfile& profile);
