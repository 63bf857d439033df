#include "commands/leaving.hpp"

#include <cstdio>
#include <cstdlib>
#include <iostream>

namespace commands {

bool wind_up(AppStates& states, Dispatcher& dispatcher, std::optional<std::chrono::milliseconds> limit) {
    stop_everything(states);
    bool answered = true;
    if (limit) answered = dispatcher.drain_for(*limit);
    else dispatcher.drain();
    stop_everything(states);
    // Whichever way the program ends, core.log tells how it ended.
    states.supervisor->log().stop_emitter();
    return answered;
}

void end_now(int code) {
    std::cout.flush();
    std::fflush(nullptr);
    // The children are ended already, and the kernel ends any the program
    // started since (their parent-death signal).
    std::_Exit(code);
}

} // namespace commands
