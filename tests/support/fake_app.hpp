/*
 * Gives tests a FakeApp that keeps its folders in a TempDir and records what the code under test
 * asks of it, plus a polling helper for conditions that signal nothing. A test queues dialog
 * answers, runs the code, then reads the records or blocks in wait_for_event until emit() wakes
 * it. One mutex guards events, dialogs, answers and exit code, and readers get copies, so calls
 * may come from several threads. Paths and timings are outside that lock, so change them before
 * other threads use them.
 */
#pragma once
// An application handle for tests: temporary folders, recorded events,
// scripted dialog answers and scaled timings.
#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "app_handle/app_handle.hpp"

namespace testing_support {

// A fresh folder under the system's temporary folder, removed at the end.
class TempDir {
public:
    // create_directories accepts a folder that already exists, so freshness rests on the two
    // random numbers in the name.
    TempDir() {
        std::random_device rd;
        path_ = std::filesystem::temp_directory_path() /
                ("corbellane-test-" + std::to_string(rd()) + "-" + std::to_string(rd()));
        std::filesystem::create_directories(path_);
    }
    // The error_code overload reports a failed removal without throwing, which would end the
    // program in a destructor.
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct RecordedEvent {
    std::string name;
    app::Json payload;
};

class FakeApp final : public app::AppHandle {
public:
    // log_dir is only named here; unlike the other two folders it is not created.
    explicit FakeApp(double timings_scale = 0.05) : timings_(app::Timings{}.scaled(timings_scale)) {
        paths_.app_dir = dir_.path() / "app";
        paths_.log_dir = dir_.path() / "logs";
        paths_.resource_dir = dir_.path() / "resources";
        std::filesystem::create_directories(paths_.app_dir);
        std::filesystem::create_directories(paths_.resource_dir);
    }

    const app::Paths& paths() const override { return paths_; }
    const app::Timings& timings() const override { return timings_; }
    app::Paths& mutable_paths() { return paths_; }
    app::Timings& mutable_timings() { return timings_; }

    void emit(const std::string& event, const app::Json& payload) override {
        std::lock_guard lock(mutex_);
        events_.push_back({event, payload});
        // Waiters may have different predicates, so all are woken and each checks for itself.
        cv_.notify_all();
    }
    // Save and open dialogs draw on the same queue, so answers must be queued in the order the
    // dialogs appear.
    std::optional<std::filesystem::path> ask_save_path(const app::FileDialog& d) override { return answer(d); }
    std::optional<std::filesystem::path> ask_open_path(const app::FileDialog& d) override { return answer(d); }
    // Only records the code, so the test carries on; a later call replaces it.
    void request_exit(int code) override {
        std::lock_guard lock(mutex_);
        exit_code_ = code;
    }

    // Dialog answers, taken one per dialog; an empty optional cancels.
    void queue_dialog_answer(std::optional<std::filesystem::path> a) {
        std::lock_guard lock(mutex_);
        answers_.push_back(std::move(a));
    }
    std::vector<app::FileDialog> dialogs_shown() {
        std::lock_guard lock(mutex_);
        return dialogs_;
    }

    std::vector<RecordedEvent> events() {
        std::lock_guard lock(mutex_);
        return events_;
    }
    // Waits (generously) until some recorded event satisfies `pred`.
    bool wait_for_event(const std::function<bool(const RecordedEvent&)>& pred,
                        std::chrono::milliseconds limit = std::chrono::seconds(20)) {
        std::unique_lock lock(mutex_);
        // Searches from the first event each time, so one emitted before the call counts too.
        // `pred` runs with the mutex held and must not call this object's locking methods, which
        // would deadlock.
        return cv_.wait_for(lock, limit, [&] {
            for (const auto& e : events_)
                if (pred(e)) return true;
            return false;
        });
    }
    std::optional<int> exit_code() {
        std::lock_guard lock(mutex_);
        return exit_code_;
    }
    const std::filesystem::path& root() const { return dir_.path(); }

private:
    std::optional<std::filesystem::path> answer(const app::FileDialog& d) {
        std::lock_guard lock(mutex_);
        dialogs_.push_back(d);
        // With nothing queued the dialog counts as cancelled, though it is still recorded as
        // shown.
        if (answers_.empty()) return std::nullopt;
        auto a = answers_.front();
        answers_.pop_front();
        return a;
    }

    TempDir dir_;
    app::Paths paths_;
    app::Timings timings_;
    std::mutex mutex_;
    std::condition_variable cv_;
    std::vector<RecordedEvent> events_;
    std::deque<std::optional<std::filesystem::path>> answers_;
    std::vector<app::FileDialog> dialogs_;
    std::optional<int> exit_code_;
};

// Polls `cond` until it holds or the (generous) limit passes.
inline bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (cond()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // One last look, for a condition that came true during the final sleep; it also means a limit
    // of zero still checks once.
    return cond();
}

} // namespace testing_support
