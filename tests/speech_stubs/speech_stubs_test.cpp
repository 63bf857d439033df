/*
 * Checks how build ids are read from ELF files and how the launcher uses one to decide whether the
 * program runs with the speech stubs. Ids are compared with what readelf prints. The launcher runs
 * as a real process in a temporary folder, beside a shell script that writes its environment and
 * arguments to a file; a test writes the engine record, launches, and compares that file's text.
 * The last test looks at the stubs in the build folder itself.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "speech_stubs/build_id.hpp"
#include "speech_stubs/launch.hpp"
#include "support/fake_app.hpp"

namespace {

namespace fs = std::filesystem;

// The build passes this in as a macro; the folder must hold the launcher and the speech-stubs
// folder.
const fs::path kBuild = CORBELLANE_TEST_BIN_DIR;

// Drops the exit status and returns an empty string when the pipe cannot be opened, so callers
// have to judge by the text.
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[256];
        while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
        ::pclose(pipe);
    }
    return out;
}

// What binutils reads as the file's build id.
std::string readelf_build_id(const fs::path& file) {
    // The single quotes let the path hold spaces, but not a single quote.
    std::string id = output_of("readelf -n '" + file.string() + "' | sed -n 's/.*Build ID: *//p' | head -1");
    while (!id.empty() && (id.back() == '\n' || id.back() == ' ')) id.pop_back();
    return id;
}

