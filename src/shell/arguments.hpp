#pragma once
// The command line as the window shell hands it to GApplication: the
// program's name and the two options it knows. Whatever else a launcher
// passes (a desktop entry's %U, a file, an option of no meaning here) is left
// out, so the program starts instead of refusing an unknown option.
#include <string>
#include <string_view>
#include <vector>

namespace shell {

inline constexpr std::string_view kKnownOptions[] = {"--automation", "--resume-full-tunnel"};

inline std::vector<std::string> known_arguments(int argc, char** argv) {
    std::vector<std::string> kept;
    for (int i = 0; i < argc; ++i) {
        const std::string_view a = argv[i] ? argv[i] : "";
        bool known = i == 0;
        for (auto option : kKnownOptions) known = known || a == option;
        if (known) kept.emplace_back(a);
    }
    return kept;
}

} // namespace shell
