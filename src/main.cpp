// Corbellane: states first, then the application context on a thread of its
// own, then the window shell with the command dispatcher.
#include <iostream>
#include <optional>
#include <string>

#include "app_context/app_context.hpp"
#include "app_context/page_assets.hpp"
#include "commands/dispatcher.hpp"
#include "commands/leaving.hpp"
#include "commands/states.hpp"
#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
    // Before any thread starts: what the launcher changed of SIGCHLD and the
    // signal mask would stop every wait for a child and every signal handler.
    platform::restore_default_signals();
    shell::prepare_environment(argc, argv);
    // Declared first so it is destroyed last: the states' own threads talk to
    // the shell until the states are gone.
    std::optional<shell::Shell> shell;
    commands::AppStates states = commands::create_states();

    auto context =
        app_context::build_on_own_thread([] { return app_context::build_app_context(app_context::page_assets()); });
    if (!context) {
        std::cerr << "corbellane: " << context.error() << "\n";
        return 101;
    }

    const std::string identifier = context->config.identifier;
    app::Paths paths{platform::application_dir(identifier), platform::log_dir(identifier), platform::resource_dir()};
    shell.emplace(std::move(*context), states, std::move(paths));
    commands::Dispatcher dispatcher(*shell, states);
    commands::register_commands(dispatcher);
    const int code = shell->run(argc, argv, dispatcher);
    // The loop has ended (Quit, a signal, the session's end) and stopped
    // everything; a call that still has not answered is not waited for.
    if (!commands::wind_up(states, dispatcher, commands::kCallsAnswerWithin)) commands::end_now(code);
    return code;
}
