#pragma once
// Administrator rights: whether this copy has them, and starting a copy that
// has them.
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/result.hpp"

namespace platform {

// Whether the program may create a network device: it runs as root, or with
// the network administration capability.
bool running_elevated();

// Starts `program` with `args` with administrator rights. Answers once the
// new copy runs, or "permission was refused", or "could not restart with
// permission (code N)".
using ElevatedLauncher =
    std::function<Result<void>(const std::filesystem::path& program, const std::vector<std::string>& args)>;

// Through pkexec (found on PATH), which asks the user for permission.
ElevatedLauncher pkexec_launcher();

// This program's own executable, started by `launch` with "--resume-full-tunnel".
// Fails with "cannot find this application on disk: {reason}" or the launcher's text.
Result<void> relaunch_elevated(const ElevatedLauncher& launch);

}  // namespace platform
