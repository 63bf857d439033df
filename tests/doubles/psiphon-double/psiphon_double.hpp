#pragma once
// Helpers for tests that run the Psiphon double (see README.md beside this
// file). Include as "doubles/psiphon-double/psiphon_double.hpp"; a test using
// it must add_dependencies(test_NAME psiphon-double).
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace psiphon_double {

inline std::filesystem::path binary() {
    return std::filesystem::path(CORBELLANE_TEST_BIN_DIR) / "tests" / "doubles" / "psiphon-double" / "psiphon-double";
}

// An installation folder holding the double as the tunnel core and a server list.
inline void install(const std::filesystem::path& dir) {
    std::filesystem::create_directories(dir);
    std::filesystem::copy_file(binary(), dir / "psiphon-tunnel-core",
                               std::filesystem::copy_options::overwrite_existing);
    std::ofstream(dir / "psiphon_server_entries.txt") << "server entries of the double\n";
}

// The double's script, record and SOCKS log in `dir`, for the life of the
// object (in the test's own environment, which every run inherits).
class Session {
public:
    explicit Session(const std::filesystem::path& dir,
                     const nlohmann::ordered_json& script = nlohmann::ordered_json::object())
        : script_path_(dir / "psiphon-double.json"),
          record_path_(dir / "psiphon-double.record"),
          socks_log_(dir / "psiphon-double.socks") {
        std::filesystem::create_directories(dir);
        ::setenv("PSIPHON_DOUBLE_RECORD", record_path_.c_str(), 1);
        ::setenv("PSIPHON_DOUBLE_SOCKS_LOG", socks_log_.c_str(), 1);
        set_script(script);
    }
    ~Session() {
        ::unsetenv("PSIPHON_DOUBLE_SCRIPT");
        ::unsetenv("PSIPHON_DOUBLE_RECORD");
        ::unsetenv("PSIPHON_DOUBLE_SOCKS_LOG");
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    void set_script(const nlohmann::ordered_json& script) {
        std::ofstream(script_path_, std::ios::trunc) << script.dump();
        ::setenv("PSIPHON_DOUBLE_SCRIPT", script_path_.c_str(), 1);
    }
    // One object per run so far: pid, args, config.
    std::vector<nlohmann::ordered_json> records() const { return lines(record_path_); }
    // The targets its SOCKS listener was asked for, in order.
    std::vector<std::string> targets() const {
        std::vector<std::string> out;
        std::ifstream in(socks_log_);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }

private:
    static std::vector<nlohmann::ordered_json> lines(const std::filesystem::path& p) {
        std::vector<nlohmann::ordered_json> out;
        std::ifstream in(p);
        for (std::string line; std::getline(in, line);) {
            auto j = nlohmann::ordered_json::parse(line, nullptr, false);
            if (!j.is_discarded()) out.push_back(std::move(j));
        }
        return out;
    }
    std::filesystem::path script_path_;
    std::filesystem::path record_path_;
    std::filesystem::path socks_log_;
};

} // namespace psiphon_double
