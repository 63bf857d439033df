#pragma once
// The serving side of the LAN share.
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle/timings.hpp"
#include "http_bridge/proxy_listener.hpp"
#include "lan_share/sign_in_guard.hpp"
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

struct LanClientRules {
    std::optional<LanCredentials> credentials;
    app::Timings timings;
    std::shared_ptr<SignInGuard> guard;
    // Carries the admitted tunnels, SOCKS5 and CONNECT alike.
    std::shared_ptr<http_bridge::TunnelRelay> relay;
    // Opens every client's upstream connection.
    std::shared_ptr<socks5::Socks5Dialer> dialer;
};

// One client of the share, through the SOCKS5 listener at `upstream`.
void handle_lan_connection(platform::TcpStream client, http_bridge::AdmissionTicket ticket,
                           const platform::SocketAddress& upstream, const LanClientRules& rules);

} // namespace lan_share
