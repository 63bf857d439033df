#pragma once
// The double's behaviour: one section of directives per run mode, taken from
// the test's script file or, when the script has none for the mode, from the
// built-in section that speaks the core's interface.
#include <optional>
#include <string>
#include <vector>

namespace velcor_double {

// How the double was started.
struct Invocation {
    std::vector<std::string> args; // after argv[0]
    std::string mode;              // version, check-options, export-identity, import-identity,
                                   // scan, test-endpoint, connect
    std::string protocol;          // connect runs: masque, wg, mim, wom, gool
    std::string transport;         // connect runs over MASQUE: h2 (with --h2) or h3
    bool ech = false;              // connect runs given --ech with a value other than off
    int run = 1;                   // the how-manyth run of this mode under the same script

    // The argument after `flag`, when the flag is there.
    std::optional<std::string> value_of(const std::string& flag) const;
    bool has(const std::string& flag) const;
};

Invocation read_invocation(int argc, char** argv);

// The directives for this run: "[mode #run]", then "[mode protocol]", then
// "[mode]" from the script text; nullopt when the script has none of them.
std::optional<std::vector<std::string>> select_section(const std::string& script, const Invocation& inv);
// The built-in directives of a mode.
std::vector<std::string> default_section(const Invocation& inv);

// Runs the directives; answers the exit code (a section without "exit" ends with 0).
int run_section(const std::vector<std::string>& directives, const Invocation& inv);

} // namespace velcor_double
