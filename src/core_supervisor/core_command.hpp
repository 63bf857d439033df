#pragma once
// How a connection run of the Velcor core is configured: its flags, its
// VELCOR_ environment, the key of the network the computer is on, and the
// time a core is given to connect.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle/app_handle.hpp"
#include "platform/network_adapters.hpp"
#include "platform/process.hpp"
#include "platform/result.hpp"
#include "profile/profile.hpp"

namespace core_supervisor {

// The prepared, unstarted connection run: the flags built from the profile,
// the identity file, the generated routes file when bypassIranSites is on
// (written here), the application directory as working directory, piped
// output and the environment of core_env_vars. Errors: "cannot resolve app
// config directory: {}", "cannot create identity directory: {}", or the
// routes file's own text.
platform::Result<platform::ProcessSpec> build_core_command(
    app::AppHandle& app, const CoreProfile& profile, const std::filesystem::path& core_path,
    const platform::NetworkAdapters& adapters = platform::system_network_adapters());

// Sets the access credentials, the upstream proxy, the two switches and the
// network key; removes the TLS and ECH variables. A credential that is not
// set is left as the program's own environment has it.
void core_env_vars(platform::ProcessSpec& child, const CoreProfile& profile,
                   const platform::NetworkAdapters& adapters = platform::system_network_adapters());

// Twelve lower-case hex digits naming the network (from the gateways, DNS
// servers and search suffix of the preferred adapter), or nothing when the
// adapters cannot be read or none is up with a gateway. Never cached.
std::optional<std::string> network_key(const platform::NetworkAdapters& adapters = platform::system_network_adapters());

// What a side run of the core (an endpoint scan) needs: the located core, the
// application directory and the identity file in its (created) identity folder.
struct IdentityConfig {
    std::filesystem::path core;
    std::filesystem::path app_dir;
    std::filesystem::path identity_file;
};
platform::Result<IdentityConfig> identity_config_path(const app::AppHandle& app, const CoreProfile& profile);

// Whole seconds a core may take to connect: a base by scanMode, plus
// startupSecs, plus 20.
std::uint64_t connect_deadline_secs(const CoreProfile& profile);

} // namespace core_supervisor
