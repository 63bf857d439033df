#pragma once
// An in-memory Internet Settings store for tests. It counts every open, read
// and write from 1, can fail the n-th of them with a given text, and keeps a
// journal of what was done in order: "open read", "open read_write",
// "read NAME", "write NAME", "settings-changed", "refresh".
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/internet_settings.hpp"

namespace testing_support {

class FakeInternetSettings final : public platform::InternetSettings {
public:
    // The values as they stand.
    std::map<std::string, platform::SettingValue> values() {
        std::lock_guard lock(state_->mutex);
        return state_->values;
    }
    void put(const std::string& name, platform::SettingValue value) {
        std::lock_guard lock(state_->mutex);
        state_->values[name] = std::move(value);
    }
    // The n-th operation from now on (1 = the next one) fails with `text`.
    void fail_operation(int n, std::string text = "the disk is full") {
        std::lock_guard lock(state_->mutex);
        state_->fail_at = state_->count + n;
        state_->fail_text = std::move(text);
    }
    std::vector<std::string> journal() {
        std::lock_guard lock(state_->mutex);
        return state_->journal;
    }
    // The journal's notifications only, in order.
    std::vector<std::string> notifications() {
        std::vector<std::string> out;
        for (auto& line : journal())
            if (line == "settings-changed" || line == "refresh") out.push_back(line);
        return out;
    }
    void clear_journal() {
        std::lock_guard lock(state_->mutex);
        state_->journal.clear();
    }

    platform::Result<std::unique_ptr<platform::InternetSettingsKey>> open(platform::SettingsAccess access) override {
        std::lock_guard lock(state_->mutex);
        state_->journal.push_back(access == platform::SettingsAccess::read ? "open read" : "open read_write");
        if (auto failure = state_->step()) return platform::fail(*failure);
        return std::unique_ptr<platform::InternetSettingsKey>(std::make_unique<Key>(state_, access));
    }
    void notify_settings_changed() override { note("settings-changed"); }
    void refresh() override { note("refresh"); }

private:
    struct State {
        std::mutex mutex;
        std::map<std::string, platform::SettingValue> values;
        std::vector<std::string> journal;
        int count = 0;
        int fail_at = 0;
        std::string fail_text;
        // Counts one operation; its failure text when it is the one to fail.
        std::optional<std::string> step() {
            ++count;
            if (count == fail_at) return fail_text;
            return std::nullopt;
        }
    };

    class Key final : public platform::InternetSettingsKey {
    public:
        Key(std::shared_ptr<State> s, platform::SettingsAccess a) : state_(std::move(s)), access_(a) {}
        platform::Result<std::optional<platform::SettingValue>> read(std::string_view name) override {
            std::lock_guard lock(state_->mutex);
            state_->journal.push_back("read " + std::string(name));
            if (auto failure = state_->step()) return platform::fail(*failure);
            auto it = state_->values.find(std::string(name));
            if (it == state_->values.end()) return std::optional<platform::SettingValue>();
            return std::optional<platform::SettingValue>(it->second);
        }
        platform::Result<void> write(std::string_view name, const platform::SettingValue& value) override {
            std::lock_guard lock(state_->mutex);
            state_->journal.push_back("write " + std::string(name));
            if (auto failure = state_->step()) return platform::fail(*failure);
            if (access_ != platform::SettingsAccess::read_write) return platform::fail("Access is denied.");
            state_->values[std::string(name)] = value;
            return {};
        }

    private:
        std::shared_ptr<State> state_;
        platform::SettingsAccess access_;
    };

    void note(const char* what) {
        std::lock_guard lock(state_->mutex);
        state_->journal.push_back(what);
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

} // namespace testing_support
