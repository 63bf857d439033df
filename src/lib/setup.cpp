/*
 * A setup step that does nothing with either argument.
 */
#include "lib/setup.hpp"

namespace lib {

void run_setup(app::AppHandle& app, AppStates& states) {
    (void)app;
    (void)states;
}

}  // namespace lib
