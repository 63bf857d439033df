#pragma once
// Helpers for tests that run the chain engine double (see README.md beside
// this file). A test using it must add_dependencies(test_NAME chain-engine-double).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace chain_engine_double {

inline std::filesystem::path binary() {
    return std::filesystem::path(CORBELLANE_TEST_BIN_DIR) / "tests" / "doubles" / "chain-engine-double" /
           "chain-engine-double";
}

// A copy of the double named "mihomo" in `dir`, where the engine locator looks.
inline std::filesystem::path place(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    auto to = dir / "mihomo";
    std::filesystem::copy_file(binary(), to, std::filesystem::copy_options::overwrite_existing);
    return to;
}

// Sets the double's script and record file for the life of the object.
class Session {
public:
    explicit Session(const std::filesystem::path& dir, const nlohmann::json& script = nlohmann::json::object())
        : script_path_(dir / "chain-engine-double.json"), record_path_(dir / "chain-engine-double.record") {
        std::filesystem::create_directories(dir);
        ::setenv("CHAIN_ENGINE_DOUBLE_RECORD", record_path_.c_str(), 1);
        ::setenv("CHAIN_ENGINE_DOUBLE_SCRIPT", script_path_.c_str(), 1);
        set_script(script);
    }
    ~Session() {
        ::unsetenv("CHAIN_ENGINE_DOUBLE_SCRIPT");
        ::unsetenv("CHAIN_ENGINE_DOUBLE_RECORD");
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void set_script(const nlohmann::json& script) { std::ofstream(script_path_, std::ios::trunc) << script.dump(); }

    std::vector<nlohmann::json> records() const {
        std::vector<nlohmann::json> out;
        std::ifstream in(record_path_);
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_discarded()) out.push_back(std::move(j));
        }
        return out;
    }
    // The process ids of every engine run so far.
    std::vector<int> runs() const {
        std::vector<int> pids;
        for (const auto& r : records())
            if (r.contains("run")) pids.push_back(r["run"].get<int>());
        return pids;
    }
    const std::filesystem::path& script_path() const { return script_path_; }
    const std::filesystem::path& record_path() const { return record_path_; }

private:
    std::filesystem::path script_path_;
    std::filesystem::path record_path_;
};

// Whether a process with this id still runs (a zombie counts as gone).
inline bool process_alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

} // namespace chain_engine_double
