#pragma once
// The end of the process, once its loop is over (the window's event loop, the
// harness's input): every way out ends in the same few steps.
#include <chrono>
#include <optional>

#include "commands/dispatcher.hpp"
#include "commands/states.hpp"

namespace commands {

// How long the window's program gives calls still under way to answer once
// everything is stopped; they are cut short after that.
inline constexpr std::chrono::milliseconds kCallsAnswerWithin{1500};

// Stops everything (the search for a way out, the scan, the connection),
// gives the calls still under way `limit` to answer (none: as long as they
// take; stopped, most answer at once), then stops everything again for what
// a late call started, and writes the log's last lines to core.log (the
// page is sent no more). False when calls were still under way at the limit:
// the caller then ends the process at once (end_now) rather than free the
// states those calls use.
bool wind_up(AppStates& states, Dispatcher& dispatcher, std::optional<std::chrono::milliseconds> limit);

// Ends the process with `code` without freeing anything: for wind_up's false.
[[noreturn]] void end_now(int code);

} // namespace commands
