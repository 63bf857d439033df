#pragma once
// The full tunnel's permission for one run of the program. The window never
// runs as root: when the user allows the full tunnel, the tunnel launcher
// (tunnel_launcher/, protocol.hpp there) is started once through pkexec for
// the chain engine and its folder, and from then on runs the full tunnel's
// engine on request, as the user with the capability to create the network
// device. It lives as long as the program keeps its input open, so no engine
// outlives the program.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "platform/elevation.hpp"
#include "platform/result.hpp"

namespace chain {

// What the permission is asked for, and through what.
struct TunnelPermission {
    std::filesystem::path pkexec = "pkexec";
    std::filesystem::path launcher;
    std::filesystem::path engine;
    std::filesystem::path folder;
};

class TunnelLauncher {
public:
    // Starts the launcher through pkexec and waits while the prompt is open.
    // "permission was refused", or "could not get the permission for the
    // full tunnel (…)".
    static platform::Result<std::shared_ptr<TunnelLauncher>> start(const TunnelPermission& asked);
    // Lets the launcher go, which ends its engine and itself.
    ~TunnelLauncher();
    TunnelLauncher(const TunnelLauncher&) = delete;
    TunnelLauncher& operator=(const TunnelLauncher&) = delete;

    bool alive();
    bool serves(const std::filesystem::path& engine, const std::filesystem::path& folder) const;

    // Runs the engine (ending one that runs); each line of its output goes to
    // `on_line` until the next start or stop. `on_end` is told, once, on the
    // launcher's reader thread, when that engine ends without a stop or a
    // newer start (the launcher says it exited, or the launcher itself ended),
    // with a sentence saying how; it must not wait on the launcher.
    using Lines = std::function<void(std::string_view)>;
    using Ended = std::function<void(std::string reason)>;
    platform::Result<void> start_engine(Lines on_line, Ended on_end);
    // Ends the engine; nothing when none runs.
    void stop_engine();

    TunnelLauncher(std::unique_ptr<platform::ElevatedHelper> helper, TunnelPermission asked);

private:
    void read_output();
    // Sends `request` and waits for its answer; none once the launcher is gone
    // or does not answer in time.
    std::optional<std::string> ask(std::string_view request);

    TunnelPermission asked_;
    std::unique_ptr<platform::ElevatedHelper> helper_;
    std::mutex request_mutex_; // one request at a time
    std::mutex mutex_;         // guards what follows
    std::condition_variable answered_;
    std::deque<std::string> answers_;
    Lines on_line_;
    Ended on_end_;
    bool engine_running_ = false; // the launcher said "started" for the engine on_end_ is for
    bool ended_ = false;          // the launcher's output ended
    std::thread reader_;
};

} // namespace chain
