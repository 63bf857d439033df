#pragma once
// Saving the core's device identity to a file the user picks and putting it
// back, through the core itself: the program never reads or writes the
// identity file, it runs the core with an export or import flag.
#include <string>
#include <vector>

#include "app_handle/app_handle.hpp"
#include "core_supervisor/core_supervisor.hpp"
#include "platform/result.hpp"
#include "profile/profile.hpp"
#include "profile/records.hpp"

namespace identity_backup {

// Runs the core once with `args`, then "--config" and the identity file, and
// answers its JSON answer when it says ok, or one error text. A core that has
// not answered within the identity-run deadline is ended.
platform::Result<app::Json> run_identity_command(const app::AppHandle& app, const CoreProfile& profile,
                                                 std::vector<std::string> args);

// The body of backup_identity: the core's export, saved (readable by the user
// only) where the save dialog says. "saved" or "cancelled".
platform::Result<IdentityFileOutcome> export_identity_to_file(app::AppHandle& app, const CoreProfile& profile);

// The body of restore_identity: the file the open dialog names, imported by
// the core while nothing is connected. "restored" or "cancelled".
platform::Result<IdentityFileOutcome> import_identity_from_file(app::AppHandle& app, CoreSupervisor& supervisor,
                                                                const CoreProfile& profile);

inline constexpr const char* kDisconnectBeforeImport = "Disconnect before importing an identity";

} // namespace identity_backup
