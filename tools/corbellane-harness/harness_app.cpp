/*
 * Stands in for the window: events leave as JSON lines through write_line, and save and open
 * dialogs share one answer queue, consumed in call order.
 */
#include "harness_app.hpp"

#include <iostream>

HarnessApp::HarnessApp(app::Paths paths, app::Timings timings, std::deque<std::string> dialog_answers)
    : paths_(std::move(paths)), timings_(timings), dialog_answers_(std::move(dialog_answers)) {}

void HarnessApp::write_line(const app::Json& line) {
    // Invalid UTF-8 becomes U+FFFD here, where the default handler would throw; indent -1 keeps
    // the object on one line.
    std::string text = line.dump(-1, ' ', false, app::Json::error_handler_t::replace);
    std::lock_guard lock(out_mutex_);
    std::cout << text << '\n' << std::flush;
}

void HarnessApp::emit(const std::string& event, const app::Json& payload) {
    app::Json line;
    line["event"] = event;
    line["payload"] = payload;
    write_line(line);
}

std::optional<std::filesystem::path> HarnessApp::next_answer() {
    std::lock_guard lock(dialogs_mutex_);
    if (dialog_answers_.empty()) return std::nullopt;
    std::string a = dialog_answers_.front();
    dialog_answers_.pop_front();
    // The entry is already used up: with "cancel" then "/tmp/a", the first dialog gets nullopt,
    // the second the path.
    if (a == "cancel" || a.empty()) return std::nullopt;
    return std::filesystem::path(a);
}

std::optional<std::filesystem::path> HarnessApp::ask_save_path(const app::FileDialog&) { return next_answer(); }
std::optional<std::filesystem::path> HarnessApp::ask_open_path(const app::FileDialog&) { return next_answer(); }

// Only records the code; main returns it once its request loop has ended.
void HarnessApp::request_exit(int code) { exit_code_ = code; }
