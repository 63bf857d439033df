#pragma once
// The Psiphon carrier: runs Psiphon's tunnel core as a child process and
// offers the SOCKS listener it opens on loopback as a way out, alone or
// dialling out through an earlier hop. The tunnel core's notices (one JSON
// object a line on its standard error) drive the status. Every start and stop
// moves the carrier's generation on, so a start that a stop overtook fails
// with "Psiphon was stopped while it was starting".
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle/app_handle.hpp"
#include "platform/result.hpp"
#include "platform/socket.hpp"
#include "platform/text.hpp"
#include "platform/unique_fd.hpp"
#include "profile/profile.hpp"
#include "profile/records.hpp"

namespace psiphon {
struct Shared;
}

class Psiphon {
public:
    // Its log lines go to `log` (stream "psiphon").
    explicit Psiphon(platform::LogLine log = {});
    // Stops a running tunnel core and waits for its readers to end.
    ~Psiphon();
    Psiphon(const Psiphon&) = delete;
    Psiphon& operator=(const Psiphon&) = delete;

    // Checks the settings, stops a running tunnel core, starts a new one and
    // blocks until it carries traffic or failed. `upstream`: the SOCKS5
    // listener of an earlier hop to dial out through. Answers the tunnel
    // core's SOCKS listener, 127.0.0.1:port, or one error text.
    platform::Result<platform::SocketAddress> start(app::AppHandle& app, const PsiphonSettings& settings,
                                                    std::optional<platform::SocketAddress> upstream);
    // Ends a running tunnel core and resets the status (the offered exit
    // countries stay); nothing when none runs. A start under way fails with
    // "Psiphon was stopped while it was starting" and leaves the status idle.
    void stop();

    PsiphonStatus status() const;
    // The last 400 non-blank notice lines, oldest first.
    std::vector<std::string> notices() const;
    // 127.0.0.1:socksPort while "connected".
    std::optional<platform::SocketAddress> socks_address() const;
    // A tunnel core is held and has not exited (a failed query counts as running).
    bool is_running() const;
    // A descriptor that turns readable the moment the running process ends;
    // invalid when none runs or the system gives none.
    platform::UniqueFd end_signal() const;
    // A copy of the SOCKS listener of the running process while it carries
    // (platform::Child::copy_listener): the port stays taken while the copy is
    // open, even once the process ended.
    platform::Result<platform::UniqueFd> copy_listener() const;

private:
    std::shared_ptr<psiphon::Shared> shared_;
};

// The tunnel core executable and its server list, or the sentence that says
// which is missing.
platform::Result<std::filesystem::path> find_psiphon_binary(const app::AppHandle& app);
platform::Result<std::filesystem::path> find_psiphon_server_list(const app::AppHandle& app);
