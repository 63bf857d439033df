#pragma once
// The application handle: what the subsystems may ask of the application
// around them. The window shell and the headless harness each implement it,
// so the supervisor and the command bodies run the same way under both.
#include <filesystem>
#include <optional>
#include <string>

#include "app_handle/timings.hpp"
#include "platform/json.hpp"

namespace app {

// The name most of the program spells the JSON value by.
using Json = platform::Json;

inline constexpr const char* kProductName = "Corbellane";
inline constexpr const char* kVersion = "1.10.3";
inline constexpr const char* kIdentifier = "com.ostrelmark.corbellane";

struct Paths {
    std::filesystem::path app_dir;      // profiles/, identity/, routing/, reports/, ...
    std::filesystem::path log_dir;      // core.log, core.previous.log
    std::filesystem::path resource_dir; // beside the executable; holds binaries/
};

// One file dialog: a title, one filter (name and patterns such as "*.toml"),
// and for a save the proposed file name.
struct FileDialog {
    std::string title;
    std::string filter_name;
    std::string filter_pattern;
    std::string proposed_name; // save dialogs only
};

class AppHandle {
public:
    virtual ~AppHandle() = default;

    virtual const Paths& paths() const = 0;
    virtual const Timings& timings() const = 0;

    // Sends an event ("core-status", "core-logs", "tray-action") to the page.
    // Callable from any thread.
    virtual void emit(const std::string& event, const Json& payload) = 0;

    // Blocking file dialogs; nullopt when the user cancels. Callable from any
    // thread but the shell's own (command tasks run on the blocking pool).
    virtual std::optional<std::filesystem::path> ask_save_path(const FileDialog& dialog) = 0;
    virtual std::optional<std::filesystem::path> ask_open_path(const FileDialog& dialog) = 0;

    // Asks the application to exit with this code once the current work is done.
    virtual void request_exit(int code) = 0;
};

} // namespace app
