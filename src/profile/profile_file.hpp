#pragma once
// The one stored connection profile: default.json in the profiles folder of
// the application directory. Loading upgrades older files in memory and never
// writes; saving leaves out the two access secrets, keeps the LAN share
// password protected, and replaces the file atomically, one save at a time.
#include <filesystem>
#include <functional>
#include <string>

#include "app_handle/app_handle.hpp"
#include "platform/result.hpp"
#include "profile/profile.hpp"

// <application directory>/profiles/default.json, or "cannot resolve app
// config directory: {}".
platform::Result<std::filesystem::path> profile_path(const app::AppHandle& app);

// Told once of what a load had to leave out: a LAN share password that
// could not be turned back (the profile loads with it empty).
using ProfileNotice = std::function<void(const std::string& sentence)>;

// The stored profile, or the built-in one when there is no file. Errors:
// "cannot read profile: {}", or "profile is invalid: {}" or the validation
// message of a stored profile that no longer passes; such a file is first
// set aside as default.damaged.json (or -2, ...), which the error names, so
// that the next save does not write over it.
platform::Result<CoreProfile> load_profile(const app::AppHandle& app, const ProfileNotice& notice = {});

// Has the core check the TLS and ECH options (the core locator's option check).
using OptionCheck = std::function<platform::Result<void>(app::AppHandle&, const CoreProfile&)>;

// Validates, runs `option_check` when the profile sets options that need it,
// then stores the profile. Answers the caller's profile unchanged, secrets
// included. Nothing is written when any step fails; a crash during the write
// leaves the old file or the new one, whole.
platform::Result<CoreProfile> save_profile(app::AppHandle& app, const CoreProfile& profile,
                                           const OptionCheck& option_check);

// The file that holds the key protecting the LAN share password.
std::filesystem::path protection_key_path(const app::AppHandle& app);
