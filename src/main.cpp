// Corbellane: states first, then the application context on a thread of its
// own, then the window shell with the command dispatcher.
#include <iostream>
#include <optional>
#include <string>

#include "app_context/app_context.hpp"
#include "app_context/page_assets.hpp"
#include "lib/dispatcher.hpp"
#include "lib/states.hpp"
#include "platform/known_folders.hpp"
#include "shell/shell.hpp"

int main(int argc, char** argv) {
    shell::prepare_environment(argc, argv);
    // Declared first so it is destroyed last: the states' own threads talk to
    // the shell until the states are gone.
    std::optional<shell::Shell> shell;
    lib::AppStates states = lib::create_states();

    auto context = app_context::build_on_own_thread(
        [] { return app_context::build_app_context(app_context::page_assets()); });
    if (!context) {
        std::cerr << "corbellane: " << context.error() << "\n";
        return 101;
    }

    const std::string identifier = context->config.identifier;
    app::Paths paths{platform::application_dir(identifier), platform::log_dir(identifier), platform::resource_dir()};
    shell.emplace(std::move(*context), states, std::move(paths));
    lib::Dispatcher dispatcher(*shell, states);
    lib::register_commands(dispatcher);
    return shell->run(argc, argv, dispatcher);
}
