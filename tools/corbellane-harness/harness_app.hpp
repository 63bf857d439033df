#pragma once
// The application handle of the headless harness: events and answers are JSON
// lines on standard output, file dialogs are answered from a file.
#include <deque>
#include <mutex>
#include <string>

#include "app_handle/app_handle.hpp"

class HarnessApp final : public app::AppHandle {
public:
    HarnessApp(app::Paths paths, app::Timings timings, std::deque<std::string> dialog_answers);

    const app::Paths& paths() const override { return paths_; }
    const app::Timings& timings() const override { return timings_; }
    void emit(const std::string& event, const app::Json& payload) override;
    std::optional<std::filesystem::path> ask_save_path(const app::FileDialog& dialog) override;
    std::optional<std::filesystem::path> ask_open_path(const app::FileDialog& dialog) override;
    void request_exit(int code) override;

    // One line to standard output, whole, never interleaved with another.
    void write_line(const app::Json& line);
    int exit_code() const { return exit_code_; }

private:
    std::optional<std::filesystem::path> next_answer();

    app::Paths paths_;
    app::Timings timings_;
    std::mutex dialogs_mutex_;
    std::deque<std::string> dialog_answers_;
    std::mutex out_mutex_;
    int exit_code_ = 0;
};
