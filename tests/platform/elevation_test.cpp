// Whether a program's file carries the network administration capability,
// given as the README says (setcap).
#include <gtest/gtest.h>

#include <filesystem>

#include "platform/elevation.hpp"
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

} // namespace
