// corbellane: starts the window program beside it. The window's web engine
// is linked against a dozen speech synthesis libraries the page never uses;
// when this build made stand-ins for the very engine library on this machine,
// the program starts with them first on its library path, so it and the
// engine's processes each load and relocate about 5 MB less and show the page
// sooner. Otherwise, or when the user set a library path of their own, the
// program starts as it is. Arguments and the process itself carry over (exec).
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "speech_stubs/launch.hpp"

int main(int, char** argv) {
    std::error_code ec;
    const auto folder = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path();
    if (ec) {
        std::fprintf(stderr, "corbellane: cannot find where this program is installed: %s\n", ec.message().c_str());
        return 127;
    }
    const auto program = folder / "corbellane-window";
    const auto stubs = folder / "speech-stubs";
    if (!std::getenv("LD_LIBRARY_PATH") && speech_stubs::stubs_fit(stubs)) {
        ::setenv("LD_LIBRARY_PATH", stubs.c_str(), 1);
        ::setenv(speech_stubs::kStubsMarker, "1", 1);
    }
    ::execv(program.c_str(), argv);
    std::fprintf(stderr, "corbellane: cannot start %s: %s\n", program.c_str(), std::strerror(errno));
    return 127;
}
