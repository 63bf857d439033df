// What happens when the core of a direct connection ends or cannot start:
// a retry after a growing pause, the kill-switch hold, or giving up with a
// sentence that says why.
#include <algorithm>
#include <cctype>

#include "core_supervisor/supervisor_internal.hpp"
#include "platform/utf8.hpp"

namespace core_supervisor {

namespace {

// Separates the parts of one status message, as in "reason · retry 2 of ...".
const std::string kDot = " \u00b7 ";
// Starts with the full stop that ends the reason it is appended to; show_given_up drops that first
// character when the reason already ends in one.
const std::string kHeldText =
    ". Traffic is being held rather than sent in the clear \u2014 disconnect to put your "
    "system proxy back.";

// The peer as the core is handed it (trimmed), or "(unset)" when there is none.
std::string peer_or_unset(const CoreProfile& p) {
    // A peer of white space alone trims to an empty view and so counts as unset too.
    const std::string_view peer = p.peer ? platform::trim_white_space(*p.peer) : std::string_view();
    return peer.empty() ? "(unset)" : std::string(peer);
}

} // namespace

// Matches anywhere in the text and with exact case, so a reason may carry other words around the
// marker. A match means no retry: handle_core_failure ends the connection at once, and
// finish_failed_connection picks the advice that names the ECH settings.
bool is_ech_failure(std::string_view text) {
    return text.find("ECH_KEY_FETCH_FAILED") != std::string_view::npos ||
           text.find("ECH_CONFIG_INVALID") != std::string_view::npos ||
           text.find("ECH is on but there is no ECH key to offer") != std::string_view::npos;
}

// Pause before retry n, doubling from 3 up to a ceiling of 60: n = 1 to 5 give 3, 6, 12, 24 and
// 48; n = 6 gives 3 << 5 = 96, cut to 60. The shift stops at 5, so a large n cannot shift the
// value out of range. n = 0 is treated as 1.
std::uint32_t backoff_secs(std::uint32_t n) {
    const std::uint32_t shift = std::min<std::uint32_t>(n == 0 ? 0 : n - 1, 5);
    return std::min<std::uint32_t>(3u << shift, 60);
}

// Derives the settings of retry n from the profile the connection was asked for, not from the
// previous retry. With "masque" over h3, retries 1, 3 and 5 therefore use h2 and retries 2 and 4
// use h3 again.
CoreProfile retry_profile(const CoreProfile& profile, std::uint32_t n) {
    CoreProfile next = profile.clone();
    if (n == 0) return next;
    if (next.protocol == "masque" && n % 2 == 1) next.masqueTransport = next.masqueTransport == "h2" ? "h3" : "h2";
    // Holds for each retry, even or odd: the pinned endpoint of "custom-first" gets the first
    // start only. "custom-only" is left as it is.
    if (next.endpointMode == "custom-first") next.endpointMode = "automatic";
    return next;
}

// `held` is handed on to hold_traffic. For one core end this can run twice, first from
// watch_core_exit before the last output is read, then from handle_core_failure, so it has to bear
// repeating.
void Inner::hold_at_core_end(std::uint64_t g, const std::function<void()>& held) {
    hold_traffic(g, held);
    // The core's port stays the program's, answering as the hold does, until
    // the next core is started to bind it.
    if (generation.load() == g) answer_on_kept_port(core_port, "the core");
}

// Decides what follows a failed run. Traffic is held first, so none of the outcomes below begins
// with an open gap. Both a core that ended and a start that failed come here, and a retry that
// fails comes back here, which is what drives the next round.
void Inner::handle_core_failure(app::AppHandle& handle, std::uint64_t g, std::string reason) {
    hold_at_core_end(g);
    std::optional<std::string> last_error;
    {
        std::lock_guard lock(status_mutex);
        last_error = status.lastError;
    }
    // The ECH verdict comes from the status, not from `reason`, which for an exited core only
    // tells how it exited. The connection is taken out under the lock, so if it is already gone or
    // belongs to another generation, nothing is finished here.
    if (last_error && is_ech_failure(*last_error)) {
        std::optional<ActiveConnection> taken;
        {
            std::lock_guard lock(connection_mutex);
            if (connection && connection->generation == g) taken = std::exchange(connection, std::nullopt);
        }
        if (taken) finish_failed_connection(g, taken->profile, *last_error);
        return;
    }

    bool hold_possible = false;
    {
        std::lock_guard lock(connection_mutex);
        if (connection && connection->profile.killSwitch) hold_possible = proxy_target_held();
    }

    // The outcome is settled under connection_mutex and carried out after its release, since the
    // steps that follow change the status, start threads or put the proxy back. `stale` stays when
    // the connection is gone or has moved to another generation.
    enum class Outcome { stale, retry, hold, give_up } outcome = Outcome::stale;
    std::uint32_t n = 0;
    CoreProfile profile;
    {
        std::lock_guard lock(connection_mutex);
        if (connection && connection->generation == g) {
            n = ++connection->failures;
            profile = connection->profile;
            // Retries come first while the count allows. The hold does not ask for autoReconnect:
            // with the kill switch on and the proxy held, a profile without it goes straight to
            // the hold, which still tries again.
            if (n <= kMaxAttempts && profile.autoReconnect) {
                outcome = Outcome::retry;
            } else if (hold_possible) {
                // Counting from zero gives the attempt made out of the hold a full round of
                // retries before the next hold.
                connection->failures = 0;
                outcome = Outcome::hold;
            } else {
                // The connection is removed before the failure is shown; finish_failed_connection
                // works from the copy in `profile`.
                connection.reset();
                outcome = Outcome::give_up;
            }
        }
    }

    switch (outcome) {
        case Outcome::stale:
            return;
        case Outcome::give_up:
            finish_failed_connection(g, profile, reason);
            return;
        case Outcome::hold:
            hold_after_failure(handle, g, reason, profile);
            return;
        case Outcome::retry:
            retry_after_failure(handle, g, reason, profile, n);
            return;
    }
}

// The connection stays in place although the state reads "error", so the waiting thread can still
// start a core under the same generation.
void Inner::hold_after_failure(app::AppHandle& handle, std::uint64_t g, const std::string& reason,
                               const CoreProfile& profile) {
    const bool current = change_current_status(g, [&](CoreStatus& st) {
        st.state = "error";
        st.pid.reset();
        st.attempt = 0;
        st.blocking = true;
        st.statusMessage = "Traffic is blocked while the tunnel is down" + kDot + "trying again every 30s";
        st.lastError = reason +
                       ". Traffic is being held rather than sent in the clear \u2014 the search continues in "
                       "the background, or disconnect to put your system proxy back.";
        // The last value is true while attempts go on behind the hold; show_given_up stores false,
        // as nothing is tried after it.
        held_words = HeldWords{*st.lastError, reason, true};
    });
    if (!current) return;
    push_log("supervisor", "warn", reason + "; holding traffic and retrying every 30s");
    // The thread owns a share of this object and its own copy of the profile, but only a reference
    // to `handle`, which must outlive the wait.
    start_thread([self = shared_from_this(), &handle, g, profile] {
        if (!self->wait_same_generation_for(g, handle.timings().kill_switch_retry, handle.timings().retry_wait_step))
            return;
        // Always built as retry 1, so a "masque" profile tries the other transport here.
        auto started = self->start_core_attempt(handle, retry_profile(profile, 1), 1, g, true);
        if (!started) self->handle_core_failure(handle, g, started.error());
    });
}

void Inner::retry_after_failure(app::AppHandle& handle, std::uint64_t g, const std::string& reason,
                                const CoreProfile& profile, std::uint32_t n) {
    // Without the kill switch the user's own proxy settings apply during the pause.
    if (!profile.killSwitch) restore_system_proxy();
    const CoreProfile next = retry_profile(profile, n);
    const auto delay = backoff_secs(n);
    // Compared with the connection's unchanged profile, so this is true on each retry of a
    // "custom-first" connection, not just the first.
    const bool pinned_fallback = profile.endpointMode == "custom-first" && next.endpointMode == "automatic";
    const auto display = transport_display_name(transport_id(next));
    const std::string counts = std::to_string(n) + " of " + std::to_string(kMaxAttempts) + " on ";
    const bool current = change_current_status(g, [&](CoreStatus& st) {
        st.state = "reconnecting";
        st.pid.reset();
        st.attempt = n;
        st.statusMessage = pinned_fallback
                               ? "The pinned endpoint failed" + kDot + "searching for a working one" + kDot + "retry " +
                                     counts + display + " in " + std::to_string(delay) + "s"
                               : reason + kDot + "retry " + counts + display + " in " + std::to_string(delay) + "s";
    });
    if (!current) return;
    if (pinned_fallback)
        push_log("supervisor", "warn",
                 "custom endpoint " + peer_or_unset(profile) + " failed; falling back to automatic discovery");
    push_log("supervisor", "warn",
             reason + "; retry " + counts + transport_id(next) + " in " + std::to_string(delay) + "s");
    // The texts give the pause in seconds, while the real wait is that number times the configured
    // unit.
    const auto wait = handle.timings().retry_backoff_unit * delay;
    start_thread([self = shared_from_this(), &handle, g, next, n, wait] {
        if (!self->wait_same_generation_for(g, wait, handle.timings().retry_wait_step)) return;
        auto started = self->start_core_attempt(handle, next, n, g, true);
        if (!started) self->handle_core_failure(handle, g, started.error());
    });
}

// Expects the connection to have been taken out by the caller. The ECH case is tested first
// because it ends a connection whatever autoReconnect says, and the sentences about 8 attempts
// would be untrue for it.
void Inner::finish_failed_connection(std::uint64_t g, const CoreProfile& profile, const std::string& reason) {
    std::string text;
    if (is_ech_failure(reason)) text = reason + ". Change the ECH/resolver settings or reconnect to retry.";
    else if (profile.autoReconnect && profile.endpointMode == "custom-only")
        text = "The pinned endpoint " + peer_or_unset(profile) +
               " never answered. Stopped after 8 attempts \u2014 "
               "switch Endpoint back to Automatic to search instead.";
    else if (profile.autoReconnect) text = reason + ". Stopped after 8 attempts.";
    else text = reason + ". Not retried, because \"keep me connected\" is off.";
    // With the kill switch on and the proxy pointed at the program, the proxy
    // stays and holds traffic; the status says so, so the page offers to put
    // it back.
    hold_traffic(g);
    const bool held = profile.killSwitch && proxy_target_held();
    // When a stop or a newer connection has moved the generation on, the proxy and the kept ports
    // are no longer this failure's to touch.
    if (!show_given_up(g, text, held)) return;
    // Without "keep me connected" nothing was retried, and the log says so.
    push_log("supervisor", "error",
             profile.autoReconnect ? "gave up after 8 attempts: " + reason
                                   : "not retried, because \"keep me connected\" is off: " + reason);
    if (held) {
        push_log("supervisor", "warn",
                 "the tunnel is down and the system proxy has been left pointing at it, so traffic fails instead of "
                 "leaving in the clear. Disconnect to put it back.");
        return;
    }
    restore_system_proxy();
    // Nothing holds traffic any more: the ports kept for the next child go.
    release_core_port();
    engine_port.release();
}

void Inner::handle_engine_ended(std::uint64_t g, std::string reason) {
    // Its port stays the program's, answering as the hold does, until the
    // next engine is started (or the connection ends).
    if (const auto chain = services_copy().chain) {
        // The listener copy is taken before chain->stop() below.
        engine_port.keep(chain->take_listener_copy());
        answer_on_kept_port(engine_port, "the chain engine");
    }
    bool direct = false;
    {
        std::lock_guard lock(connection_mutex);
        if (!connection || connection->generation != g) return;
        direct = connection->profile.carriers.core_alone();
    }
    // The reason opens a sentence in the status. The cast is needed because std::toupper is
    // undefined for negative char values.
    if (!reason.empty()) reason[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(reason[0])));
    push_log("supervisor", "error", reason + "; the connection it carried has failed");
    if (!direct) {
        handle_hop_stopped(g, "The chain engine");
        return;
    }
    // The whole connection starts again (or is held): the core goes too,
    // and the next "connected" starts the engine in front of the new one.
    hold_traffic(g);
    std::unique_ptr<platform::Child> core;
    {
        std::lock_guard lock(core_mutex);
        // Moving the core out under the lock makes its exit monitor find none and return, so this
        // end is not counted as a second failure. Terminating it waits until the lock is released.
        if (generation.load() == g) core = std::move(core_child);
    }
    if (core) core->terminate();
    if (const auto chain = services_copy().chain) chain->stop();
    if (auto* handle = app.load()) handle_core_failure(*handle, g, std::move(reason));
}

