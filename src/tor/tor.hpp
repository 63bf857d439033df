#pragma once
// The Tor carrier: runs Tor as a child process and offers its SOCKS listener
// as a way out, directly, through bridges, or dialling out through an earlier
// hop. One Tor at most runs at a time; every start replaces the one before.
// Every start and stop moves the carrier's generation on, so a start that a
// stop overtook fails with "Tor was stopped while it was starting".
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

namespace tor {
struct Shared;
}

class Tor {
public:
    // Its log lines go to `log` (stream "tor").
    explicit Tor(platform::LogLine log = {});
    // Stops a running Tor and waits for its output readers to end.
    ~Tor();
    Tor(const Tor&) = delete;
    Tor& operator=(const Tor&) = delete;

    // Stops a running Tor, starts a new one and blocks until it has built a
    // circuit or failed. `upstream`: the SOCKS5 listener of an earlier hop that
    // Tor dials out through (bridges are then not used). Answers Tor's SOCKS
    // listener, 127.0.0.1:port, or one error text.
    platform::Result<platform::SocketAddress> start(app::AppHandle& app, const TorSettings& settings,
                                                    std::optional<platform::SocketAddress> upstream);
    // Ends a running Tor and resets the status; nothing when none runs. A
    // start under way fails with "Tor was stopped while it was starting" and
    // leaves the status idle.
    void stop();

    TorStatus status() const;
    // The last 400 non-blank output lines, oldest first.
    std::vector<std::string> log_lines() const;
    // 127.0.0.1:socksPort while "connected".
    std::optional<platform::SocketAddress> socks_address() const;
    // A Tor process is held and has not exited (a failed query counts as running).
    bool is_running() const;
    // A descriptor that turns readable the moment the running process ends;
    // invalid when none runs or the system gives none.
    platform::UniqueFd end_signal() const;
    // A copy of the SOCKS listener of the running process while it carries
    // (platform::Child::copy_listener): the port stays taken while the copy is
    // open, even once the process ended.
    platform::Result<platform::UniqueFd> copy_listener() const;

private:
    std::shared_ptr<tor::Shared> shared_;
};

// Both the support folder and the Tor executable are found.
bool tor_available(const app::AppHandle& app);

// The programs a Tor start runs here, as found now: Tor itself and, when it is
// installed, the transport plugin that dials bridges for it.
std::vector<std::filesystem::path> tor_programs(const app::AppHandle& app);
