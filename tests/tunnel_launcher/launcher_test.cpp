// The tunnel launcher on its own, as pkexec leaves it (run as root here, for
// the user nobody): what it refuses to be started for, what it refuses to be
// asked, the one engine it runs, as the user who asked with the network
// administration capability alone, and the end of both once its input closes
// or the launcher dies.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/process.hpp"
#include "support/fake_app.hpp"
#include "tunnel_launcher/protocol.hpp"

// The program reads the launcher's lines as it reads every child's.
static_assert(tunnel_launcher::kLongestLine == platform::kLongestLine);
static_assert(tunnel_launcher::kLineCut == platform::kLineCutMarker);

namespace {

using testing_support::eventually;
using testing_support::TempDir;

const std::filesystem::path kBuiltLauncher =
    std::filesystem::path(CORBELLANE_TEST_BIN_DIR) / "libexec" / "corbellane" / "corbellane-tunnel-launcher";
constexpr uid_t kNobody = 65534;
const std::map<std::string, std::string> kAskedByNobody{{"PKEXEC_UID", "65534"}, {"HOME", "/root"}};

// The launcher's output, a line at a time.
class Launcher {
public:
    Launcher(const std::filesystem::path& program, std::vector<std::string> args,
             std::map<std::string, std::string> env = kAskedByNobody, std::vector<std::string> before = {}) {
        platform::ProcessSpec command{program, std::move(args), std::move(env), {}, {}, true};
        if (!before.empty()) {
            command.args.insert(command.args.begin(), program.string());
            command.args.insert(command.args.begin(), before.begin() + 1, before.end());
            command.program = before.front();
        }
        command.pipe_input = true;
        auto started = platform::spawn(command);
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
    // A line relayed so far that holds `text`, or "".
    std::string relayed_already(const std::string& text) const {
        for (const auto& l : relayed_)
            if (l.find(text) != std::string::npos) return l;
        return "";
    }
    // The engine's process id from a "started PID" answer, or -1.
    int start() {
        send("start");
        const auto started = answer();
        EXPECT_EQ(started.rfind("started ", 0), 0u) << started;
        return started.rfind("started ", 0) == 0 ? std::stoi(started.substr(8)) : -1;
    }
    void close_input() { input_.reset(); }
    // Its end, once its input is let go (a launcher that should have ended
    // by itself does not hold the test).
    platform::ExitStatus wait() {
        close_input();
        return child_->wait();
    }
    int pid() const { return child_->pid(); }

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

// An engine of the test's own: notes that it ran, says how it was started
// and as whom, then does `rest` (by default, waits).
void write_engine(const std::filesystem::path& file, const std::filesystem::path& ran_mark,
                  const std::string& rest = "exec sleep 600\n") {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "#!/bin/sh\n"
                           "touch '"
                        << ran_mark.string()
                        << "'\n"
                           "echo \"args $*\"\n"
                           "echo \"as $(id -u) groups $(id -G)\"\n"
                           "echo \"caps $(grep -E '^(CapInh|CapPrm|CapEff|CapBnd|CapAmb|NoNewPrivs)' /proc/$$/status "
                           "| tr -s '\\t\\n' '  ')\"\n"
                           "echo \"home $HOME path $PATH\"\n"
                           "echo complaint >&2\n"
                        << rest;
    std::filesystem::permissions(file, std::filesystem::perms(0755));
}

// A launcher installed as the package lays it out (PREFIX/libexec/corbellane
// beside PREFIX/lib/corbellane/binaries), in a folder of root's, with the
// user's chain folder and a folder where the engine notes its runs.
struct Installation {
    TempDir dir;
    std::filesystem::path launcher = dir.path() / "libexec" / "corbellane" / "corbellane-tunnel-launcher";
    std::filesystem::path engine = dir.path() / "lib" / "corbellane" / "binaries" / "mihomo";
    std::filesystem::path folder = dir.path() / "chain";
    std::filesystem::path marks = dir.path() / "marks";
    std::filesystem::path ran = marks / "ran";

    Installation() {
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
        std::filesystem::create_directories(launcher.parent_path());
        std::filesystem::copy_file(kBuiltLauncher, launcher);
        std::filesystem::create_directories(folder);
        EXPECT_EQ(::chown(folder.c_str(), kNobody, kNobody), 0);
        std::filesystem::create_directories(marks);
        std::filesystem::permissions(marks, std::filesystem::perms(0777));
        write_engine(engine, ran);
    }
    std::vector<std::string> args() const { return {engine.string(), folder.string()}; }
    bool engine_ran() const { return std::filesystem::exists(ran); }
};

TEST(TunnelLauncher, RefusesToBeStartedForAnythingButItsOwnEngineAndAFolder) {
    Installation in;
    const std::string other = (in.dir.path() / "lib" / "corbellane" / "binaries" / "other").string();
    write_engine(other, in.ran);
    const std::string only_its_own =
        "failed the tunnel launcher runs only the chain engine installed with it (" + in.engine.string() + "), not ";
    struct Case {
        std::vector<std::string> args;
        std::string answer;
    };
    const Case cases[] = {
        {{}, "failed the tunnel launcher takes the chain engine's path and its folder, and nothing else"},
        {{in.engine.string(), in.folder.string(), "-c"},
         "failed the tunnel launcher takes the chain engine's path and its folder, and nothing else"},
        {{"mihomo", in.folder.string()}, "failed the tunnel launcher takes absolute paths only"},
        {{in.engine.string(), "chain"}, "failed the tunnel launcher takes absolute paths only"},
        // Any other program, however root's: /bin/sh would read the user's
        // config.yaml as its script.
        {{"/bin/sh", in.folder.string()}, only_its_own + "/bin/sh"},
        {{other, in.folder.string()}, only_its_own + other},
        {{(in.engine.parent_path() / ".." / "binaries" / "mihomo").string(), in.folder.string()},
         only_its_own + (in.engine.parent_path() / ".." / "binaries" / "mihomo").string()},
        {{(in.dir.path() / "lib" / "corbellane" / "mihomo").string(), in.folder.string()},
         "failed cannot use the chain engine " + (in.dir.path() / "lib" / "corbellane" / "mihomo").string() +
             ": No such file or directory"},
        {{in.engine.string(), (in.dir.path() / "none").string()},
         "failed cannot use the chain folder " + (in.dir.path() / "none").string() + ": No such file or directory"},
        {{in.engine.string(), in.engine.string()},
         "failed the chain folder " + in.engine.string() + " is not a folder"},
    };
    for (const auto& c : cases) {
        Launcher l(in.launcher, c.args);
        EXPECT_EQ(l.next(), c.answer);
        EXPECT_EQ(l.wait().code, 1);
    }
    EXPECT_FALSE(in.engine_ran());
}

TEST(TunnelLauncher, RunsNoEngineThatSomeoneButRootCanChangeAndSaysWhy) {
    const std::string refused = ", so the full tunnel does not run it";
    struct Case {
        const char* what;
        std::function<void(Installation&)> spoil;
        std::function<std::string(const Installation&)> answer;
    };
    const auto binaries = [](const Installation& in) { return in.engine.parent_path(); };
    const Case cases[] = {
        {"the user's own file", [](Installation& in) { ASSERT_EQ(::chown(in.engine.c_str(), kNobody, 0), 0); },
         [&](const Installation& in) {
             return "failed the chain engine " + in.engine.string() + " can be changed by someone other than root" +
                    refused;
         }},
        {"root's file that its group may write",
         [](Installation& in) { std::filesystem::permissions(in.engine, std::filesystem::perms(0775)); },
         [&](const Installation& in) {
             return "failed the chain engine " + in.engine.string() + " can be changed by someone other than root" +
                    refused;
         }},
        {"in the user's folder",
         [&](Installation& in) { ASSERT_EQ(::chown(binaries(in).c_str(), kNobody, kNobody), 0); },
         [&](const Installation& in) {
             return "failed the chain engine " + in.engine.string() +
                    " is in a folder that someone other than root can change (" + binaries(in).string() + ")" + refused;
         }},
        {"in a folder anyone may write",
         [&](Installation& in) { std::filesystem::permissions(binaries(in), std::filesystem::perms(0777)); },
         [&](const Installation& in) {
             return "failed the chain engine " + in.engine.string() +
                    " is in a folder that someone other than root can change (" + binaries(in).string() + ")" + refused;
         }},
        {"a link to root's engine",
         [](Installation& in) {
             const auto real = in.dir.path() / "real" / "mihomo";
             write_engine(real, in.ran);
             std::filesystem::remove(in.engine);
             std::filesystem::create_symlink(real, in.engine);
         },
         [&](const Installation& in) {
             return "failed the chain engine " + in.engine.string() + " is a link, not the engine's own file" + refused;
         }},
        {"reached through a linked folder",
         [](Installation& in) {
             const auto program = in.dir.path() / "lib" / "corbellane";
             std::filesystem::rename(program, in.dir.path() / "elsewhere");
             std::filesystem::create_directory_symlink(in.dir.path() / "elsewhere", program);
         },
         [&](const Installation& in) {
             return "failed the chain engine " + in.engine.string() + " is reached through a link (" +
                    (in.dir.path() / "lib" / "corbellane").string() + ")" + refused;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installation in;
        c.spoil(in);
        Launcher l(in.launcher, in.args());
        EXPECT_EQ(l.next(), c.answer(in));
        EXPECT_EQ(l.wait().code, 1);
        EXPECT_FALSE(in.engine_ran());
    }
}

TEST(TunnelLauncher, SaysNothingOfAFolderTheUserCannotSee) {
    Installation in;
    const auto hidden = in.dir.path() / "roots";
    std::filesystem::create_directories(hidden / "there");
    std::filesystem::permissions(hidden, std::filesystem::perms(0700));
    // The same answer whether or not it holds what was named: checked as nobody.
    for (const auto& folder : {hidden / "there", hidden / "not-there"}) {
        Launcher l(in.launcher, {in.engine.string(), folder.string()});
        EXPECT_EQ(l.next(), "failed cannot use the chain folder " + folder.string() + ": Permission denied");
        EXPECT_EQ(l.wait().code, 1);
    }
    // Root's engine in a folder root keeps shut: not told apart from a missing one.
    std::filesystem::permissions(in.engine.parent_path(), std::filesystem::perms(0700));
    Launcher l(in.launcher, in.args());
    EXPECT_EQ(l.next(), "failed cannot use the chain engine " + in.engine.string() + ": Permission denied");
    EXPECT_FALSE(in.engine_ran());
}

TEST(TunnelLauncher, RunsNothingOnceItsEngineFileChangedAfterTheCheck) {
    struct Case {
        const char* what;
        std::function<void(const Installation&)> change;
    };
    const Case cases[] = {
        {"another file put in its place",
         [](const Installation& in) {
             const auto swapped = in.engine.parent_path() / "new";
             std::ofstream(swapped) << "#!/bin/sh\ntouch '" << (in.marks / "swapped").string() << "'\n";
             std::filesystem::permissions(swapped, std::filesystem::perms(0755));
             std::filesystem::rename(swapped, in.engine);
         }},
        {"written in place", [](const Installation& in) { std::ofstream(in.engine, std::ios::app) << "true\n"; }},
        {"made writable by anyone",
         [](const Installation& in) { std::filesystem::permissions(in.engine, std::filesystem::perms(0777)); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installation in;
        Launcher l(in.launcher, in.args());
        ASSERT_EQ(l.next(), "ready");
        c.change(in);
        l.send("start");
        EXPECT_EQ(l.answer(), "failed the chain engine " + in.engine.string() +
                                  " changed after it was checked; allow the full tunnel again to have the new one "
                                  "checked");
        // It ends: the permission held for the file checked, not for this one.
        EXPECT_TRUE(eventually([&] { return !alive(l.pid()); }));
        l.wait();
        EXPECT_FALSE(in.engine_ran());
        EXPECT_FALSE(std::filesystem::exists(in.marks / "swapped"));
    }
}

TEST(TunnelLauncher, RunsItsEngineAsTheUserWhoAskedWithTheCapabilityAloneAndEndsItWithItsInput) {
    Installation in;
    // In a sticky folder anyone may write, root's entries stay root's.
    std::filesystem::permissions(in.dir.path() / "lib", std::filesystem::perms(01777));
    // pkexec leaves root's supplementary groups; the engine gets the user's.
    Launcher l(in.launcher, in.args(), kAskedByNobody, {"/usr/bin/setpriv", "--groups=0,4,27", "--"});
    ASSERT_EQ(l.next(), "ready");
    l.send("rm -rf /");
    EXPECT_EQ(l.answer(), "refused the tunnel launcher only starts and stops the chain engine it was started for");
    l.send("start /bin/sh");
    EXPECT_EQ(l.answer(), "refused the tunnel launcher only starts and stops the chain engine it was started for");
    l.send(std::string(300, 's'));
    EXPECT_EQ(l.answer(), "refused that request is too long to be one of this launcher's");
    const int first = l.start();
    EXPECT_EQ(l.relayed_holding("args"),
              "out args -f " + (in.folder / "config.yaml").string() + " -d " + in.folder.string());
    EXPECT_EQ(l.relayed_holding("as "), "out as 65534 groups 65534");
    // CAP_NET_ADMIN (bit 12) and nothing else, nor any way to gain more.
    EXPECT_EQ(l.relayed_holding("caps"),
              "out caps CapInh: 0000000000001000 CapPrm: 0000000000001000 CapEff: 0000000000001000 "
              "CapBnd: 0000000000001000 CapAmb: 0000000000001000 NoNewPrivs: 1 ");
    EXPECT_EQ(l.relayed_holding("home"),
              "out home /nonexistent path /usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin");
    EXPECT_EQ(l.relayed_holding("complaint"), "err complaint");

    // A second start ends the first engine.
    const int second = l.start();
    EXPECT_FALSE(alive(first));
    l.send("stop");
    EXPECT_EQ(l.answer(), "stopped");
    EXPECT_FALSE(alive(second));

    const int third = l.start();
    EXPECT_EQ(l.wait().code, 0);
    EXPECT_TRUE(eventually([&] { return !alive(third); }));
}

TEST(TunnelLauncher, ItsEngineEndsWhenTheLauncherIsKilled) {
    Installation in;
    Launcher l(in.launcher, in.args());
    ASSERT_EQ(l.next(), "ready");
    const int engine = l.start();
    // Its last words: from here on it only waits, writing nothing.
    ASSERT_EQ(l.relayed_holding("complaint"), "err complaint");
    ASSERT_EQ(::kill(l.pid(), SIGKILL), 0);
    l.wait();
    EXPECT_TRUE(eventually([&] { return !alive(engine); }));
}

std::vector<int> pids_in(const std::string& line) {
    std::vector<int> pids;
    std::istringstream words(line);
    std::string word;
    while (words >> word)
        if (!word.empty() && std::isdigit(static_cast<unsigned char>(word[0]))) pids.push_back(std::stoi(word));
    return pids;
}

// What the engine starts holds the capability too, however it detaches
// itself: a child in the background, one in a session of its own, and one
// whose parent ended at once. Before, they outlived the engine, and the
// launcher, with CAP_NET_ADMIN; now none outlives any end of the engine.
TEST(TunnelLauncher, NothingTheEngineStartedOutlivesItsEnd) {
    const std::string leaves_three =
        "sleep 600 & a=$!\n"
        "setsid sleep 600 & b=$!\n"
        "c=$(sh -c 'sleep 600 >/dev/null 2>&1 & echo $!')\n"
        "echo \"left $a $b $c\"\n";
    struct Case {
        const char* what;
        std::function<void(Launcher&)> end;
        // Ends by itself once let go: ended at once, what it left could be
        // gone before its capabilities are looked at.
        bool ends_itself = false;
    };
    const Case cases[] = {
        {"the launcher killed", [](Launcher& l) { ASSERT_EQ(::kill(l.pid(), SIGKILL), 0); }},
        {"the launcher's input closed", [](Launcher& l) { l.close_input(); }},
        {"a stop",
         [](Launcher& l) {
             l.send("stop");
             EXPECT_EQ(l.answer(), "stopped");
         }},
        // Told only once what it left is gone.
        {"the engine's own end", [](Launcher& l) { EXPECT_EQ(l.answer(), "exited exit code: 3"); }, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Installation in;
        const auto let_go = in.marks / "let-go";
        ASSERT_EQ(::mkfifo(let_go.c_str(), 0666), 0);
        write_engine(
            in.engine, in.ran,
            leaves_three + (c.ends_itself ? "read go < '" + let_go.string() + "'\nexit 3\n" : "exec sleep 600\n"));
        Launcher l(in.launcher, in.args());
        ASSERT_EQ(l.next(), "ready");
        const int engine = l.start();
        const auto left = pids_in(l.relayed_holding("left "));
        ASSERT_EQ(left.size(), 3u);
        for (int pid : left) {
            std::ifstream status("/proc/" + std::to_string(pid) + "/status");
            const std::string text((std::istreambuf_iterator<char>(status)), {});
            EXPECT_NE(text.find("CapEff:\t0000000000001000"), std::string::npos) << text;
        }
        if (c.ends_itself) std::ofstream(let_go) << "go\n";
        c.end(l);
        if (c.ends_itself) {
            for (int pid : left) EXPECT_FALSE(alive(pid)) << pid;
        }
        EXPECT_TRUE(eventually([&] { return !alive(engine); }));
        for (int pid : left) EXPECT_TRUE(eventually([&] { return !alive(pid); })) << pid;
        l.wait();
    }
}

// A line without end is relayed cut at the bound the program reads with,
// before the character that would not fit, and costs the launcher no more
// than that bound; the next line comes through whole. Before, the line was
// kept whole, rescanned at every read.
TEST(TunnelLauncher, AnEngineLineWithoutEndIsCutAtTheBound) {
    const std::size_t fits =
        tunnel_launcher::kLongestLine - std::string_view("out ").size() - tunnel_launcher::kLineCut.size();
    Installation in;
    write_engine(in.engine, in.ran,
                 "head -c " + std::to_string(fits - 1) +
                     " /dev/zero | tr '\\0' x\n"
                     "printf '\\303\\251'\n"
                     "head -c 8388608 /dev/zero | tr '\\0' x\n"
                     "echo; echo after\n"
                     "exec sleep 600\n");
    Launcher l(in.launcher, in.args());
    ASSERT_EQ(l.next(), "ready");
    l.start();
    EXPECT_EQ(l.relayed_holding("after"), "out after");
    const std::string cut = l.relayed_already(std::string(tunnel_launcher::kLineCut));
    EXPECT_EQ(cut, "out " + std::string(fits - 1, 'x') + std::string(tunnel_launcher::kLineCut));
    EXPECT_EQ(cut.size(), tunnel_launcher::kLongestLine - 1);
    std::ifstream status("/proc/" + std::to_string(l.pid()) + "/status");
    std::size_t peak_kb = 0;
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmHWM:", 0) == 0) peak_kb = std::stoul(line.substr(6));
    EXPECT_GT(peak_kb, 0u);
    EXPECT_LT(peak_kb, 12u * 1024) << "the launcher held more than its bound";
    std::printf("the launcher peaked at %zu KiB\n", peak_kb);
}

// The package's own layout, staged with DESTDIR as `make deb` stages it: the
// launcher takes the engine placed in its binaries folder.
TEST(TunnelLauncher, TakesTheEngineOfTheInstalledLayout) {
    TempDir stage;
    std::filesystem::permissions(stage.path(), std::filesystem::perms(0755));
    platform::ProcessSpec install{"/usr/bin/cmake",
                                  {"--install", CORBELLANE_TEST_BIN_DIR, "--prefix", "/usr"},
                                  {{"DESTDIR", stage.path().string()}},
                                  {},
                                  {},
                                  false};
    auto installing = platform::spawn(install);
    ASSERT_TRUE(installing.ok()) << installing.error();
    ASSERT_TRUE((*installing)->wait().success());
    const auto usr = stage.path() / "usr";
    const auto launcher = usr / "libexec" / "corbellane" / "corbellane-tunnel-launcher";
    ASSERT_TRUE(std::filesystem::exists(launcher));
    std::ifstream policy(usr / "share" / "polkit-1" / "actions" / "com.ostrelmark.corbellane.policy");
    const std::string text((std::istreambuf_iterator<char>(policy)), {});
    EXPECT_NE(text.find(">/usr/libexec/corbellane/corbellane-tunnel-launcher<"), std::string::npos) << text;

    const auto engine = usr / "lib" / "corbellane" / "binaries" / "mihomo";
    const auto marks = stage.path() / "marks";
    std::filesystem::create_directories(marks);
    std::filesystem::permissions(marks, std::filesystem::perms(0777));
    write_engine(engine, marks / "ran");
    const auto folder = stage.path() / "chain";
    std::filesystem::create_directories(folder);
    Launcher l(launcher, {engine.string(), folder.string()});
    ASSERT_EQ(l.next(), "ready");
    l.start();
    EXPECT_EQ(l.relayed_holding("as "), "out as 65534 groups 65534");
    EXPECT_TRUE(std::filesystem::exists(marks / "ran"));
}

} // namespace
