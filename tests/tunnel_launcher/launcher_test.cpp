// The tunnel launcher on its own, as pkexec leaves it (run as root here): what
// it refuses to be started for, what it refuses to be asked, the engine it
// runs as the user who asked with the network administration capability
// alone, and the end of both once its input closes.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/process.hpp"
#include "support/fake_app.hpp"

namespace {

using testing_support::eventually;
using testing_support::TempDir;

const std::filesystem::path kLauncher =
    std::filesystem::path(CORBELLANE_TEST_BIN_DIR) / "libexec" / "corbellane" / "corbellane-tunnel-launcher";

// The launcher's output, a line at a time.
class Launcher {
public:
    explicit Launcher(std::vector<std::string> args, std::map<std::string, std::string> env = {}) {
        platform::ProcessSpec spec{kLauncher, std::move(args), std::move(env), {}, {}, true};
        spec.pipe_input = true;
        auto started = platform::spawn(spec);
        EXPECT_TRUE(started.ok()) << started.error();
        child_ = std::move(*started);
        input_ = child_->take_stdin();
        output_ = child_->take_stdout();
    }
    void send(const std::string& line) {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(input_.get(), text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    // The next line, or "" at the end.
    std::string next() {
        std::string line;
        char c;
        while (::read(output_.get(), &c, 1) == 1) {
            if (c == '\n') return line;
            line.push_back(c);
        }
        return line;
    }
    // The next line that does not relay the engine's output.
    std::string answer() {
        for (;;) {
            auto line = next();
            if (line.rfind("out ", 0) != 0 && line.rfind("err ", 0) != 0) return line;
            relayed_.push_back(line);
        }
    }
    // Relayed lines until one holds `text`.
    std::string relayed_holding(const std::string& text) {
        for (const auto& l : relayed_)
            if (l.find(text) != std::string::npos) return l;
        for (auto line = next(); !line.empty(); line = next()) {
            relayed_.push_back(line);
            if (line.find(text) != std::string::npos) return line;
        }
        return "";
    }
    void close_input() { input_.reset(); }
    platform::ExitStatus wait() { return child_->wait(); }

private:
    std::unique_ptr<platform::Child> child_;
    platform::UniqueFd input_;
    platform::UniqueFd output_;
    std::vector<std::string> relayed_;
};

bool alive(int pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return false;
    const auto close = line.rfind(')');
    return close != std::string::npos && line[close + 2] != 'Z';
}

// An engine of the test's own: says how it was started and as whom, then waits.
struct Fixture {
    TempDir dir;
    std::filesystem::path engine = dir.path() / "engine";
    std::filesystem::path folder = dir.path() / "chain";
    Fixture() {
        std::filesystem::create_directories(folder);
        std::ofstream(engine) << "#!/bin/sh\n"
                                 "echo \"args $*\"\n"
                                 "echo \"uid $(id -u) $(grep CapEff /proc/self/status)\"\n"
                                 "echo \"home $HOME\"\n"
                                 "echo complaint >&2\n"
                                 "exec sleep 600\n";
        std::filesystem::permissions(engine, std::filesystem::perms(0755));
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    }
};

TEST(TunnelLauncher, RefusesToBeStartedForAnythingButAnExecutableEngineAndAFolder) {
    Fixture f;
    struct Case {
        std::vector<std::string> args;
        std::string answer;
    };
    const Case cases[] = {
        {{}, "failed the tunnel launcher takes the chain engine's path and its folder, and nothing else"},
        {{f.engine.string(), f.folder.string(), "-c"},
         "failed the tunnel launcher takes the chain engine's path and its folder, and nothing else"},
        {{"engine", f.folder.string()}, "failed the tunnel launcher takes absolute paths only"},
        {{f.engine.string(), "chain"}, "failed the tunnel launcher takes absolute paths only"},
        {{(f.dir.path() / "none").string(), f.folder.string()},
         "failed cannot use the chain engine " + (f.dir.path() / "none").string() + ": No such file or directory"},
        {{f.folder.string(), f.folder.string()},
         "failed the chain engine " + f.folder.string() + " is not an executable file"},
        {{f.engine.string(), f.engine.string()}, "failed the chain folder " + f.engine.string() + " is not a folder"},
    };
    for (const auto& c : cases) {
        Launcher l(c.args);
        EXPECT_EQ(l.next(), c.answer);
        EXPECT_EQ(l.wait().code, 1);
    }
}

TEST(TunnelLauncher, RunsOnlyItsEngineAsTheUserWhoAskedAndEndsItWithItsInput) {
    Fixture f;
    if (::geteuid() != 0) GTEST_SKIP() << "gives up root only when it has it";
    // pkexec's start for nobody: root, with the asking user's id.
    Launcher l({f.engine.string(), f.folder.string()}, {{"PKEXEC_UID", "65534"}, {"HOME", "/root"}});
    ASSERT_EQ(l.next(), "ready");
    l.send("rm -rf /");
    EXPECT_EQ(l.answer(), "refused the tunnel launcher only starts and stops the chain engine it was started for");
    l.send("start /bin/sh");
    EXPECT_EQ(l.answer(), "refused the tunnel launcher only starts and stops the chain engine it was started for");
    l.send("start");
    const auto started = l.answer();
    ASSERT_EQ(started.rfind("started ", 0), 0u) << started;
    const int first = std::stoi(started.substr(8));
    EXPECT_EQ(l.relayed_holding("args"),
              "out args -f " + (f.folder / "config.yaml").string() + " -d " + f.folder.string());
    // As nobody, with CAP_NET_ADMIN (bit 12) and nothing else.
    EXPECT_EQ(l.relayed_holding("uid"), "out uid 65534 CapEff:\t0000000000001000");
    EXPECT_EQ(l.relayed_holding("home"), "out home /nonexistent");
    EXPECT_EQ(l.relayed_holding("complaint"), "err complaint");

    // A second start ends the first engine.
    l.send("start");
    const auto again = l.answer();
    ASSERT_EQ(again.rfind("started ", 0), 0u) << again;
    const int second = std::stoi(again.substr(8));
    EXPECT_FALSE(alive(first));
    l.send("stop");
    EXPECT_EQ(l.answer(), "stopped");
    EXPECT_FALSE(alive(second));

    l.send("start");
    const auto third = l.answer();
    ASSERT_EQ(third.rfind("started ", 0), 0u) << third;
    l.close_input();
    EXPECT_EQ(l.wait().code, 0);
    EXPECT_TRUE(eventually([&] { return !alive(std::stoi(third.substr(8))); }));
}

} // namespace
