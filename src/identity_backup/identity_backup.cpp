/*
 * Backs up and restores the identity by running the core once per operation as a child process and
 * reading its one-line JSON answer. Export and import both go through the same runner, which
 * bounds the run by a deadline and turns a refusal into an error text. Export runs the core first
 * and then asks where to save; import asks for the file first, requires a disconnected supervisor,
 * and only then runs the core. Cancelling a dialog is an outcome of its own, not an error.
 */
#include "identity_backup/identity_backup.hpp"

#include <sstream>

#include "core_supervisor/core_locator.hpp"
#include "core_supervisor/core_output.hpp"
#include "platform/atomic_file.hpp"
#include "platform/stored_file.hpp"
#include "platform/utf8.hpp"

namespace identity_backup {

namespace fs = std::filesystem;
using core_supervisor::core_process;
using core_supervisor::locate_core;

namespace {

// The identity runs answer in one line; their log lines come before it.
constexpr std::size_t kIdentityOutputLimit = 1 << 20;

app::FileDialog identity_dialog(bool save) {
    app::FileDialog d;
    d.filter_name = "Corbellane identity";
    d.filter_pattern = "*.toml";
    if (save) d.proposed_name = "corbellane-identity.toml";
    return d;
}

// The dialog's choice as a path the program can write or read: none when
// nothing was chosen.
platform::Result<std::optional<fs::path>> dialog_path(const std::optional<fs::path>& choice) {
    // Two levels of result: an error means an unusable path, while a success holding an empty
    // optional means the user cancelled. Callers must test both, in that order.
    if (!choice) return std::optional<fs::path>();
    if (choice->empty() || !choice->is_absolute()) return platform::fail("that location cannot be written to");
    return std::optional<fs::path>(*choice);
}

// Without a newline `find` gives npos, and `substr` then takes the whole text. "bad
// file\r\ndetails" gives "bad file".
std::string first_line(std::string_view text) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return std::string(platform::trim_white_space(line));
}

} // namespace

// A returned value is always a JSON object whose `ok` is true, so callers may look up keys in it
// without checking its type again.
platform::Result<app::Json> run_identity_command(const app::AppHandle& app, const CoreProfile& profile,
                                                 std::vector<std::string> args) {
    const fs::path app_dir = app.paths().app_dir;
    // With an empty folder the config path below would become relative and depend on the current
    // directory.
    if (app_dir.empty()) return platform::fail("cannot resolve app config directory: no folder for the application");
    const fs::path config = app_dir / "identity" / "velcor.toml";
    auto core = locate_core(app, profile.corePath);
    if (!core) return std::move(core).take_error();
    // Appended after the caller's arguments, so an option that takes a value, such as the import
    // path, keeps it directly behind it.
    args.push_back("--config");
    args.push_back(config.string());
    platform::ProcessSpec launch = core_process(*core, std::move(args));
    // A new machine has neither folder yet: the core keeps the identity in
    // the one and runs in the other.
    if (auto made = platform::make_private_folder(config.parent_path()); !made)
        return platform::fail("cannot create the identity folder " + config.parent_path().string() + ": " +
                              made.error());
    launch.working_dir = app_dir;
    auto started = platform::spawn(launch);
    if (!started) return platform::fail("could not start the engine: " + started.error());
    // Refers to the process that `started` owns, so `started` has to outlive both `child` and
    // `output`.
    platform::Child& child = **started;
    platform::ChildOutput output(child, kIdentityOutputLimit);
    // One deadline covers both the reading and the wait for exit; the second wait gets only the
    // time the first left over.
    const auto until = platform::ChildOutput::Clock::now() + app.timings().identity_run_deadline;
    if (!output.read_output(until)) {
        child.terminate();
        return platform::fail("the engine did not answer within " +
                              std::to_string(app::Timings{}.identity_run_deadline.count() / 1000) +
                              " seconds and was stopped");
    }
    // The answer is in; the exit code is not looked at, and a core that stays
    // on after answering is ended.
    if (!output.wait_exit(child, until)) child.terminate();

    std::istringstream lines(platform::lossy_utf8(output.out()));
    std::optional<std::string> answer;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        std::string_view t = platform::trim_white_space(line);
        // The first line that opens with a brace after trimming is taken as the answer, and later
        // ones are ignored. A log line starting with a brace would therefore be mistaken for it.
        if (!t.empty() && t.front() == '{') {
            answer = line;
            break;
        }
    }
    if (!answer) return platform::fail("the engine did not answer");
    // With exceptions turned off, malformed text yields a discarded value, which the next line
    // tests.
    app::Json j = app::Json::parse(*answer, nullptr, false);
    if (j.is_discarded()) return platform::fail("the engine's answer was not readable");
    // Only the boolean true counts: a missing `ok`, the number 1 or the string "true" is handled
    // as a refusal.
    if (j.is_object() && j.contains("ok") && j["ok"] == true) return j;
    std::string error = "the engine refused";
    if (j.is_object() && j.contains("error") && j["error"].is_string()) error = j["error"].get<std::string>();
    // `rfind` from position 0 matches only at the start; the prefix is 7 characters, so "other:
    // disk full" becomes "disk full".
    if (error.rfind("other: ", 0) == 0) error.erase(0, 7);
    return platform::fail(first_line(error));
}

platform::Result<IdentityFileOutcome> export_identity_to_file(app::AppHandle& app, const CoreProfile& profile) {
    // Run before the dialog opens, so a refusal is reported without first asking the user for a
    // location.
    auto answer = run_identity_command(app, profile, {"--export-identity"});
    if (!answer) return std::move(answer).take_error();
    const app::Json& j = *answer;
    if (!j.contains("payload") || !j["payload"].is_string())
        return platform::fail("the engine's answer held no identity");
    auto chosen = dialog_path(app.ask_save_path(identity_dialog(true)));
    if (!chosen) return std::move(chosen).take_error();
    // The inner optional is empty on cancel; the payload is dropped and nothing is written.
    if (!*chosen) return IdentityFileOutcome::cancelled;
    // The backup is a secret: only the user may read it, and a failed write
    // leaves an earlier backup of that name whole.
    auto written = platform::write_file_atomically(**chosen, j["payload"].get<std::string>(),
                                                   fs::perms::owner_read | fs::perms::owner_write);
    if (!written) return platform::fail("cannot write the backup: " + written.error());
    return IdentityFileOutcome::saved;
}

platform::Result<IdentityFileOutcome> import_identity_from_file(app::AppHandle& app, CoreSupervisor& supervisor,
                                                                const CoreProfile& profile) {
    auto chosen = dialog_path(app.ask_open_path(identity_dialog(false)));
    if (!chosen) return std::move(chosen).take_error();
    if (!*chosen) return IdentityFileOutcome::cancelled;
    // Checked after the dialog closes, since the connection state may change while it is open, and
    // before the core is run with the import.
    if (auto idle = supervisor.require_disconnected(kDisconnectBeforeImport); !idle)
        return std::move(idle).take_error();
    auto answer = run_identity_command(app, profile, {"--import-identity", platform::lossy_utf8((*chosen)->string())});
    if (!answer) return std::move(answer).take_error();
    supervisor.push_log("supervisor", "info", "restored the identity from a backup");
    return IdentityFileOutcome::restored;
}

} // namespace identity_backup