TEST(BuildId, ReadsWhatBinutilsReadsAndNothingFromAFileThatIsNotElf) {
    for (const fs::path& file : {kBuild / "speech-stubs" / "libflite.so.1", fs::path("/bin/sh")}) {
        SCOPED_TRACE(file.string());
        const std::string expected = readelf_build_id(fs::canonical(file));
        // Two hex digits for each of 20 bytes. Without this check, a readelf that printed nothing
        // would agree with a reader that found nothing.
        ASSERT_EQ(expected.size(), 40u);
        EXPECT_EQ(speech_stubs::file_build_id(file), expected);
    }

    testing_support::TempDir dir;
    std::string whole;
    {
        std::ifstream in("/bin/sh", std::ios::binary);
        whole.assign(std::istreambuf_iterator<char>(in), {});
    }
    struct Case {
        const char* what;
        // nullopt leaves the file out; an empty string makes a file of zero bytes.
        std::optional<std::string> bytes;
    };
    // The cuts follow the 64-bit ELF layout: a 64-byte header, then program headers of 56 bytes
    // each, so 64 + 56 * 2 = 176 bytes keeps just the first two.
    const Case cases[] = {
        {"no file", std::nullopt},
        {"an empty file", std::string()},
        {"text", std::string("#!/bin/sh\necho hello\n")},
        {"only the ELF header", whole.substr(0, 64)},
        {"cut in the program headers", whole.substr(0, 64 + 56 * 2)},
        {"a wrong magic", "XELF" + whole.substr(4)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto file = dir.path() / "file";
        // Clears the previous case's file, so a nullopt case has none wherever it stands in the
        // list.
        fs::remove(file);
        if (c.bytes) std::ofstream(file, std::ios::binary) << *c.bytes;
        EXPECT_EQ(speech_stubs::file_build_id(file), "");
    }
}

// A copy of the launcher beside a window program that writes down what it was
// started with.
class Launcher : public testing::Test {
protected:
    void SetUp() override {
        fs::copy_file(kBuild / "corbellane", dir.path() / "corbellane");
        const auto window = dir.path() / "corbellane-window";
        // `${NAME-unset}` prints "unset" only for a variable that is not set, so an empty one can
        // be told apart. One line per argument shows that 'two words' arrives whole. The stream is
        // a temporary, so the script is closed before it is run.
        std::ofstream(window)
            << "#!/bin/sh\n"
               "{ echo \"LD=${LD_LIBRARY_PATH-unset}\"; echo \"MARK=${CORBELLANE_SPEECH_STUBS-unset}\";"
               " for a in \"$@\"; do echo \"ARG=$a\"; done; } > '"
            << (dir.path() / "started").string() << "'\n";
        ::chmod(window.c_str(), 0755);
        fs::create_directories(stubs());
    }
    fs::path stubs() const { return dir.path() / "speech-stubs"; }
    // Line one is the id and line two the engine's path. Each call replaces the earlier record.
    void record(const std::string& id, const fs::path& engine) {
        std::ofstream(stubs() / "engine-build-id") << id << "\n" << engine.string() << "\n";
    }
    // Runs the launcher with `env` in front; the window program's record.
    std::string launch(const std::string& env, int* status = nullptr) {
        // Both variables are removed first, so the tester's own environment cannot leak in; `env`
        // comes after that and may set them again.
        const int s = std::system(("env -u LD_LIBRARY_PATH -u CORBELLANE_SPEECH_STUBS " + env + " '" +
                                   (dir.path() / "corbellane").string() + "' --automation 'two words' 2>'" +
                                   (dir.path() / "err").string() + "'")
                                      .c_str());
        // std::system returns a wait status; -1 here means the shell did not exit normally.
        if (status) *status = WIFEXITED(s) ? WEXITSTATUS(s) : -1;
        std::stringstream out;
        out << std::ifstream(dir.path() / "started").rdbuf();
        // Otherwise a later launch that starts nothing would return this run's record.
        fs::remove(dir.path() / "started");
        return out.str();
    }
    testing_support::TempDir dir;
};

TEST_F(Launcher, PointsTheProgramAtTheStubsOnlyWhenTheyFitTheEngineOnDisk) {
    const fs::path engine = "/bin/sh"; // any ELF file with a build id stands for the engine
    const std::string id = speech_stubs::file_build_id(engine);
    ASSERT_FALSE(id.empty());
    const std::string args = "ARG=--automation\nARG=two words\n";
    const std::string plain = "LD=unset\nMARK=unset\n" + args;

    record(id, engine);
    EXPECT_EQ(launch(""), "LD=" + stubs().string() + "\nMARK=1\n" + args);
    // A library path that is already set passes through unchanged, and the stubs are not used even
    // though the record matches.
    EXPECT_EQ(launch("LD_LIBRARY_PATH=/opt/theirs"), "LD=/opt/theirs\nMARK=unset\n" + args);

    record(std::string(40, '0'), engine); // the engine was updated since the build
    EXPECT_EQ(launch(""), plain);
    // The id is right, but the recorded engine file does not exist.
    record(id, dir.path() / "gone.so");
    EXPECT_EQ(launch(""), plain);
    fs::remove(stubs() / "engine-build-id");
    EXPECT_EQ(launch(""), plain);
}

TEST_F(Launcher, AMissingWindowProgramIsSaidAndFails) {
    fs::remove(dir.path() / "corbellane-window");
    int status = 0;
    launch("", &status);
    // The status shells also use for a command they cannot find.
    EXPECT_EQ(status, 127);
    std::stringstream err;
    err << std::ifstream(dir.path() / "err").rdbuf();
    EXPECT_NE(err.str().find("corbellane: cannot start " + (dir.path() / "corbellane-window").string()),
              std::string::npos)
        << err.str();
}

// The build checked its stubs against the web engine library on this machine
// and found that they stand in for all it takes from the speech libraries.
TEST(SpeechStubs, TheBuildMadeThemForTheWebEngineOnThisMachine) {
    const auto folder = kBuild / "speech-stubs";
    EXPECT_TRUE(speech_stubs::stubs_fit(folder))
        << "the build's speech stubs do not fit the web engine: see what scripts/speech-stubs-fit said";
    std::ifstream record(folder / "engine-build-id");
    std::string id, engine;
    std::getline(record, id);
    std::getline(record, engine);
    // rfind from position 0 matches only at the start of the name, so a version suffix such as
    // ".0" is accepted.
    EXPECT_EQ(fs::path(engine).filename().string().rfind("libwebkit2gtk-4.1.so", 0), 0u) << engine;
}

} // namespace
