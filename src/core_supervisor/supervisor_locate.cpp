// The core a connection run starts: found, and checked to be a Velcor core.
#include "core_supervisor/core_locator.hpp"
#include "core_supervisor/supervisor_internal.hpp"

namespace core_supervisor {

platform::Result<CheckedCore> locate_checked_core(app::AppHandle& app, const CoreProfile& profile) {
    auto path = locate_core(app, profile.corePath);
    if (!path) return std::move(path).take_error();
    auto version = check_core_version(app, *path);
    if (!version) return std::move(version).take_error();
    return CheckedCore{std::move(*path), std::move(*version)};
}

} // namespace core_supervisor
