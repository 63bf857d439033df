#pragma once
// The serving side of the LAN share.
#include <optional>
#include <string>
#include <string_view>

#include "app_handle/timings.hpp"
#include "platform/result.hpp"
#include "platform/socket.hpp"
#include "profile/profile.hpp"

namespace lan_share {

struct LanCredentials {
    std::string username;
    std::string password;
};

// Both texts trimmed: both set asks for a sign-in, both empty shares without
// one; only one of them set is refused.
platform::Result<std::optional<LanCredentials>> lan_credentials(const LanSettings& settings);

// Equal texts, in a time that does not depend on where they differ.
bool same_secret(std::string_view a, std::string_view b);

// One client of the share, through the SOCKS5 listener at `upstream`.
void handle_lan_connection(platform::TcpStream client, const platform::SocketAddress& upstream,
                           const std::optional<LanCredentials>& credentials, const app::Timings& timings);

}  // namespace lan_share
