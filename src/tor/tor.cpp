// The Tor carrier's start, stop and output readers.
#include "tor/tor.hpp"

#include <unistd.h>

#include <fstream>
#include <thread>

#include "platform/known_folders.hpp"
#include "platform/utf8.hpp"
#include "tls_options/text_forms.hpp"
#include "tor/tor_internal.hpp"

namespace tor {
namespace fs = std::filesystem;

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
    std::unique_ptr<platform::Child> ended;
    {
        std::lock_guard lock(child_mutex);
        ended = std::move(child);
    }
    if (ended) ended->terminate();
    std::lock_guard lock(status_mutex);
    status = TorStatus{};
}

void Shared::set_failed(const std::string& message) {
    std::lock_guard lock(status_mutex);
    status.state = "error";
    status.lastError = message;
}

void read_tor_output(const std::shared_ptr<Shared>& shared, platform::UniqueFd pipe, std::uint64_t generation) {
    platform::read_lines_while(pipe.get(), [&](std::string_view raw) {
        if (shared->generation.load() != generation) return false;
        if (!platform::is_valid_utf8(raw)) return false;
        const std::string_view line = trim_white_space(raw);
        if (line.empty()) return true;
        {
            std::lock_guard lock(shared->ring_mutex);
            shared->ring.push(std::string(line));
        }
        if (line.find("[err]") != std::string_view::npos)
            shared->push_log("error", std::string(line));
        else if (line.find("[warn]") != std::string_view::npos)
            shared->push_log("warn", std::string(line));
        return true;
    });
}

}  // namespace tor

Tor::Tor(CarrierLog log) : shared_(std::make_shared<tor::Shared>(std::move(log))) {}

Tor::~Tor() {
    shared_->stop();
    // The readers end at the end of their pipes, which the stop closed.
    (void)shared_->readers.wait_all(std::chrono::seconds(5));
}

void Tor::stop() { shared_->stop(); }

TorStatus Tor::status() const {
    std::lock_guard lock(shared_->status_mutex);
    return shared_->status;
}

std::vector<std::string> Tor::log_lines() const {
    std::lock_guard lock(shared_->ring_mutex);
    return shared_->ring.copy();
}

std::optional<platform::SocketAddress> Tor::socks_address() const {
    std::lock_guard lock(shared_->status_mutex);
    if (shared_->status.state != "connected" || !shared_->status.socksPort) return std::nullopt;
    return platform::SocketAddress::loopback(*shared_->status.socksPort);
}

bool Tor::is_running() const {
    std::lock_guard lock(shared_->child_mutex);
    return shared_->child && !shared_->child->try_wait();
}

bool tor_available(const app::AppHandle& app) {
    const tor::Places places = tor::places_of(app);
    auto support = tor::find_tor_support_files(places);
    if (!support) return false;
    return tor::find_tor_binary(places, *support / platform::executable_name("tor")).ok();
}

platform::Result<platform::SocketAddress> Tor::start(app::AppHandle& app, const TorSettings& settings,
                                                     std::optional<platform::SocketAddress> upstream) {
    namespace fs = std::filesystem;
    using platform::fail;
    tor::Shared& s = *shared_;
    if (settings.bridges == BridgeMode::custom && tor::read_bridge_lines(settings.customBridges).empty())
        return fail("paste at least one bridge line, or choose the built-in bridges");
    s.stop();
    const std::uint64_t g = s.generation.fetch_add(1) + 1;
    s.newest_start.store(g);

    const tor::Places places = tor::places_of(app);
    auto support = tor::find_tor_support_files(places);
    if (!support) return std::move(support).take_error();
    auto exe = tor::find_tor_binary(places, *support / platform::executable_name("tor"));
    if (!exe) return std::move(exe).take_error();
    const fs::path& app_dir = app.paths().app_dir;
    if (app_dir.empty()) return fail("no application data directory: its folder is not known");
    const fs::path work = app_dir / "tor";
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) return fail("cannot prepare the Tor directory: " + ec.message());
    const fs::path control_port = work / "control-port";
    const fs::path cookie = work / "control-auth-cookie";
    fs::remove(control_port, ec);
    fs::remove(cookie, ec);

    tor::TorrcInputs inputs;
    inputs.work_dir = work;
    inputs.support_dir = *support;
    inputs.settings = settings;
    inputs.upstream = upstream;
    inputs.owner_pid = static_cast<long>(::getpid());
    auto torrc = tor::build_torrc(inputs);
    if (!torrc) return std::move(torrc).take_error();
    const fs::path torrc_path = work / "torrc";
    {
        std::ofstream out(torrc_path, std::ios::binary | std::ios::trunc);
        out << *torrc;
        out.close();
        if (!out) {
            std::error_code werr(errno ? errno : EIO, std::generic_category());
            return fail("cannot write the Tor configuration: " + werr.message());
        }
    }
    {
        std::lock_guard lock(s.status_mutex);
        s.status = TorStatus{};
        s.status.state = "connecting";
        s.status.bootstrapSummary = "Starting Tor";
    }

    platform::ProcessSpec command;
    command.program = *exe;
    command.args = {"-f", torrc_path.string()};
    command.working_dir = work;
    auto child = platform::spawn(command);
    if (!child) {
        // Reported as a failed start, not left "connecting" with no word of why.
        std::string message = "cannot start Tor: " + child.error();
        if (s.generation.load() == g) s.set_failed(message);
        return fail(std::move(message));
    }
    const auto pid = static_cast<std::uint32_t>((*child)->pid());
    platform::UniqueFd out = (*child)->take_stdout();
    platform::UniqueFd err = (*child)->take_stderr();
    {
        std::unique_lock lock(s.child_mutex);
        if (s.generation.load() != g) {
            lock.unlock();
            (*child)->terminate();
            return fail("Tor was stopped while it was starting");
        }
        s.child = std::move(*child);
    }
    {
        std::lock_guard lock(s.status_mutex);
        s.status.pid = pid;
    }
    for (platform::UniqueFd* pipe : {&out, &err})
        s.readers.start([shared = shared_, fd = std::move(*pipe), g]() mutable {
            tor::read_tor_output(shared, std::move(fd), g);
        });

    auto ready = tor::wait_bootstrapped(s, control_port, cookie, g, app.timings());
    if (!ready) {
        // Unless a newer start owns the carrier now: then its process stays.
        s.finish_failed_start(g, ready.error());
        return std::move(ready).take_error();
    }
    s.push_log("info", "Tor has a circuit; SOCKS listener on " + ready->to_string());
    return *ready;
}
