#pragma once
// The LAN share: one port on all interfaces that speaks SOCKS5 and HTTP proxy
// (the first byte of a connection decides which), carrying other devices'
// traffic to the current upstream SOCKS5 listener, behind an optional sign-in.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "app_handle/timings.hpp"
#include "platform/result.hpp"
#include "platform/socket.hpp"
#include "profile/profile.hpp"
#include "profile/records.hpp"

class LanDoor {
public:
    LanDoor();
    ~LanDoor();
    LanDoor(const LanDoor&) = delete;
    LanDoor& operator=(const LanDoor&) = delete;

    // Opens the share at the settings' port (0: the system picks) and answers
    // its status. A share running on another port keeps serving until the new
    // one listens; one on the same port is closed first, so a failure leaves
    // no share claiming to run. `upstream` none: clients are turned away.
    platform::Result<LanShareStatus> start(std::optional<platform::SocketAddress> upstream, const LanSettings& settings,
                                           const app::Timings& timings = app::Timings{});
    // Closes the share, if one runs; connections being served go on.
    void stop();
    LanShareStatus status() const;
    // Whether a share runs on the settings' port (any port, for 0) behind
    // exactly their sign-in.
    bool serves(const LanSettings& settings) const;
    // New connections of the running share go to `upstream`. None: the
    // tunnel is down, and until an upstream is set again nothing is dialled,
    // for clients that came before included, and new clients are closed at once.
    void set_upstream(std::optional<platform::SocketAddress> upstream);
    // Where shares opened from now on say that an address keeps signing in
    // wrongly.
    void set_warning_log(std::function<void(const std::string&)> warn);

    struct Share;

private:
    mutable std::mutex mutex_;
    std::unique_ptr<Share> share_;
    std::function<void(const std::string&)> warn_;
};

// "network sharing open on {address} ..." for an opened share's status.
std::string lan_share_opened_line(const LanShareStatus& status);

// What set_lan_share needs of the rest of the program.
struct LanShareContext {
    // Keeps the settings on the active connection, if there is one.
    std::function<void(const LanSettings&)> record_settings;
    // The chain engine's listener while it runs, else the connected tunnel's.
    std::function<std::optional<platform::SocketAddress>()> upstream;
    std::function<void(const std::string&)> log_info;
};

// The body of the command set_lan_share: opens or closes the share as the
// settings say and answers its status.
platform::Result<LanShareStatus> set_lan_share(LanDoor& door, const LanSettings& settings,
                                               const LanShareContext& context,
                                               const app::Timings& timings = app::Timings{});
