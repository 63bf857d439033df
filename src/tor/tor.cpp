// The Tor carrier's start, stop and output readers.
#include "tor/tor.hpp"

#include <fstream>

#include "platform/known_folders.hpp"
#include "platform/process.hpp"
#include "platform/sentence_text.hpp"
#include "platform/utf8.hpp"
#include "tor/tor_internal.hpp"

namespace tor {
namespace fs = std::filesystem;

// Picks the message after an "[err] " tag or, failing that, after "[warn] "; a line with neither
// changes nothing. For "[warn] Failed to parse/validate config: Bridge line did not parse." the
// text after the fixed prefix becomes the refusal, and early_end_reason later quotes it as the
// cause.
void note_tor_line(Shared& shared, std::uint64_t g, std::string_view line) {
    // Tor's lines: "Dec 17 01:21:41.750 [warn] Failed to parse/validate
    // config: Bridge line did not parse. See logs for details."
    constexpr std::string_view kRefused = "Failed to parse/validate config: ";
    const auto message_after = [&](std::string_view tag) -> std::optional<std::string_view> {
        const std::size_t at = line.find(tag);
        if (at == std::string_view::npos) return std::nullopt;
        return platform::trim_white_space(line.substr(at + tag.size()));
    };
    const auto err = message_after("[err] ");
    const auto message = err ? err : message_after("[warn] ");
    if (!message) return;
    std::lock_guard lock(shared.ending_mutex);
    // A reader of an earlier run can still deliver lines after a new start has replaced the
    // record; those lines must not explain the new run's end.
    if (shared.ending.generation != g) return;
    // The first refusal is kept, while each later [err] line replaces the error below. An [err]
    // line that carries the prefix fills both.
    if (message->starts_with(kRefused) && !shared.ending.refusal)
        shared.ending.refusal = platform::sentence_text(platform::trim_white_space(message->substr(kRefused.size())));
    if (err) shared.ending.error = platform::sentence_text(*err);
}

// Runs on a reader thread, once for each of the two pipes of a run. Every line is noted before it
// is logged, and the pipe is counted as finished only after its last line, so a count of zero
// means that the ending record is complete.
void read_tor_output(const std::shared_ptr<Shared>& shared, platform::UniqueFd pipe, std::uint64_t generation) {
    carrier::read_run_lines(*shared, pipe.get(), generation, [&](std::string_view line) {
        note_tor_line(*shared, generation, line);
        if (line.find("[err]") != std::string_view::npos) shared->push_log("error", std::string(line));
        else if (line.find("[warn]") != std::string_view::npos) shared->push_log("warn", std::string(line));
    });
    std::lock_guard lock(shared->ending_mutex);
    // Without the generation check, a late reader of an old run would lower the new run's count,
    // and early_end_reason could answer before the new run's output was read.
    if (shared->ending.generation == generation) --shared->ending.open_pipes;
}

} // namespace tor

Tor::Tor(platform::LogLine log) : shared_(std::make_shared<tor::Shared>(std::move(log))) {}

Tor::~Tor() {
    // The stop comes first because the readers block on their pipes. The wait is bounded, and a
    // reader that outlasts it still has valid state, since it holds its own shared_ptr to it.
    shared_->stop();
    // The readers end at the end of their pipes, which the stop closed.
    (void)shared_->readers.wait_all(std::chrono::seconds(5));
}

void Tor::stop() { shared_->stop_asked(); }

TorStatus Tor::status() const { return shared_->status_copy(); }

std::vector<std::string> Tor::log_lines() const { return shared_->lines(); }

std::optional<platform::SocketAddress> Tor::socks_address() const { return shared_->socks_address(); }

bool Tor::is_running() const { return shared_->is_running(); }

platform::UniqueFd Tor::end_signal() const { return shared_->end_signal(); }

platform::Result<platform::UniqueFd> Tor::copy_listener() const { return shared_->copy_listener(); }

bool tor_available(const app::AppHandle& app) { return tor::find_tor_files(tor::places_of(app)).ok(); }

