#pragma once
// The window's libraries read some of their settings from the environment;
// the program tunes those for itself, and keeps that tuning out of the
// programs it opens for the user.
#include <gio/gio.h>

#include <set>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace shell {

// The names of the variables set in this process now.
std::set<std::string> environment_names();
// Remembers as the program's own the variables set now that were not in
// `before`; called once, before any thread runs.
void keep_own_environment(const std::set<std::string>& before);
// What keep_own_environment remembered.
const std::vector<std::string>& own_environment();

// Opens `uri` with the user's default program for it, started without the
// program's own variables: a browser built on the same web engine must not
// run without its JIT or GL because this window does.
platform::Result<void> open_for_user(const std::string& uri, GAppLaunchContext* launch);

} // namespace shell
