/*
 * Finds by name the variables this process gained between two looks at its environment, and strips
 * them from a launch context before it opens a URI.
 */
#include "shell/environment.hpp"

extern char** environ;

namespace shell {
namespace {

std::vector<std::string>& own() {
    static std::vector<std::string> names;
    return names;
}

} // namespace

std::set<std::string> environment_names() {
    std::set<std::string> names;
    for (char** e = environ; e && *e; ++e) {
        std::string entry(*e);
        // "LANG=C" gives "LANG"; an entry without '=' is kept whole.
        names.insert(entry.substr(0, entry.find('=')));
    }
    return names;
}

void keep_own_environment(const std::set<std::string>& before) {
    // Only names are compared, so a variable that merely changed its value is not recorded.
    for (const auto& name : environment_names())
        if (!before.contains(name)) own().push_back(name);
}

const std::vector<std::string>& own_environment() { return own(); }

platform::Result<void> open_for_user(const std::string& uri, GAppLaunchContext* launch) {
    // Changes the launch context alone; this process keeps its variables.
    for (const auto& name : own_environment()) g_app_launch_context_unsetenv(launch, name.c_str());
    GError* error = nullptr;
    if (!g_app_info_launch_default_for_uri(uri.c_str(), launch, &error)) {
        std::string reason = error ? error->message : "no program opens it";
        g_clear_error(&error);
        return platform::fail("could not open " + uri + ": " + reason);
    }
    return {};
}

} // namespace shell
