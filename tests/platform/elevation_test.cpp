// Whether a program's file carries the network administration capability,
// given as the README says (setcap), and what a start through pkexec makes
// of what it heard back.
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/elevation.hpp"
#include "platform/elevation_internal.hpp"
#include "platform/process.hpp"
#include "support/fake_app.hpp"

namespace {

using testing_support::TempDir;

bool setcap(const std::vector<std::string>& args) {
    platform::ProcessSpec command{"/usr/sbin/setcap", args, {}, {}, {}, false};
    auto child = platform::spawn(command);
    return child.ok() && (*child)->wait().success();
}

TEST(FileGrantsNetAdmin, ReadsTheCapabilityThatSetcapGave) {
    if (!std::filesystem::exists("/usr/sbin/setcap")) GTEST_SKIP() << "setcap (libcap2-bin) is not installed";
    TempDir dir;
    const auto engine = dir.path() / "mihomo";
    std::filesystem::copy_file("/bin/true", engine);
    EXPECT_FALSE(platform::file_grants_net_admin(engine)); // none given
    struct Case {
        std::string given;
        bool grants;
    };
    const Case cases[] = {
        {"cap_net_admin+ep", true},
        {"cap_net_admin,cap_net_raw+ep", true},
        {"cap_net_admin+p", false},  // permitted, never raised
        {"cap_net_admin+ei", false}, // inheritable only
        {"cap_net_raw+ep", false},
        // Capabilities above 31, in the second word, and none of them 12.
        {"cap_setpcap,cap_net_bind_service,cap_audit_read,cap_bpf+ep", false},
        {"cap_net_admin,cap_bpf+ep", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.given);
        ASSERT_TRUE(setcap({c.given, engine.string()}));
        EXPECT_EQ(platform::file_grants_net_admin(engine), c.grants);
    }
    ASSERT_TRUE(setcap({"-r", engine.string()}));
    EXPECT_FALSE(platform::file_grants_net_admin(engine));
    EXPECT_FALSE(platform::file_grants_net_admin(dir.path() / "none"));
}

// pkexec's exit codes say little by themselves: 127 is its answer for a
// user who declined, for no agent to ask and for a program it could not
// run; only its words tell them apart. The helper's own sentence wins.
TEST(ElevationAnswer, EachEndIsToldApartByPkexecsWordsAndTheHelpersOwnSentenceWins) {
    using platform::ErrorKind;
    struct Case {
        std::optional<std::string> first_line;
        std::string complaint;
        platform::ExitStatus status;
        ErrorKind kind;
        std::string text;
    };
    const std::string refused = "permission was refused";
    const auto why = [](const std::string& reason) { return platform::could_not_get_permission(reason); };
    const Case cases[] = {
        {{},
         "Error executing command as another user: Request dismissed\n",
         {126, 0},
         ErrorKind::permission_refused,
         refused},
        {{},
         "Error executing command as another user: Not authorized\n\nThis incident has been reported.\n",
         {127, 0},
         ErrorKind::permission_refused,
         refused},
        {{},
         "Error creating textual authentication agent: Error opening current controlling terminal for the process "
         "(`/dev/tty'): No such device or address\n",
         {127, 0},
         ErrorKind::none,
         why("no authentication agent is running that could ask you; log in to a desktop session and try again")},
        {{},
         "Cannot run program /opt/none/launcher: No such file or directory\n\n",
         {127, 0},
         ErrorKind::none,
         why("pkexec ended with exit code: 127: Cannot run program /opt/none/launcher: No such file or directory")},
        // Killed while the prompt was up, with pkexec's words of a refusal
        // already written: no answer of the user's.
        {{},
         "polkit-agent-helper-1: pam_authenticate failed\nNot authorized\n",
         {0, 9},
         ErrorKind::none,
         why("pkexec ended with signal: 9 (SIGKILL): Not authorized")},
        {std::string("failed the engine is not where it was installed"),
         "Not authorized\n",
         {127, 0},
         ErrorKind::none,
         why("the engine is not where it was installed")},
        {std::string("failed "),
         "warning: odd locale\r\n  \n",
         {1, 0},
         ErrorKind::none,
         why("pkexec ended with exit code: 1: warning: odd locale")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.complaint);
        const auto error = platform::elevation::refusal_of("pkexec", {c.first_line, c.complaint, c.status});
        EXPECT_EQ(error.kind, c.kind);
        EXPECT_EQ(error.text, c.text);
    }
}

} // namespace
