// The Psiphon carrier's start, stop and wait.
#include "psiphon/psiphon.hpp"

#include <fstream>
#include <thread>

#include "platform/utf8.hpp"
#include "psiphon/psiphon_internal.hpp"

namespace psiphon {
using std::chrono::steady_clock;

namespace {
constexpr int kConnectLimitSecs = 315; // quoted in the message; the wait itself is a timing
} // namespace

platform::Result<platform::SocketAddress> wait_connected(Shared& shared, std::uint64_t generation,
                                                         const app::Timings& timings) {
    for (const auto until = steady_clock::now() + timings.psiphon_connect_deadline;;) {
        if (steady_clock::now() >= until)
            return platform::fail("Psiphon did not find a way out in " + std::to_string(kConnectLimitSecs) + "s");
        if (shared.generation.load() != generation) return platform::fail(shared.stopped_while_starting());
        {
            std::lock_guard lock(shared.status_mutex);
            if (shared.status.state == "connected" && shared.status.socksPort)
                return platform::SocketAddress::loopback(*shared.status.socksPort);
            if (shared.status.lastError) return platform::fail(*shared.status.lastError);
        }
        bool exited = false;
        {
            std::lock_guard lock(shared.child_mutex);
            if (!shared.child) return platform::fail(shared.stopped_while_starting());
            exited = shared.child->try_wait().has_value();
        }
        if (exited) {
            // Its last notices say why; they reach the log before the answer
            // does, however late a loaded machine reads them.
            (void)shared.readers.wait_all(
                std::chrono::duration_cast<std::chrono::milliseconds>(until - steady_clock::now()));
            return platform::fail("Psiphon stopped before it connected");
        }
        std::this_thread::sleep_for(timings.psiphon_connect_poll);
    }
}

} // namespace psiphon

Psiphon::Psiphon(platform::LogLine log) : shared_(std::make_shared<psiphon::Shared>(std::move(log))) {}

Psiphon::~Psiphon() {
    shared_->stop();
    // The readers end at the end of their pipes, which the stop closed.
    (void)shared_->readers.wait_all(std::chrono::seconds(5));
}

void Psiphon::stop() { shared_->stop_asked(); }

PsiphonStatus Psiphon::status() const { return shared_->status_copy(); }

std::vector<std::string> Psiphon::notices() const { return shared_->lines(); }

std::optional<platform::SocketAddress> Psiphon::socks_address() const { return shared_->socks_address(); }

bool Psiphon::is_running() const { return shared_->is_running(); }

platform::UniqueFd Psiphon::end_signal() const { return shared_->end_signal(); }

platform::Result<platform::UniqueFd> Psiphon::copy_listener() const { return shared_->copy_listener(); }

platform::Result<platform::SocketAddress> Psiphon::start(app::AppHandle& app, const PsiphonSettings& settings,
                                                         std::optional<platform::SocketAddress> upstream) {
    namespace fs = std::filesystem;
    using platform::fail;
    psiphon::Shared& s = *shared_;
    if (auto valid = settings.validate(); !valid) return std::move(valid).take_error();
    const std::string region(platform::trim_white_space(settings.egressRegion));
    const std::uint64_t g = s.begin_start();

    const psiphon::Places places = psiphon::places_of(app);
    auto exe = psiphon::find_binary(places);
    if (!exe) return std::move(exe).take_error();
    auto servers = psiphon::find_server_list(places);
    if (!servers) return std::move(servers).take_error();
    const fs::path& app_dir = app.paths().app_dir;
    if (app_dir.empty()) return fail("no application data directory: its folder is not known");
    const fs::path work = app_dir / "psiphon";
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) return fail("cannot prepare the Psiphon directory: " + ec.message());
    const fs::path config = work / "config.json";
    {
        std::ofstream out(config, std::ios::binary | std::ios::trunc);
        out << psiphon::build_config(work, region, upstream);
        out.close();
        if (!out) {
            std::error_code werr(errno ? errno : EIO, std::generic_category());
            return fail("cannot write the Psiphon config: " + werr.message());
        }
    }
    {
        std::lock_guard lock(s.status_mutex);
        s.status = PsiphonStatus{};
        s.status.state = "connecting";
        s.status.statusMessage = region.empty() ? "Finding a way out" : "Finding a way out through " + region;
    }

    platform::ProcessSpec command;
    command.program = *exe;
    command.args = {"-config", config.string(), "-serverList", servers->string(), "-dataRootDirectory", work.string()};
    command.working_dir = work;
    auto child = s.spawn_run(command, g);
    if (!child) return std::move(child).take_error();
    platform::UniqueFd out = (*child)->take_stdout();
    platform::UniqueFd err = (*child)->take_stderr();
    if (auto kept = s.keep_run(std::move(*child), g); !kept) return std::move(kept).take_error();
    s.readers.start([shared = shared_, fd = std::move(err), g]() mutable {
        psiphon::read_psiphon_notices(shared, std::move(fd), g);
    });
    // Standard output carries nothing the program reads; it is drained so
    // the tunnel core never blocks on it.
    s.readers.start(
        [fd = std::move(out)] { platform::read_lines_while(fd.get(), [](std::string_view) { return true; }); });

    auto ready = psiphon::wait_connected(s, g, app.timings());
    if (!ready) {
        // Unless a newer start owns the carrier now: then its process stays.
        s.finish_failed_start(g, ready.error());
        return std::move(ready).take_error();
    }
    s.push_log("info", "Psiphon is carrying traffic; SOCKS listener on " + ready->to_string());
    return *ready;
}
