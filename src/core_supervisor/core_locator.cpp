/*
 * Turns a set of possible places into one usable core executable, then runs it briefly to learn
 * its version. Candidates are gathered in priority order, and the first that is a regular file
 * with an accepted name, once links are resolved, is taken. The version check starts that file
 * through the shared process recipe, reads its output and exit status under separate deadlines,
 * and judges the text last. The probe chains both steps and turns every failure into a message
 * instead of an error.
 */
#include "core_supervisor/core_locator.hpp"

#include <cstdlib>
#include <system_error>

#include "core_supervisor/core_locator_internal.hpp"
#include "platform/known_folders.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace core_supervisor {

namespace fs = std::filesystem;

namespace {

using platform::ascii_lower;

// Expects a path with links already resolved, so the target's name counts: a link called "velcor"
// to a file "other" is refused. Case is ignored and the last extension dropped, so "Velcor.exe"
// and "velcor-2.3.0" (stem "velcor-2.3") pass, while "velcord" does not.
bool is_core_stem(const fs::path& canonical) {
    const std::string stem = canonical.stem().string();
    if (!platform::is_valid_utf8(stem)) return false;
    const std::string lower = ascii_lower(stem);
    return lower == "velcor" || lower.rfind("velcor-", 0) == 0;
}

} // namespace

// ---------------------------------------------------------------- locating

std::vector<fs::path> core_candidates(const CorePlaces& places, const std::optional<std::string>& core_path) {
    const std::string name = platform::executable_name("velcor");
    std::vector<fs::path> out;
    if (core_path) {
        std::string_view trimmed = platform::trim_white_space(*core_path);
        if (!trimmed.empty()) out.emplace_back(std::string(trimmed));
    }
    // A blank or non-UTF-8 value adds no candidate; any other is used exactly as set, without
    // trimming.
    if (places.env_core_path && platform::is_valid_utf8(*places.env_core_path) &&
        !platform::trim_white_space(*places.env_core_path).empty())
        out.emplace_back(*places.env_core_path);
    // An empty directory joined with the name would give a bare relative path, which resolves
    // against the working directory, so empty places are skipped here and below.
    if (!places.resource_dir.empty()) {
        out.push_back(places.resource_dir / name);
        out.push_back(places.resource_dir / "binaries" / name);
    }
    if (!places.executable_dir.empty()) out.push_back(places.executable_dir / name);
    if (!places.working_dir.empty()) {
        out.push_back(places.working_dir / name);
        out.push_back(places.working_dir / ".." / "Velcor" / "velcor" / "target" / "debug" / name);
    }
    return out;
}

platform::Result<fs::path> locate_core_in(const CorePlaces& places, const std::optional<std::string>& core_path) {
    // A candidate that fails any test is passed over without an error, so a wrong profile path
    // falls through to the later places.
    for (const fs::path& candidate : core_candidates(places, core_path)) {
        std::error_code ec;
        if (!fs::is_regular_file(candidate, ec)) continue;
        fs::path canonical = fs::canonical(candidate, ec);
        if (ec) continue;
        if (is_core_stem(canonical)) return canonical;
    }
    return platform::fail(std::string(kCoreNotFound));
}

platform::Result<fs::path> locate_core(const app::AppHandle& app, const std::optional<std::string>& core_path) {
    CorePlaces places;
    if (const char* env = std::getenv(std::string(kCorePathVariable).c_str())) places.env_core_path = env;
    places.resource_dir = app.paths().resource_dir;
    places.executable_dir = platform::resource_dir();
    std::error_code ec;
    // On failure this yields an empty path, which the candidate list then leaves out.
    places.working_dir = fs::current_path(ec);
    return locate_core_in(places, core_path);
}

platform::ProcessSpec core_process(const fs::path& core, std::vector<std::string> args) {
    platform::ProcessSpec launch;
    launch.program = core;
    launch.args = std::move(args);
    launch.remove_env.emplace_back(kCoreLogFilterVariable);
    launch.pipe_output = true;
    return launch;
}

// ---------------------------------------------------------------- version check

platform::Result<std::string> check_core_version(const app::AppHandle& app, const fs::path& core) {
    static constexpr std::string_view kTimedOut = "Velcor version check timed out";
    auto started = platform::spawn(core_process(core, {"--version"}));
    if (!started) return platform::fail("cannot run Velcor core: " + started.error());
    platform::Child& child = **started;
    platform::ChildOutput output(child, kCoreOutputLimit);
    using Clock = platform::ChildOutput::Clock;
    // False here means the output was not finished by the deadline; the child is ended before the
    // error is returned.
    if (!output.read_output(Clock::now() + app.timings().core_version_deadline)) {
        child.terminate();
        return platform::fail(std::string(kTimedOut));
    }
    // A core that closed its output but goes on running gets the same answer
    // as one that never closed it, after a bounded wait of its own.
    auto status = output.wait_exit(child, Clock::now() + app.timings().core_exit_after_output);
    if (!status) {
        child.terminate();
        return platform::fail(std::string(kTimedOut));
    }
    // The exit status is judged before the text, so a failed run is reported as such even if it
    // printed a version line.
    if (!status->success()) return platform::fail("Velcor version check failed with " + status->text());
    return read_version_reply(output.out());
}

platform::Result<std::string> read_version_reply(std::string_view output) {
    const std::string text = std::string(platform::trim_white_space(platform::lossy_utf8(output)));
    const std::string lower = ascii_lower(text);
    // Seven characters cover "velcor" and its space. The text is already trimmed, so a bare
    // "velcor" fails, as does "velcord 1.0", while "Velcor 2.3.1" passes and is returned with its
    // capital kept.
    if (lower.size() < 7 || lower.compare(0, 7, "velcor ") != 0)
        return platform::fail("the selected executable is not an Velcor core");
    return text;
}

// ---------------------------------------------------------------- the probe

CoreInfo describe_core(const app::AppHandle& app, const std::optional<CoreProfile>& profile) {
    CoreInfo info;
    // A profile whose carriers leave out the core is reported as available without locating or
    // running anything, so a missing core doesn't count against it.
    if (profile && !profile->carriers.contains(CarrierKind::velcor)) {
        info.available = true;
        info.message = profile->carriers.label() + " does not use the Velcor engine";
        return info;
    }
    auto core = locate_core(app, profile ? profile->corePath : std::nullopt);
    if (!core) {
        info.message = core.error();
        return info;
    }
    // Filled in before the version check, so a core that fails it is still shown with its path.
    info.path = platform::lossy_utf8(core->string());
    auto version = check_core_version(app, *core);
    if (!version) {
        info.message = version.error();
        return info;
    }
    info.available = true;
    info.version = *version;
    info.message = *version + " is ready";
    return info;
}

} // namespace core_supervisor