bool Inner::show_given_up(std::uint64_t g, const std::string& why, bool blocking) {
    return change_current_status(g, [&](CoreStatus& st) {
        st.state = "error";
        st.pid.reset();
        st.statusMessage.reset();
        st.attempt = 0;
        st.blocking = blocking;
        st.lastError = why;
        if (!blocking) return;
        // "It failed." gets " Traffic is being held..." and "It failed" gets ". Traffic is being
        // held...", so exactly one full stop stands between them.
        st.lastError->append(why.ends_with('.') ? kHeldText.substr(1) : kHeldText);
        held_words = HeldWords{*st.lastError, why, false};
    });
}

// Ends a connection for good without a retry. Whoever takes the connection out does the rest; a
// second call for the same generation finds nothing and returns. Traffic is held before the share
// and the processes stop, so that nothing leaves in the clear as they go.
void Inner::give_up_connection(std::uint64_t g, const std::string& reason) {
    std::optional<ActiveConnection> taken;
    {
        std::lock_guard lock(connection_mutex);
        if (connection && connection->generation == g) taken = std::exchange(connection, std::nullopt);
    }
    if (!taken) return;
    hold_traffic(g);
    const bool held = taken->profile.killSwitch && proxy_target_held();
    if (taken->profile.lanShare.enabled)
        if (const auto share = services_copy().lan_share) share->stop();
    stop_connection_processes();
    {
        std::lock_guard lock(hops_mutex);
        hops.reset();
    }
    if (!show_given_up(g, reason, held)) return;
    push_log("supervisor", "error", reason);
    if (!held) restore_system_proxy();
}

// Waits `total` in slices of at most `step` and returns false as soon as a slice reports that the
// generation moved on. A zero total skips the waiting and goes straight to the last check.
bool Inner::wait_same_generation_for(std::uint64_t g, std::chrono::milliseconds total, std::chrono::milliseconds step) {
    const auto deadline = std::chrono::steady_clock::now() + total;
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) break;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
        // The cast rounds down, so with 0.4 ms left the slice would be 0 and the loop would spin;
        // the added millisecond carries it past the deadline.
        if (!wait_same_generation(g, std::min(step, left + std::chrono::milliseconds(1)))) return false;
    }
    // Catches a change that came after the last slice, so a caller does not start a core for a
    // connection that has just ended.
    return generation.load() == g && !ending_now();
}

} // namespace core_supervisor
