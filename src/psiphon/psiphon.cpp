// The Psiphon carrier's start, stop and wait.
#include "psiphon/psiphon.hpp"

#include <fstream>
#include <thread>

#include "psiphon/psiphon_internal.hpp"
#include "tls_options/text_forms.hpp"

namespace psiphon {
using std::chrono::steady_clock;

namespace {
constexpr int kConnectLimitSecs = 315;  // quoted in the message; the wait itself is a timing
std::string stopped_text() { return "Psiphon was stopped while it was starting"; }
}  // namespace

void Shared::stop() {
    std::lock_guard serial(stop_mutex);
    stop_locked();
}

void Shared::finish_failed_start(std::uint64_t g, const std::string& message) {
    std::lock_guard serial(stop_mutex);
    if (newest_start.load() != g) return;
    stop_locked();
    set_failed(message);
}

void Shared::stop_locked() {
    generation.fetch_add(1);
    {
        std::lock_guard lock(child_mutex);
        if (child) child->terminate();
        child.reset();
    }
    std::lock_guard lock(status_mutex);
    std::vector<std::string> regions = std::move(status.availableRegions);
    status = PsiphonStatus{};
    status.availableRegions = std::move(regions);
}

void Shared::set_failed(const std::string& message) {
    std::lock_guard lock(status_mutex);
    status.state = "error";
    status.statusMessage.reset();
    status.lastError = message;
}

platform::Result<platform::SocketAddress> wait_connected(Shared& shared, std::uint64_t generation,
                                                         const app::Timings& timings) {
    for (const auto until = steady_clock::now() + timings.psiphon_connect_deadline;;) {
        if (steady_clock::now() >= until)
            return platform::fail("Psiphon did not find a way out in " + std::to_string(kConnectLimitSecs) + "s");
        if (shared.generation.load() != generation) return platform::fail(stopped_text());
        {
            std::lock_guard lock(shared.status_mutex);
            if (shared.status.state == "connected" && shared.status.socksPort)
                return platform::SocketAddress::loopback(*shared.status.socksPort);
            if (shared.status.lastError) return platform::fail(*shared.status.lastError);
        }
        {
            std::lock_guard lock(shared.child_mutex);
            if (!shared.child) return platform::fail(stopped_text());
            if (shared.child->try_wait()) return platform::fail("Psiphon stopped before it connected");
        }
        std::this_thread::sleep_for(timings.psiphon_connect_poll);
    }
}

}  // namespace psiphon

Psiphon::Psiphon(PsiphonLog log) : shared_(std::make_shared<psiphon::Shared>(std::move(log))) {}

Psiphon::~Psiphon() {
    shared_->stop();
    // The readers end at the end of their pipes, which the stop closed.
    (void)shared_->readers.wait_all(std::chrono::seconds(5));
}

void Psiphon::stop() { shared_->stop(); }

PsiphonStatus Psiphon::status() const {
    std::lock_guard lock(shared_->status_mutex);
    return shared_->status;
}

std::vector<std::string> Psiphon::notices() const {
    std::lock_guard lock(shared_->ring_mutex);
    return shared_->ring.copy();
}

std::optional<platform::SocketAddress> Psiphon::socks_address() const {
    std::lock_guard lock(shared_->status_mutex);
    if (shared_->status.state != "connected" || !shared_->status.socksPort) return std::nullopt;
    return platform::SocketAddress::loopback(*shared_->status.socksPort);
}

bool Psiphon::is_running() const {
    std::lock_guard lock(shared_->child_mutex);
    return shared_->child && !shared_->child->try_wait();
}

platform::Result<platform::SocketAddress> Psiphon::start(app::AppHandle& app, const PsiphonSettings& settings,
                                                         std::optional<platform::SocketAddress> upstream) {
    namespace fs = std::filesystem;
    using platform::fail;
    psiphon::Shared& s = *shared_;
    if (auto valid = settings.validate(); !valid) return std::move(valid).take_error();
    const std::string region(trim_white_space(settings.egressRegion));
    s.stop();
    const std::uint64_t g = s.generation.fetch_add(1) + 1;
    s.newest_start.store(g);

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
    auto child = platform::spawn(command);
    if (!child) {
        // Reported as a failed start, not left "connecting" with no word of why.
        std::string message = "cannot start Psiphon: " + child.error();
        if (s.generation.load() == g) s.set_failed(message);
        return fail(std::move(message));
    }
    const auto pid = static_cast<std::uint32_t>((*child)->pid());
    platform::UniqueFd out = (*child)->take_stdout();
    platform::UniqueFd err = (*child)->take_stderr();
    {
        std::lock_guard lock(s.child_mutex);
        if (s.generation.load() != g) {
            (*child)->terminate();
            return fail("Psiphon was stopped while it was starting");
        }
        s.child = std::move(*child);
    }
    {
        std::lock_guard lock(s.status_mutex);
        s.status.pid = pid;
    }
    s.readers.start([shared = shared_, fd = std::move(err), g]() mutable {
        psiphon::read_psiphon_notices(shared, std::move(fd), g);
    });
    // Standard output carries nothing the program reads; it is drained so
    // the tunnel core never blocks on it.
    s.readers.start([fd = std::move(out)] { platform::read_lines_while(fd.get(), [](std::string_view) { return true; }); });

    auto ready = psiphon::wait_connected(s, g, app.timings());
    if (!ready) {
        // Unless a newer start owns the carrier now: then its process stays.
        s.finish_failed_start(g, ready.error());
        return std::move(ready).take_error();
    }
    s.push_log("info", "Psiphon is carrying traffic; SOCKS listener on " + ready->to_string());
    return *ready;
}
