#pragma once
// The setup step both the program and the harness run once their states
// exist and before the first command: put back the system proxy an earlier
// run left behind (reported on standard error), then start the log emitter.
#include "app_handle/app_handle.hpp"
#include "commands/states.hpp"

namespace commands {

void run_setup(app::AppHandle& app, AppStates& states);

} // namespace commands
