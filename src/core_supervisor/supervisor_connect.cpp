// From start_core to a running core watched by its threads: the connect,
// one start of the core, its output readers, the exit monitor, the health
// check and the change to a faster gateway.
#include <algorithm>

#include "carrier/carrier.hpp"
#include "core_supervisor/core_command.hpp"
#include "core_supervisor/supervisor_internal.hpp"
#include "platform/port_handover.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "profile/validation.hpp"

namespace core_supervisor {

namespace {

bool is_set(const std::optional<std::string>& text) { return text && !platform::trim_white_space(*text).empty(); }
const char* flag(bool value) { return value ? "true" : "false"; }

// Reads one output pipe of a core run line by line into handle_core_line.
// Lines that are not valid UTF-8 are dropped. Lives exactly as long as its
// pipe; the line handler decides per line whether `run` is still current.
// Tells `output` once the pipe's last line has been handled.
void read_core_output(Inner& inner, platform::UniqueFd pipe, std::string_view stream, CoreRun run, RunOutput& output) {
    platform::read_lines(pipe.get(), [&](std::string_view line) {
        if (platform::is_valid_utf8(line)) inner.handle_core_line(stream, line, run);
    });
    output.reader_done();
}

} // namespace

std::string transport_id(const CoreProfile& p) {
    if (p.protocol == "masque") return p.masqueTransport == "h2" ? "masque-h2" : "masque-h3";
    if (p.protocol == "wg") return "wireguard";
    if (p.protocol == "mim") return "masque-in-masque";
    if (p.protocol == "wom") return p.masqueTransport == "h2" ? "wireguard-over-masque-h2" : "wireguard-over-masque-h3";
    return "warp-in-warp";
}

std::string transport_display_name(std::string_view id) {
    if (id == "masque-h2") return "MASQUE H2";
    if (id == "masque-h3") return "MASQUE H3";
    if (id == "wireguard") return "WireGuard";
    if (id == "masque-in-masque") return "MASQUE in MASQUE";
    if (id == "wireguard-over-masque-h2") return "WireGuard over MASQUE H2";
    if (id == "wireguard-over-masque-h3") return "WireGuard over MASQUE H3";
    return "WARP in WARP";
}

std::string start_summary(const CoreProfile& p, std::uint32_t attempt) {
    const bool ech_on = is_set(p.ech) && !platform::ascii_iequals(platform::trim_white_space(*p.ech), "off");
    std::string s = "session transport=" + transport_id(p);
    s += " scan=" + p.scanMode;
    s += " ip=" + p.ipFamily;
    s += " noize=" + p.noize;
    s += std::string(" fragment=") + flag(p.fragmentClientHello);
    s += std::string(" dataCheck=") + flag(p.dataCheck);
    s += std::string(" quickReconnect=") + flag(p.quickReconnect);
    s += " perf=" + p.performanceProfile;
    s += " validate=" + std::to_string(p.validateSecs) + "s";
    s += " startup=" + std::to_string(p.startupSecs) + "s";
    s += " endpoint=" + p.endpointMode;
    s += std::string(" peerPinned=") + flag(is_set(p.peer));
    s += std::string(" zeroTrust=") + flag(is_set(p.team));
    s += std::string(" gateway=") + flag(p.gateway);
    s += std::string(" tlsCiphersSet=") + flag(is_set(p.tlsCiphers));
    s += std::string(" tlsGroupsSet=") + flag(is_set(p.tlsGroups));
    s += std::string(" greaseDisabled=") + flag(p.disableGrease);
    s += std::string(" echOn=") + flag(ech_on);
    s += std::string(" echResolverSet=") + flag(is_set(p.echResolver));
    s += std::string(" echDomainSet=") + flag(is_set(p.echDomain));
    s += std::string(" enrollAddressSet=") + flag(is_set(p.enrollAddress));
    s += " attempt=" + std::to_string(attempt);
    return s;
}

std::string exit_message(const platform::ExitStatus& status) {
    if (status.success()) return "The Velcor core exited";
    return "The Velcor core exited with " + status.text();
}

void Inner::offer_kept_port(platform::PortHandover& handover, KeptPort& port, std::string_view whose) {
    port.offer_to(handover, [this, whose = std::string(whose)](const std::string& why) {
        push_log("supervisor", "warn",
                 "the port of " + whose +
                     " is free for a moment before the next process binds it, as it cannot be "
                     "handed over: " +
                     why);
    });
}

platform::Result<void> Inner::start_core_attempt(app::AppHandle& handle, const CoreProfile& profile,
                                                 std::uint32_t attempt, std::uint64_t g, bool watch) {
    auto core = locate_checked_core(handle, profile);
    if (!core) return std::move(core).take_error();
    auto command = build_core_command(handle, profile, core->path);
    if (!command) return std::move(command).take_error();
    command->pipe_output = true;

    // Every path here holds traffic before it starts a core again; the new
    // core may want the port the old one had, and takes it as it binds it.
    command->handover = std::make_shared<platform::PortHandover>();
    offer_kept_port(*command->handover, core_port, "the core");
    auto spawned = platform::spawn(*command);
    if (!spawned) return platform::fail("failed to start Velcor core: " + spawned.error());
    std::unique_ptr<platform::Child> child = std::move(*spawned);
    const auto pid = static_cast<std::uint32_t>(child->pid());
    auto out = child->take_stdout();
    auto err = child->take_stderr();

    std::unique_ptr<platform::Child> displaced;
    {
        std::lock_guard lock(core_mutex);
        if (generation.load() != g) {
            // A stop or a newer connection came in meanwhile: this run is not
            // wanted. Its pipes close with it.
            child->terminate();
            return {};
        }
        displaced = std::exchange(core_child, std::move(child));
        // A core still held here belongs to an older start; end and reap it
        // rather than leaving it running unwatched.
        if (displaced) displaced->terminate();
    }
    if (on_core_stored) on_core_stored();

    // Stored under the current generation, but a stop may have come in
    // since: it owns the status then, and this run is already ended.
    const bool current = change_current_status(g, [&](CoreStatus& st) {
        const auto id = transport_id(profile);
        CoreStatus s;
        s.state = "starting";
        s.pid = pid;
        s.corePath = core->path.string();
        s.version = core->version;
        s.transport = id;
        s.socksAddress = profile.socksAddress;
        s.startedAt = unix_time_ms();
        if (attempt > 0)
            s.statusMessage = "Attempt " + std::to_string(attempt) + " of " + std::to_string(kMaxAttempts) + " on " +
                              transport_display_name(id);
        s.attempt = attempt;
        s.maxAttempts = kMaxAttempts;
        // An attempt made while traffic is held leaves it held until the
        // core carries (or the proxy is put back): the status keeps saying so.
        s.blocking = st.blocking;
        st = std::move(s);
    });
    if (!current) return {};
    push_log("supervisor", "info", start_summary(profile, attempt));

    const CoreRun run{g, pid};
    auto output = std::make_shared<RunOutput>(int{out.valid()} + int{err.valid()});
    if (out.valid())
        start_thread([self = shared_from_this(), pipe = std::move(out), run, output]() mutable {
            read_core_output(*self, std::move(pipe), "stdout", run, *output);
        });
    if (err.valid())
        start_thread([self = shared_from_this(), pipe = std::move(err), run, output]() mutable {
            read_core_output(*self, std::move(pipe), "stderr", run, *output);
        });
    if (watch) {
        // Given the profile's connect deadline: a core that never gets ready
        // is a failed start, not a "scanning" without end.
        const auto ready_by =
            std::chrono::steady_clock::now() + handle.timings().core_hop_deadline_unit * connect_deadline_secs(profile);
        start_thread([self = shared_from_this(), &handle, g, ready_by, secs = connect_deadline_secs(profile), output] {
            self->watch_core_exit(handle, g, ReadyBy{ready_by, secs}, output);
        });
        // One health check per connection: this run's replaces the one an
        // earlier run of it (a retry) started, which ends now.
        std::uint64_t check = 0;
        {
            std::lock_guard lock(wake_mutex);
            check = ++health_check;
        }
        wake.notify_all();
        start_thread([self = shared_from_this(), &handle, g, check] { self->run_health_check(handle, g, check); });
    }
    return {};
}

std::string not_connected_in(std::uint64_t secs) { return "Velcor did not connect in " + std::to_string(secs) + "s"; }

void Inner::watch_core_exit(app::AppHandle& handle, std::uint64_t g, std::optional<ReadyBy> ready_by,
                            std::shared_ptr<RunOutput> output) {
    platform::UniqueFd ended;
    pid_t pid = -1;
    {
        std::lock_guard lock(core_mutex);
        if (!core_child) return;
        ended = core_child->end_signal();
        pid = core_child->pid();
    }
    const auto period = handle.timings().core_exit_poll;
    for (;;) {
        // The end signal wakes this at the moment the core ends, so traffic
        // is held before anything else can take its port; the period only
        // bounds how late a stop or the deadline is noticed (and is the poll
        // itself where the system gives no such signal).
        auto step = period;
        if (ready_by) {
            const auto left = ready_by->until - std::chrono::steady_clock::now();
            step = std::clamp(std::chrono::ceil<std::chrono::milliseconds>(left), std::chrono::milliseconds(0), period);
        }
        if (ended.valid()) (void)platform::ended_within(ended.get(), step);
        else if (!wait_same_generation(g, step)) return;
        if (generation.load() != g || ending_now()) return;
        if (ready_by) {
            std::lock_guard lock(status_mutex);
            if (status.pid == static_cast<std::uint32_t>(pid) && status.state == "connected") ready_by.reset();
        }
        const bool late = ready_by && std::chrono::steady_clock::now() >= ready_by->until;
        std::string message;
        std::unique_ptr<platform::Child> late_core;
        bool exited = false;
        {
            std::lock_guard lock(core_mutex);
            // A newer run of the connection has a monitor of its own.
            if (!core_child || core_child->pid() != pid) return;
            const auto polled = core_child->poll();
            if (polled && !*polled && !late) continue;
            if (polled && !*polled) late_core = std::move(core_child);
            else core_child.reset();
            exited = polled && *polled;
            message = late_core ? not_connected_in(ready_by->secs)
                      : polled  ? exit_message(**polled)
                                : "Cannot monitor the Velcor core: " + polled.error();
        }
        if (late_core) late_core->terminate();
        // The last words of a core that exited (an ECH failure, say) decide
        // what its end means: the exit is judged once its output has been read
        // to the end. The pipes close when the core and whatever it started
        // have ended; one a process of its own still holds does not stall the
        // judgement. Traffic does not wait for them: it holds, and the status
        // stops saying "connected", the moment the end is seen.
        if (exited && output) {
            hold_at_core_end(g, [&] {
                change_current_status(g, [&](CoreStatus& st) {
                    if (st.state != "connected") return;
                    st.state = "reconnecting";
                    st.pid.reset();
                    st.statusMessage = message;
                });
            });
            if (!output->wait_read(handle.timings().core_output_after_exit))
                push_log("supervisor", "warn",
                         "the output of the Velcor core stayed open after it ended (a process it started may hold "
                         "it); its end is judged without its last lines");
        }
        handle_core_failure(handle, g, std::move(message));
        return;
    }
}

void Inner::run_health_check(app::AppHandle& handle, std::uint64_t g, std::uint64_t check) {
    // The program wires the round-trip probe in at setup; a supervisor built
    // without that step has nothing to measure with and runs no check.
    const auto probe = services_copy().probe;
    if (!probe) return;
    const auto period = handle.timings().health_check_period;
    // False once the connection moved on or a newer run's check replaced this one.
    const auto wait_mine = [&] {
        std::unique_lock lock(wake_mutex);
        const auto gone = [&] { return ending || generation.load() != g || health_check != check; };
        wake.wait_for(lock, period, gone);
        return !gone();
    };
    int slow = 0;
    for (;;) {
        if (!wait_mine()) return;
        std::string state, socks;
        {
            std::lock_guard lock(status_mutex);
            state = status.state;
            socks = status.socksAddress;
        }
        if (state != "connected") {
            slow = 0;
            continue;
        }
        if (!is_socket_address(socks)) return;
        const auto ms = probe->latency_ms(socks);
        if (!ms || !(*ms < static_cast<double>(handle.timings().health_slow_threshold.count()))) ++slow;
        else slow = 0;
        if (slow >= kSlowChecksInARow) {
            if (generation.load() == g) seek_faster_gateway(handle, g);
            return;
        }
    }
}

void Inner::seek_faster_gateway(app::AppHandle& handle, std::uint64_t g) {
    CoreProfile profile;
    {
        std::lock_guard lock(connection_mutex);
        if (!connection || connection->generation != g) return;
        connection->profile.quickReconnect = false;
        connection->failures = 0;
        profile = connection->profile;
    }
    push_log("supervisor", "warn",
             "this gateway has been slower than 2000ms for 3 checks in a row; searching for a better one rather "
             "than staying on it");
    // The proxy, the share and the engine hold before the core they lead to
    // ends, so nothing dials its freed port. With the kill switch on and the
    // system proxy pointed at us, it stays there: putting the user's
    // settings back would send traffic in the clear while the new core comes
    // up. Otherwise it goes back.
    hold_traffic(g);
    if (!(profile.killSwitch && proxy_target_held())) restore_system_proxy();
    const auto next = advance_generation();
    std::unique_ptr<platform::Child> old;
    {
        std::lock_guard lock(core_mutex);
        old = std::move(core_child);
    }
    if (old) old->terminate();
    // Its port answers as held until the next core takes it.
    answer_on_kept_port(core_port, "the core");
    {
        std::lock_guard lock(connection_mutex);
        connection = ActiveConnection{profile, next, 0};
    }
    change_status([&](CoreStatus& st) {
        st.state = "reconnecting";
        st.pid.reset();
        restart_reason = RestartReason{next, "Finding a faster gateway"};
    });
    auto started = start_core_attempt(handle, profile, 0, next, true);
    if (!started) handle_core_failure(handle, next, started.error());
}

void Inner::fit_leftovers_to(std::uint64_t g, const CoreProfile& profile) {
    const FollowUps s = services_copy();
    if (before_fitting_leftovers_for_testing) before_fitting_leftovers_for_testing();
    // Under the landing lock, as a decision of `g` lands: a stop that moved
    // the generation on either came first, and nothing is touched here, or
    // passes through after this and closes what was opened.
    std::lock_guard land(landing_mutex);
    if (generation.load() != g) return;
    if (s.lan_share)
        if (auto fitted = s.lan_share->fit(profile.lanShare))
            push_log("supervisor", fitted->ok() ? "info" : "warn", fitted->ok() ? **fitted : fitted->error());
    // A proxy left on the held bridge would show the blocked page to every
    // application while this connection carries without one.
    if (!profile.systemProxy && proxy_target_held()) {
        push_log("supervisor", "info", "this connection sets no system proxy, so yours is put back");
        restore_system_proxy();
    }
}

} // namespace core_supervisor

