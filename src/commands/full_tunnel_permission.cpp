/*
 * Tests whether the full tunnel is permitted and, when it is not, asks for the permission. A
 * request repeats the test under a lock, finds the engine and the launcher, makes sure the chain
 * folder exists, and hands these paths to the chain state, which does the asking. The supervisor
 * reaches the same test through a small adapter.
 */
#include "commands/full_tunnel_permission.hpp"

#include <mutex>

#include "chain/chain.hpp"
#include "platform/elevation.hpp"
#include "tunnel_launcher/protocol.hpp"

namespace commands {
namespace {

// Guards chosen_programs alone. It is separate from asking_mutex, which is held for a whole
// request, so setting the programs never waits for an open prompt.
std::mutex programs_mutex;
PermissionPrograms chosen_programs;
// One prompt at a time: a second request waits, then finds the permission.
std::mutex asking_mutex;

// Returns a copy, so the caller works on without the lock and a later change cannot reach a
// request under way.
PermissionPrograms programs() {
    std::lock_guard lock(programs_mutex);
    return chosen_programs;
}

std::string could_not(const std::string& why) { return platform::could_not_get_permission(why); }

platform::Result<std::filesystem::path> locate_launcher(const PermissionPrograms& p) {
    // A launcher that was named is taken as it is, without looking whether the file exists.
    if (p.launcher) return *p.launcher;
    std::error_code ec;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return platform::fail(could_not("cannot find this application on disk: " + ec.message()));
    const auto folder = self.parent_path();
    // For a program at /usr/lib/corbellane/app the first place tried is under
    // /usr/libexec/corbellane, then /usr/lib/libexec/corbellane, then
    // /usr/lib/corbellane/libexec/corbellane. The first regular file wins, and a path that cannot
    // be examined counts as absent.
    const auto name = std::filesystem::path("libexec") / "corbellane" / std::string(tunnel_launcher::kProgramName);
    // Installed, the program lives in PREFIX/lib/corbellane and the launcher in
    // PREFIX/libexec/corbellane; in a build tree it is beside the program.
    for (const auto& candidate :
         {folder.parent_path().parent_path() / name, folder.parent_path() / name, folder / name})
        if (std::filesystem::is_regular_file(candidate, ec)) return candidate;
    return platform::fail(could_not("the tunnel launcher is missing from this installation"));
}

std::filesystem::path chain_folder(const app::Paths& paths) { return paths.app_dir / "chain"; }

class PermissionCheck final : public core_supervisor::ElevationCheck {
public:
    PermissionCheck(app::AppHandle& app, AppStates& states) : app_(app), states_(states) {}
    // Tested afresh on each call, so a permission given later in the run is noticed.
    bool elevated() override { return full_tunnel_is_permitted(app_, states_); }

private:
    app::AppHandle& app_;
    AppStates& states_;
};

} // namespace

void set_permission_programs(PermissionPrograms p) {
    std::lock_guard lock(programs_mutex);
    chosen_programs = std::move(p);
}

bool full_tunnel_is_permitted(app::AppHandle& app, AppStates& states) {
    if (platform::running_elevated()) return true;
    if (const auto engine = chain::locate_engine(app.paths()); engine && platform::file_grants_net_admin(*engine))
        return true;
    // A permission given in this run counts for the installed engine only, while the capability
    // test above looks at whichever engine locate_engine finds.
    const auto installed = chain::locate_installed_engine(app.paths());
    return installed && states.chain->full_tunnel_allowed(*installed, chain_folder(app.paths()));
}

platform::Result<void> ask_for_full_tunnel_permission(app::AppHandle& app, AppStates& states) {
    std::lock_guard asking(asking_mutex);
    if (full_tunnel_is_permitted(app, states)) return {};
    const PermissionPrograms p = programs();
    // The launcher runs only the engine installed with it.
    auto engine = chain::locate_installed_engine(app.paths());
    if (!engine) return platform::fail(could_not(engine.error()));
    auto launcher = locate_launcher(p);
    // Passed on unwrapped, because locate_launcher has already put its reasons through could_not.
    if (!launcher) return std::move(launcher).take_error();
    // The launcher checks the folder exists; the engine's first start fills it.
    const auto folder = chain_folder(app.paths());
    std::error_code ec;
    // A folder that already exists is no error here, so asking again works.
    std::filesystem::create_directories(folder, ec);
    if (ec) return platform::fail(could_not("cannot create " + folder.string() + ": " + ec.message()));
    chain::TunnelPermission asked;
    asked.pkexec = p.pkexec;
    asked.launcher = *launcher;
    // Absolute, because pkexec may start the launcher in another working directory.
    asked.engine = std::filesystem::absolute(*engine);
    asked.folder = std::filesystem::absolute(folder);
    return states.chain->allow_full_tunnel(asked);
}

std::shared_ptr<core_supervisor::ElevationCheck> full_tunnel_permission_check(app::AppHandle& app, AppStates& states) {
    return std::make_shared<PermissionCheck>(app, states);
}

} // namespace commands