std::vector<std::filesystem::path> tor_programs(const app::AppHandle& app) {
    auto files = tor::find_tor_files(tor::places_of(app));
    if (!files) return {};
    std::vector<std::filesystem::path> out{files->tor};
    if (carrier::is_file(files->transports)) out.push_back(files->transports);
    return out;
}

platform::Result<platform::SocketAddress> Tor::start(app::AppHandle& app, const TorSettings& settings,
                                                     std::optional<platform::SocketAddress> upstream) {
    namespace fs = std::filesystem;
    using platform::fail;
    tor::Shared& s = *shared_;
    // Pasted bridges are checked before begin_start, so text that is refused here returns without
    // taking a new generation.
    if (settings.bridges == BridgeMode::custom) {
        if (tor::read_bridge_lines(settings.customBridges).empty())
            return fail("paste at least one bridge line, or choose the built-in bridges");
        if (auto checked = tor::check_pasted_bridges(settings.customBridges); !checked)
            return std::move(checked).take_error();
    }
    // This number marks everything that belongs to this start: the process, its readers and its
    // ending record. Later steps compare it to notice that a stop or a newer start has taken over.
    const std::uint64_t g = s.begin_start();

    auto files = tor::find_tor_files(tor::places_of(app));
    if (!files) return std::move(files).take_error();
    const fs::path& app_dir = app.paths().app_dir;
    if (app_dir.empty()) return fail("no application data directory: its folder is not known");
    const fs::path work = app_dir / "tor";
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) return fail("cannot prepare the Tor directory: " + ec.message());
    const fs::path control_port = work / "control-port";
    const fs::path cookie = work / "control-auth-cookie";
    // wait_bootstrapped polls for these two files. Leftovers of an earlier run would give it an
    // old port or a cookie that the new process does not accept.
    fs::remove(control_port, ec);
    fs::remove(cookie, ec);

    tor::TorrcInputs inputs;
    inputs.work_dir = work;
    inputs.files = *files;
    inputs.settings = settings;
    inputs.upstream = upstream;
    inputs.owner_pid = static_cast<long>(platform::this_process_id());
    auto torrc = tor::build_torrc(inputs);
    if (!torrc) return std::move(torrc).take_error();
    *torrc += tor::torrc_lines_for_testing();
    const fs::path torrc_path = work / "torrc";
    {
        std::ofstream out(torrc_path, std::ios::binary | std::ios::trunc);
        out << *torrc;
        // Closing flushes the buffered text, so a write that fails only at that point still shows
        // in the stream state tested next.
        out.close();
        if (!out) {
            // EIO stands in when errno is 0, which would otherwise put a success text into the
            // failure message.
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
    command.program = files->tor;
    command.args = {"-f", torrc_path.string()};
    command.working_dir = work;
    auto child = s.spawn_run(command, g);
    if (!child) return std::move(child).take_error();
    // Both pipes are taken while this function still owns the child; keep_run below moves it away.
    platform::UniqueFd out = (*child)->take_stdout();
    platform::UniqueFd err = (*child)->take_stderr();
    {
        std::lock_guard lock(s.ending_mutex);
        // The record must carry this generation and its two open pipes, stdout and stderr, before
        // a reader starts. Otherwise the first lines would be dropped as another run's and the
        // count would not reach zero correctly.
        s.ending = tor::Shared::Ending{g, 2, std::nullopt, std::nullopt};
    }
    if (auto kept = s.keep_run(std::move(*child), g); !kept) return std::move(kept).take_error();
    for (platform::UniqueFd* pipe : {&out, &err})
        s.readers.start(
            [shared = shared_, fd = std::move(*pipe), g]() mutable { tor::read_tor_output(shared, std::move(fd), g); });

    // Blocks this thread while the readers fill the ending record at the same time, which is how a
    // failure here can carry Tor's own reason.
    auto ready =
        tor::wait_bootstrapped(s, control_port, cookie, g, settings.bridges != BridgeMode::none, app.timings());
    if (!ready) {
        // Unless a newer start owns the carrier now: then its process stays.
        s.finish_failed_start(g, ready.error());
        return std::move(ready).take_error();
    }
    s.push_log("info", "Tor has a circuit; SOCKS listener on " + ready->to_string());
    return *ready;
}
