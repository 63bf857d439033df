#pragma once
// The per-user folders the program keeps its files in, after the XDG rules.
#include <filesystem>
#include <string>

namespace platform {

// $XDG_CONFIG_HOME (default ~/.config) joined with the identifier.
std::filesystem::path application_dir(const std::string& identifier);
// $XDG_STATE_HOME (default ~/.local/state) joined with the identifier and "logs".
std::filesystem::path log_dir(const std::string& identifier);
// The folder of the running executable (/proc/self/exe).
std::filesystem::path resource_dir();
// The file name of an outside executable from its stem ("velcor" here, "velcor.exe" on Windows).
std::string executable_name(const std::string& stem);

} // namespace platform
