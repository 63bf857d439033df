#pragma once
// The window shell: one GtkApplication (single instance), the main window
// with the page on app://localhost/, the tray menu, and the application
// handle that the commands and the supervisor talk to.
#include <memory>

#include "app_context/app_context.hpp"
#include "app_handle/app_handle.hpp"
#include "commands/dispatcher.hpp"
#include "commands/states.hpp"

namespace shell {

// Sets what the window's engine reads from the environment when it starts:
// called first thing in main(), before any thread runs. A variable the user
// set is kept.
void prepare_environment(int argc, char** argv);

class Shell final : public app::AppHandle {
public:
    // Takes the context over; the shell keeps it, read only, until the end.
    Shell(app_context::AppContext context, commands::AppStates& states, app::Paths paths);
    ~Shell() override;
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;

    const app::Paths& paths() const override;
    const app::Timings& timings() const override;
    void emit(const std::string& event, const app::Json& payload) override;
    std::optional<std::filesystem::path> ask_save_path(const app::FileDialog& dialog) override;
    std::optional<std::filesystem::path> ask_open_path(const app::FileDialog& dialog) override;
    void request_exit(int code) override;

    // Runs the event loop until the program exits (a second start hands over
    // to the first and returns at once); answers the exit status.
    int run(int argc, char** argv, commands::Dispatcher& dispatcher);

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
};

} // namespace shell
