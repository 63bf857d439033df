/*
 * Runs the chain engine through a launcher process started once with raised rights. Requests go
 * out on the launcher's input, and one reader thread sorts its output into engine lines for the
 * line callback, exit notices for the end callback, and answers queued for the request that waits.
 * Two locks keep this in order: request_mutex_ spans a whole start or stop and is taken first,
 * while mutex_ guards the state shared with the reader and is held only briefly. The Chain methods
 * at the end keep the launcher in the shared state, and run_permitted_engine borrows it for one
 * numbered run.
 */
#include "chain/chain_tunnel.hpp"

#include "chain/chain_internal.hpp"
#include "core_supervisor/core_supervisor.hpp"
#include "platform/process.hpp"
#include "platform/utf8.hpp"
#include "tunnel_launcher/protocol.hpp"

namespace chain {
namespace {

namespace protocol = tunnel_launcher;

// The launcher answers at once; this only bounds a launcher that hangs.
constexpr std::chrono::seconds kAnswerLimit{10};

// substr clamps the length, so a text shorter than the head simply compares unequal.
bool starts_with(std::string_view text, std::string_view head) { return text.substr(0, head.size()) == head; }

} // namespace

platform::Result<std::shared_ptr<TunnelLauncher>> TunnelLauncher::start(const TunnelPermission& asked) {
    platform::ElevatedLaunch launch;
    launch.pkexec = asked.pkexec;
    launch.program = asked.launcher;
    launch.args = {asked.engine.string(), asked.folder.string()};
    auto helper = platform::start_elevated_helper(launch);
    if (!helper) return std::move(helper).take_error();
    return std::make_shared<TunnelLauncher>(std::move(*helper), asked);
}

TunnelLauncher::TunnelLauncher(std::unique_ptr<platform::ElevatedHelper> helper, TunnelPermission asked)
    : asked_(std::move(asked)), helper_(std::move(helper)) {
    // The thread starts in the body, once the members are built, because the reader uses the
    // helper, the locks and the queue straight away.
    reader_ = std::thread([this] { read_output(); });
}

TunnelLauncher::~TunnelLauncher() {
    // The order matters: closing the input makes the launcher end, its output then ends, and only
    // that lets the reader return and be joined. The helper goes last because the reader is still
    // reading from it until then.
    helper_->close_input();
    if (reader_.joinable()) reader_.join();
    helper_.reset();
}

void TunnelLauncher::read_output() {
    // Declared outside the line handler so that the end callback can be taken under the lock and
    // called after it is released.
    Ended tell;
    std::string reason;
    platform::read_lines(helper_->output(), [&](std::string_view line) {
        {
            std::lock_guard lock(mutex_);
            if (starts_with(line, protocol::kOut) || starts_with(line, protocol::kErr)) {
                // The cut uses kOut's length for both heads, so kOut and kErr must stay equally
                // long. The callback runs under mutex_, so it must not call back into the
                // launcher; in return, no line is still being delivered once a stop has cleared
                // on_line_.
                if (on_line_) on_line_(line.substr(protocol::kOut.size()));
            } else if (starts_with(line, protocol::kExited)) {
                // An exit counts only while the flag is set. A stop or a new start clears it
                // first, so the exit that they cause falls through without a report.
                if (std::exchange(engine_running_, false)) {
                    tell = std::exchange(on_end_, nullptr);
                    reason = "the chain engine exited with " +
                             platform::lossy_utf8(platform::trim_white_space(line.substr(protocol::kExited.size())));
                }
            } else {
                // Set here on the reader thread, not by the waiting caller, so an exit line right
                // behind "started" is already recognised as the end of this engine.
                if (starts_with(line, protocol::kStarted)) engine_running_ = true;
                answers_.emplace_back(line);
                answered_.notify_all();
            }
        }
        // mutex_ is free here, so the callback may take other locks. The exchange empties `tell`,
        // which keeps the next line from reporting the same end again.
        if (tell) std::exchange(tell, nullptr)(std::move(reason));
    });
    {
        std::lock_guard lock(mutex_);
        // Wakes a request that is still waiting, which would otherwise sit out the full
        // kAnswerLimit.
        ended_ = true;
        answered_.notify_all();
        if (std::exchange(engine_running_, false)) tell = std::exchange(on_end_, nullptr);
    }
    // The engine ends with its launcher.
    if (tell) tell("the tunnel launcher ended, and the chain engine with it");
}

std::optional<std::string> TunnelLauncher::ask(std::string_view request) {
    {
        std::lock_guard lock(mutex_);
        // Drops an answer that came after its request had given up, so it is not taken for the
        // answer to this one. It has to happen before the send, or it could discard the new
        // answer. The caller holds request_mutex_.
        answers_.clear();
    }
    if (!helper_->send(request)) return std::nullopt;
    std::unique_lock lock(mutex_);
    if (!answered_.wait_for(lock, kAnswerLimit, [this] { return ended_ || !answers_.empty(); })) return std::nullopt;
    // The wait also ends when the launcher's output does. An answer queued before that end is
    // still returned; without one there is nothing to give.
    if (answers_.empty()) return std::nullopt;
    std::string answer = std::move(answers_.front());
    answers_.pop_front();
    return answer;
}

bool TunnelLauncher::alive() {
    std::lock_guard lock(mutex_);
    return !ended_ && helper_->running();
}

bool TunnelLauncher::serves(const std::filesystem::path& engine, const std::filesystem::path& folder) const {
    // Only the arguments are made absolute, so the paths in the permission must already be
    // absolute to match. The comparison is by path elements and does not look at the disk: a link
    // and its target count as different.
    return asked_.engine == std::filesystem::absolute(engine) && asked_.folder == std::filesystem::absolute(folder);
}

platform::Result<void> TunnelLauncher::start_engine(Lines on_line, Ended on_end) {
    std::lock_guard request(request_mutex_);
    {
        std::lock_guard lock(mutex_);
        // Both callbacks are in place before the request goes out, because the engine's first
        // lines can arrive before this thread has seen the answer.
        on_line_ = std::move(on_line);
        // The end of the engine this start replaces is no news.
        on_end_ = std::move(on_end);
        engine_running_ = false;
    }
    const auto answer = ask(protocol::kStart);
    if (answer && starts_with(*answer, protocol::kStarted)) return {};
    {
        // A failed start is reported by the returned error alone, so both callbacks are dropped.
        std::lock_guard lock(mutex_);
        on_line_ = nullptr;
        on_end_ = nullptr;
        engine_running_ = false;
    }
    if (!answer) return platform::fail("cannot start the chain: the tunnel launcher is not answering");
    if (starts_with(*answer, protocol::kFailed))
        return platform::fail("cannot start the chain: " + answer->substr(protocol::kFailed.size()));
    return platform::fail("cannot start the chain: the tunnel launcher answered " + *answer);
}

void TunnelLauncher::stop_engine() {
    std::lock_guard request(request_mutex_);
    {
        // An end asked for is no news.
        std::lock_guard lock(mutex_);
        on_end_ = nullptr;
        engine_running_ = false;
    }
    (void)ask(protocol::kStop);
    std::lock_guard lock(mutex_);
    // Cleared only after the launcher has answered or the wait is over, so what the engine prints
    // while it shuts down still reaches the log.
    on_line_ = nullptr;
}

std::shared_ptr<TunnelLauncher> permitted_launcher(const Chain::State& state, const std::filesystem::path& engine,
                                                   const std::filesystem::path& folder) {
    std::shared_ptr<TunnelLauncher> launcher;
    {
        // The lock covers only the copy of the pointer. The copy keeps the launcher alive through
        // the checks below, even if allow_full_tunnel replaces it meanwhile.
        std::lock_guard lock(state.launcher_mutex);
        launcher = state.launcher;
    }
    if (!launcher || !launcher->alive() || !launcher->serves(engine, folder)) return nullptr;
    return launcher;
}

void EngineWords::hear(std::string_view line) {
    const std::string_view text = platform::trim_white_space(line);
    // Only error and fatal lines are kept, each replacing the one before: after an error line and
    // then a warning, last() still gives the error.
    if (text.find("level=error") == std::string_view::npos && text.find("level=fatal") == std::string_view::npos)
        return;
    std::lock_guard lock(mutex_);
    last_ = platform::lossy_utf8(text);
}

std::string EngineWords::last() const {
    std::lock_guard lock(mutex_);
    return last_;
}

platform::Result<void> run_permitted_engine(std::shared_ptr<TunnelLauncher> launcher, Chain::State& state,
                                            CoreSupervisor& log, RunningChain& run) {
    {
        // The run gets its number before the engine starts, because the end callback carries it
        // and may fire before start_engine returns. The callbacks also hold `state` and `log` by
        // reference, so both must outlive the engine.
        std::lock_guard lock(state.mutex);
        run.id = ++state.runs;
    }
    auto started = launcher->start_engine(
        [&log, words = run.words](std::string_view line) {
            words->hear(line);
            (void)log_engine_line(log, line, "chain");
        },
        [&state, id = run.id, ended = run.permitted_ended](std::string reason) {
            engine_ended(state, id, [&] {
                ended->store(true);
                return reason;
            });
        });
    if (!started) return started;
    // The run takes its share of the launcher only after a successful start; on failure
    // run.permitted is left as it was.
    run.permitted = std::move(launcher);
    return {};
}

} // namespace chain

platform::Result<void> Chain::allow_full_tunnel(const chain::TunnelPermission& asked) {
    // A live launcher for the same engine and folder is enough, so the user is not prompted again.
    if (full_tunnel_allowed(asked.engine, asked.folder)) return {};
    auto launcher = chain::TunnelLauncher::start(asked);
    if (!launcher) return std::move(launcher).take_error();
    // Declared outside the locked block because letting a launcher go joins its reader thread, and
    // launcher_mutex should not be held for that long.
    std::shared_ptr<chain::TunnelLauncher> replaced;
    {
        std::lock_guard lock(state_->launcher_mutex);
        replaced = std::exchange(state_->launcher, std::move(*launcher));
    }
    return {}; // `replaced`, one that ended or served another engine, goes here
}

bool Chain::full_tunnel_allowed(const std::filesystem::path& engine, const std::filesystem::path& folder) const {
    return chain::permitted_launcher(*state_, engine, folder) != nullptr;
}
