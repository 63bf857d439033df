#pragma once
// The chain engine's working folder: config.yaml, written anew for every
// start, and the provider files beside it. Also the small pieces a start and
// the control requests share: the control secret and free local ports.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core_supervisor/follow_ups.hpp"
#include "platform/result.hpp"
#include "platform/socket.hpp"
#include "profile/profile.hpp"

namespace chain {

using ChainHop = core_supervisor::CarrierHop;

// The plain-HTTP address the engine measures nodes against (an empty 204).
inline constexpr std::string_view kHealthCheckUrl = "http://cp.cloudflare.com/generate_204";
// The group the full tunnel's last rule leads to: what carries, or REJECT
// while the tunnel behind the engine is down.
inline constexpr std::string_view kCarryGroup = "carry";

struct ChainConfigInput {
    std::optional<std::vector<ChainHop>> hops; // in chain order; never empty when present
    std::string secret;
    std::vector<ChainSource> sources; // the usable ones, in order
    std::string manual;               // as stored
    std::vector<std::string> dns;
    std::uint16_t mixed_port = 0;
    std::uint16_t controller_port = 0;
    bool bypass_iran = false;
    bool chain_enabled = false;
    bool full_tunnel = false;
};

// The programs whose own traffic leaves outside the full tunnel for a hop: the
// ones it names, else those this build runs for its kind.
std::vector<std::string> hop_programs(const ChainHop& hop);

// The whole text of config.yaml. Never fails: what cannot be mapped is left out.
std::string write_chain_config(const ChainConfigInput& input);
// The member of the carry group that carries traffic (the other is REJECT);
// none when the file has no carry group (no full tunnel, or no hop).
std::optional<std::string> carry_target(const ChainConfigInput& input);

// The file stem of a subscription's cached file: 16 hex digits of its url.
std::string provider_file_stem(std::string_view url);
// 16 random bytes as 32 lower-case hex digits.
std::string random_secret();
// The sources that are enabled and whose url is not blank, in order.
std::vector<ChainSource> usable_sources(const std::vector<ChainSource>& sources);
// Deletes "{stem}.yaml" files in `providers` whose stem no usable source has;
// every other file stays. Never fails.
void remove_stale_provider_files(const std::filesystem::path& providers, const std::vector<ChainSource>& usable);

// The folder made ready for one start: the stale files gone, the ports and
// the secret chosen, the pasted configs, the Iran lists and config.yaml
// written. Fails with the first step's text.
struct PreparedFolder {
    std::filesystem::path folder; // the engine's home
    std::filesystem::path config; // config.yaml in it
    std::uint16_t mixed_port = 0;
    std::uint16_t controller_port = 0;
    std::string secret;
    std::optional<std::string> carry_target; // as carry_target() names it
};
// Why an engine that must keep `address` (the one this connection offers)
// cannot: another program holds it, as `why` says.
std::string required_port_held(const platform::SocketAddress& address, const std::string& why);

platform::Result<PreparedFolder> prepare_chain_folder(const std::filesystem::path& app_dir,
                                                      const core_supervisor::ChainStart& launch,
                                                      const std::vector<ChainSource>& usable);

} // namespace chain
