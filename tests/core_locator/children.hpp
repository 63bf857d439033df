#pragma once
// The child processes of this test process, zombies included.
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace testing_support {

inline std::vector<int> child_pids() {
    std::vector<int> pids;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (int pid; in >> pid;) pids.push_back(pid);
    }
    return pids;
}

} // namespace testing_support
