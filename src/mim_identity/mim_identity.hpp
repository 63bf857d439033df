#pragma once
// The second device MASQUE in MASQUE needs: a run of the core with protocol
// "mim" registers it and writes its identity file beside the first one.
#include <filesystem>

#include "app_handle/app_handle.hpp"
#include "core_supervisor/follow_ups.hpp"
#include "profile/profile.hpp"

namespace mim_identity {

std::filesystem::path secondary_identity_file(const app::Paths& paths);

class SecondaryIdentity final : public core_supervisor::SecondaryIdentityService {
public:
    bool missing(const app::Paths& paths) override;
    // Starts the core on a free loopback port and waits, at most the
    // registration deadline, for the file to appear or the core to end.
    void run(app::AppHandle& app, CoreProfile profile, const Wait& wait, const platform::LogLine& log) override;
};

} // namespace mim_identity
