#pragma once
// Administrator rights: whether this copy has them, whether a program's file
// carries the capability to create a network device, and a helper program
// started with them through pkexec.
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/result.hpp"

namespace platform {

// Whether this copy runs as root.
bool running_elevated();

// "could not get the permission for the full tunnel (WHY)".
std::string could_not_get_permission(const std::string& why);

// Whether `program`'s file was given the network administration capability
// (setcap cap_net_admin+ep), which a copy started from it then has.
bool file_grants_net_admin(const std::filesystem::path& program);

// A program started through pkexec that answered "ready" on its first line.
// It talks over its standard input and output, and must end by itself once
// its input closes: when it runs as root nothing of ours can signal it.
class ElevatedHelper {
public:
    ElevatedHelper(std::unique_ptr<Child> child, UniqueFd input, UniqueFd output);
    // Closes its input and waits for it to end.
    ~ElevatedHelper();
    ElevatedHelper(const ElevatedHelper&) = delete;
    ElevatedHelper& operator=(const ElevatedHelper&) = delete;

    // One line to its input; false once it is gone.
    bool send(std::string_view line);
    // Its output, after the "ready" line; the caller reads it until its end.
    int output() const { return output_.get(); }
    // Lets go of its input, which tells it to end.
    void close_input();
    bool running();

private:
    std::unique_ptr<Child> child_;
    UniqueFd input_;
    UniqueFd output_;
};

// What is started, and through which pkexec ("pkexec" is looked up on PATH).
struct ElevatedLaunch {
    std::filesystem::path pkexec = "pkexec";
    std::filesystem::path program;
    std::vector<std::string> args;
};

// Starts the program through pkexec and waits, for as long as the user takes
// at the prompt, for its first line. Answers the helper once it said "ready";
// "permission was refused" once pkexec ended because the user declined,
// however declined (a dismissed dialog, an agent's no); otherwise
// could_not_get_permission with the reason: no agent to ask, pkexec missing
// or failing, or the program's own "failed SENTENCE".
Result<std::unique_ptr<ElevatedHelper>> start_elevated_helper(const ElevatedLaunch& launch);

} // namespace platform
