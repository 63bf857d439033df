#pragma once
// Helpers for tests that run the Velcor double (see README.md beside this file).
// Include as "doubles/velcor-double/velcor_double.hpp"; a test using it must
// add_dependencies(test_NAME velcor-double).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velcor_double {

// The built double.
inline std::filesystem::path binary() {
    return std::filesystem::path(CORBELLANE_TEST_BIN_DIR) / "tests" / "doubles" / "velcor-double" / "velcor-double";
}

// A copy of the double named `name` in `dir` (created when missing).
inline std::filesystem::path place(const std::filesystem::path& dir, const std::string& name = "velcor") {
    std::filesystem::create_directories(dir);
    auto to = dir / name;
    std::filesystem::copy_file(binary(), to, std::filesystem::copy_options::overwrite_existing);
    return to;
}

// Sets the double's script and record file for the life of the object (in
// the test's own environment, which every core run inherits).
class Session {
public:
    explicit Session(const std::filesystem::path& dir, const std::string& script = "")
        : script_path_(dir / "velcor-double.script"), record_path_(dir / "velcor-double.record") {
        std::filesystem::create_directories(dir);
        ::setenv("VELCOR_DOUBLE_RECORD", record_path_.c_str(), 1);
        set_script(script);
    }
    ~Session() {
        ::unsetenv("VELCOR_DOUBLE_SCRIPT");
        ::unsetenv("VELCOR_DOUBLE_RECORD");
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // An empty script gives every mode its built-in behaviour.
    void set_script(const std::string& script) {
        if (script.empty()) {
            ::unsetenv("VELCOR_DOUBLE_SCRIPT");
            return;
        }
        std::ofstream(script_path_, std::ios::trunc) << script;
        ::setenv("VELCOR_DOUBLE_SCRIPT", script_path_.c_str(), 1);
    }

    // One JSON object per run so far: mode, run, pid, args, env, cwd.
    std::vector<nlohmann::ordered_json> records() const {
        std::vector<nlohmann::ordered_json> out;
        std::ifstream in(record_path_);
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::ordered_json::parse(line, nullptr, false);
            if (!j.is_discarded()) out.push_back(std::move(j));
        }
        return out;
    }
    const std::filesystem::path& record_path() const { return record_path_; }

private:
    std::filesystem::path script_path_;
    std::filesystem::path record_path_;
};

} // namespace velcor_double