platform::Result<CoreStatus> CoreSupervisor::connect(app::AppHandle& app, CoreProfile profile,
                                                     std::optional<std::uint64_t> asked) {
    auto& in = *inner_;
    if (auto valid = validate_profile(profile); !valid) return std::move(valid).take_error();
    if (auto repeated = carrier::repeated_carrier(profile.carriers)) return platform::fail(std::move(*repeated));
    {
        std::lock_guard lock(in.core_mutex);
        if (in.core_child) return platform::fail("Velcor core is already running");
    }
    if (const CoreStatus now = status(); now.blocking && connection_active())
        return platform::fail(std::string(core_supervisor::kHolding));
    std::uint64_t g = 0;
    {
        // Checked and taken under one lock, so a search claimed meanwhile
        // cannot slip in between.
        std::lock_guard lock(in.connection_mutex);
        // A stop the page asked for after this start has begun already:
        // the start is over before it began.
        if (asked && *asked < in.stop_asked) return platform::fail(core_supervisor::stopped_while_starting());
        if (in.connection)
            return platform::fail(in.connection->profile.carriers.core_alone()
                                      ? "Velcor core is already running"
                                      : in.connection->profile.carriers.label() + " is already running");
        if (in.search.running()) return platform::fail(std::string(core_supervisor::kConnectWhileSearching));
        in.app.store(&app);
        in.connect_asked = asked.value_or(0);
        g = in.advance_generation();
        in.connection = core_supervisor::ActiveConnection{profile.clone(), g, 0};
    }
    in.push_log("supervisor", "info", "the way out is " + profile.carriers.label());
    in.fit_leftovers_to(g, profile);
    if (!profile.carriers.core_alone()) {
        std::lock_guard serial(in.chained_start_mutex);
        auto chained = in.start_chained_connection(app, profile, g);
        if (!chained) in.finish_failed_chained_start(g, chained.error(), false);
        return chained;
    }
    auto started = in.start_core_attempt(app, profile, 0, g, true);
    if (!started) {
        std::lock_guard lock(in.connection_mutex);
        if (in.connection && in.connection->generation == g) in.connection.reset();
        return std::move(started).take_error();
    }
    return status();
}
