// The race itself and the race_carriers body: lanes started together, the
// winner chosen, the route memory written, the carriers stopped.
#include "race/race.hpp"

#include <algorithm>
#include <cctype>
#include <thread>
#include <utility>

#include "core_supervisor/core_command.hpp"
#include "platform/detached_threads.hpp"
#include "platform/text.hpp"
#include "profile/validation.hpp"
#include "race/race_internal.hpp"

namespace race {
namespace {

using internal::Clock;
using internal::OutcomeMessage;

// Quoted by the log lines; the waits themselves come from Timings.
constexpr int kStaggerSecsText = 3;
constexpr int kGraceSecsText = 3;

std::uint64_t unix_now() {
    auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

std::uint64_t whole_seconds_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - start).count());
}

app::Json optional_text(const std::optional<std::string>& v) { return v ? app::Json(*v) : app::Json(nullptr); }

WinningRoute winning_route(const OutcomeMessage& won, const CoreProfile& profile, std::uint64_t seconds) {
    const Lane& lane = won.lane;
    WinningRoute w;
    w.carrier = lane.carrier;
    if (lane.variant == "h2" || lane.variant == "h3") {
        w.masqueTransport = lane.variant;
        w.protocol = "masque";
    } else if (lane.variant == "mim") {
        w.protocol = "mim";
    }
    if (lane.engine()) {
        CoreProfile p = lane_profile(profile, lane);
        w.fragmentClientHello = p.fragmentClientHello;
        w.ech = p.ech;
        if (won.outcome.text) {
            w.endpointMode = "custom-first";
            w.peer = won.outcome.text;
        } else if (profile.endpointMode == "custom-only") {
            w.endpointMode = "custom-first";
        }
    }
    w.seconds = seconds;
    return w;
}

// One report as it arrives: logged, then kept, and its lane marked as reported.
void report(const RaceInput& in, const OutcomeMessage& m, RaceResult& result, std::vector<bool>& reported) {
    CoreSupervisor& supervisor = in.supervisor;
    for (std::size_t i = 0; i < in.lanes.size(); ++i)
        if (!reported[i] && in.lanes[i] == m.lane) {
            reported[i] = true;
            break;
        }
    const std::string label = lane_label(m.lane);
    const std::string secs = std::to_string(m.seconds);
    if (m.outcome.carried)
        supervisor.push_log("supervisor", "info", "searching: " + label + " carried traffic after " + secs + "s");
    else
        supervisor.push_log(
            "supervisor", "warn",
            "searching: " + label + " did not carry after " + secs + "s -- " + m.outcome.text.value_or(""));
    result.lanes.push_back({m.lane.carrier, m.lane.variant, m.outcome.carried, m.outcome.text, m.seconds});
}

// Where a route memory that cannot be used is said.
std::function<void(const std::string&)> memory_warnings(CoreSupervisor& supervisor) {
    return [&supervisor](const std::string& sentence) {
        supervisor.push_log("supervisor", "warn", "searching: " + sentence);
    };
}

// The route memory after the decision (only with a network key and a path).
void remember(const RaceInput& in, const std::optional<OutcomeMessage>& winner, const RaceResult& result,
              std::size_t engine_lanes, const std::vector<std::shared_ptr<internal::RemedySlot>>& remedies) {
    std::size_t engine_reports = 0;
    bool engine_carried = false;
    for (const auto& r : result.lanes)
        if (r.carrier == CarrierKind::velcor) {
            ++engine_reports;
            engine_carried = engine_carried || r.carried;
        }
    const bool engines_failed = engine_lanes > 0 && engine_reports == engine_lanes && !engine_carried;
    std::optional<Remedy> remedy;
    for (const auto& slot : remedies)
        if (auto value = slot->get()) remedy = value;
    const std::uint64_t now = in.services.now ? in.services.now() : unix_now();

    auto loaded = RouteMemory::load(*in.memory_path, memory_warnings(in.supervisor));
    if (!loaded.may_save) return; // said: the user's file stays
    RouteMemory& memory = loaded.memory;
    if (winner)
        memory.record_win(*in.network_key, lane_route(winner->lane.carrier, lane_profile(in.profile, winner->lane)),
                          now);
    if ((!winner || !winner->lane.engine()) && (remedy || (engines_failed && in.matched)))
        memory.record_engine_failure(*in.network_key, engines_failed && in.matched, remedy, now);
    if (auto saved = memory.save(*in.memory_path); !saved)
        in.supervisor.push_log("supervisor", "warn", "searching: could not remember this network: " + saved.error());
}

// Ends Psiphon and Tor, including a start that was under way at the decision.
void stop_carriers(internal::RaceShared& shared) {
    auto stop_both = [&] {
        if (shared.services.psiphon) shared.services.psiphon->stop();
        if (shared.services.tor) shared.services.tor->stop();
    };
    stop_both();
    if (shared.trials.wait_starts()) stop_both();
}

// A stop or the program's exit ends the race where it stands: the workers and trials
// give up, and the receiving stops waiting for them.
void arm_search_cancel(CoreSupervisor& supervisor, const std::shared_ptr<internal::RaceShared>& shared,
                       std::weak_ptr<internal::ChannelState> channel) {
    supervisor.set_search_cancel([weak = std::weak_ptr(shared), weak_channel = std::move(channel)] {
        if (auto s = weak.lock()) {
            s->abandoned = true;
            s->cancel.set();
            s->trials.end_all();
        }
        if (auto c = weak_channel.lock()) c->interrupt();
    });
}

// The search shown, and the lanes it runs logged.
void announce_lanes(const RaceInput& in) {
    CoreSupervisor& supervisor = in.supervisor;
    if (in.matched)
        supervisor.push_log("supervisor", "info",
                            "searching: this network got out on the engine last time; its lane runs the same way");
    supervisor.set_searching(true, "Trying " + std::to_string(in.lanes.size()) + " ways out at once");
    std::string labels;
    for (const auto& lane : in.lanes) labels += (labels.empty() ? "" : ", ") + lane_label(lane);
    supervisor.push_log("supervisor", "info",
                        "searching: " + labels + " (preferred engine route leads recovery by " +
                            std::to_string(kStaggerSecsText) + "s)");
}

// Whatever way the race is left, nothing it started is left running: the
// lanes give up, every trial core is ended, and no start of a way out is
// under way any more. The workers themselves are not waited for; what they
// still touch they hold themselves.
struct WindDown {
    internal::RaceShared& shared;
    CoreSupervisor& supervisor;
    bool done = false;
    bool answered = false;
    void down() {
        if (std::exchange(done, true)) return;
        shared.cancel.set();
        shared.trials.end_all();
        stop_carriers(shared);
    }
    ~WindDown() {
        down();
        if (!answered) supervisor.set_searching(false, std::nullopt);
        supervisor.set_search_cancel(nullptr);
    }
};

// One worker thread per lane, each with the slot its trial puts a remedy in;
// the slots, in lane order. The sender goes with the workers: the channel
// closes once the last of them is done.
std::vector<std::shared_ptr<internal::RemedySlot>> start_lanes(const RaceInput& in,
                                                               const std::shared_ptr<internal::RaceShared>& shared,
                                                               internal::Sender sender) {
    std::vector<std::shared_ptr<internal::RemedySlot>> remedies;
    for (std::size_t i = 0; i < in.lanes.size(); ++i) {
        auto slot = std::make_shared<internal::RemedySlot>();
        remedies.push_back(slot);
        auto delay = lane_start_delay(in.lanes[i], i, in.preferred, shared->timings.race_lane_stagger);
        platform::background_threads().start(
            [lane = in.lanes[i], delay, base = in.profile, &app = in.app, shared, sender, slot] {
                try {
                    internal::race_worker(lane, delay, base, app, shared, sender, slot);
                } catch (...) {
                    // The lane goes missing from the reports (the collector
                    // says so); why is said here.
                    shared->log("supervisor", "error",
                                "searching: " + lane_label(lane) +
                                    " broke off on an unexpected error: " + platform::current_exception_text());
                }
            });
    }
    return remedies;
}

// Receives until one outcome per lane, the channel closes, or the grace ends,
// each report logged and kept in `result`. An engine lane that carries wins
// at once; another carrier wins once every engine lane has failed, or when
// the grace it gives the engine ends.
std::optional<OutcomeMessage> await_winner(internal::Receiver& receiver, const RaceInput& in, std::size_t engine_lanes,
                                           const app::Timings& timings, RaceResult& result,
                                           std::vector<bool>& reported) {
    std::optional<OutcomeMessage> provisional;
    Clock::time_point grace_end{};
    std::size_t engine_reports = 0;
    while (result.lanes.size() < in.lanes.size()) {
        auto m = provisional ? receiver.recv_until(grace_end) : receiver.recv();
        if (!m) break;
        report(in, *m, result, reported);
        if (m->lane.engine()) ++engine_reports;
        if (!m->outcome.carried) continue;
        if (m->lane.engine()) return m;
        if (provisional) continue;
        if (engine_reports == engine_lanes) return m;
        in.supervisor.push_log("supervisor", "info",
                               "searching: " + lane_label(m->lane) + " answered first; giving the engine " +
                                   std::to_string(kGraceSecsText) + "s to answer too");
        provisional = std::move(m);
        grace_end = Clock::now() + timings.race_engine_grace;
    }
    return provisional;
}

// The winner's route kept in `result`, and the decision logged.
void announce_decision(const RaceInput& in, const std::optional<OutcomeMessage>& winner, std::uint64_t decided_after,
                       RaceResult& result) {
    if (winner) {
        result.winner = winning_route(*winner, in.profile, decided_after);
        in.supervisor.push_log("supervisor", "info",
                               "searching: settled on " + std::string(carrier_kind_name(winner->lane.carrier)) +
                                   " after " + std::to_string(decided_after) + "s");
    } else {
        in.supervisor.push_log("supervisor", "error",
                               "searching: no way out carried traffic; the lines above say how each one failed");
    }
}

// A stopped race answers for every lane: those that had not reported were
// stopped while they tried, or before their turn came.
void list_stopped_lanes(const RaceInput& in, const std::vector<bool>& reported, Clock::duration stopped_after,
                        const app::Timings& timings, RaceResult& result) {
    const auto seconds =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(stopped_after).count());
    for (std::size_t i = 0; i < in.lanes.size(); ++i) {
        if (reported[i]) continue;
        const Lane& lane = in.lanes[i];
        const bool started = stopped_after >= lane_start_delay(lane, i, in.preferred, timings.race_lane_stagger);
        result.lanes.push_back({lane.carrier, lane.variant, false,
                                std::string(started ? internal::kStoppedByUser : internal::kNotStarted), seconds});
    }
}

// The lanes still running give up at once; the `missing` reports still to
// come are logged after the answer, by a thread of their own.
void collect_late_reports(internal::Receiver receiver, const internal::RaceShared& shared, std::size_t missing) {
    platform::background_threads().start([receiver = std::move(receiver), log = shared.log, missing,
                                          wait = shared.timings.race_collector_wait]() mutable {
        internal::race_collector(std::move(receiver), log, missing, wait);
    });
}

} // namespace

app::Json write_race_result(const RaceResult& result) {
    app::Json winner = nullptr;
    if (result.winner) {
        const WinningRoute& w = *result.winner;
        winner = app::Json::object();
        winner["carrier"] = std::string(carrier_kind_name(w.carrier));
        winner["masqueTransport"] = optional_text(w.masqueTransport);
        winner["protocol"] = optional_text(w.protocol);
        winner["fragmentClientHello"] = w.fragmentClientHello ? app::Json(*w.fragmentClientHello) : app::Json(nullptr);
        winner["ech"] = optional_text(w.ech);
        winner["endpointMode"] = optional_text(w.endpointMode);
        winner["peer"] = optional_text(w.peer);
        winner["seconds"] = w.seconds;
    }
    app::Json lanes = app::Json::array();
    for (const auto& r : result.lanes) {
        app::Json lane = app::Json::object();
        lane["carrier"] = std::string(carrier_kind_name(r.carrier));
        lane["transport"] = optional_text(r.transport);
        lane["outcome"] = r.carried ? "carried" : "failed";
        lane["detail"] = optional_text(r.detail);
        lane["seconds"] = r.seconds;
        lanes.push_back(std::move(lane));
    }
    app::Json out = app::Json::object();
    out["winner"] = std::move(winner);
    out["lanes"] = std::move(lanes);
    return out;
}

std::optional<Remedy> classify_tls_failure(std::string_view line) {
    const std::string lower = platform::ascii_lower(line);
    auto holds = [&](std::string_view words) { return lower.find(words) != std::string::npos; };
    if (holds("ech required") || holds("tls alert 121")) return Remedy::ech;
    if (holds("unrecognised name") || holds("unrecognized name")) return Remedy::fragment;
    return std::nullopt;
}

std::vector<CarrierKind> carriers_available(const RaceServices& services) {
    std::vector<CarrierKind> kinds{CarrierKind::velcor};
    if (services.psiphon) kinds.push_back(CarrierKind::psiphon);
    if (services.tor) kinds.push_back(CarrierKind::tor);
    return kinds;
}

RaceResult race_ways_out(RaceInput in) {
    const auto race_start = Clock::now();
    auto shared = std::make_shared<internal::RaceShared>();
    shared->timings = in.app.timings();
    shared->services = in.services;
    shared->log = in.supervisor.log().sink();
    auto channel = internal::make_channel();
    CoreSupervisor& supervisor = in.supervisor;

    arm_search_cancel(supervisor, shared, channel.state);
    announce_lanes(in);
    const auto engine_lanes = static_cast<std::size_t>(
        std::count_if(in.lanes.begin(), in.lanes.end(), [](const Lane& l) { return l.engine(); }));

    WindDown wind{*shared, supervisor};
    const auto remedies = start_lanes(in, shared, std::move(channel.sender));

    RaceResult result;
    std::vector<bool> reported(in.lanes.size(), false);
    std::optional<OutcomeMessage> winner =
        await_winner(channel.receiver, in, engine_lanes, shared->timings, result, reported);
    const auto decided_at = Clock::now();
    const std::uint64_t decided_after = whole_seconds_since(race_start);

    wind.down();
    if (shared->abandoned) {
        // A stop or the program's exit ended it: nothing of this race is
        // worth keeping, and no winner is answered to connect with.
        supervisor.push_log("supervisor", "info", "searching: stopped before it settled on a way out");
        list_stopped_lanes(in, reported, decided_at - race_start, shared->timings, result);
        return result;
    }
    if (in.network_key && in.memory_path) remember(in, winner, result, engine_lanes, remedies);
    announce_decision(in, winner, decided_after, result);
    supervisor.set_searching(false, std::nullopt);
    wind.answered = true;

    if (const std::size_t missing = in.lanes.size() - result.lanes.size(); missing > 0)
        collect_late_reports(std::move(channel.receiver), *shared, missing);
    return result;
}

platform::Result<RaceResult> race_carriers(app::AppHandle& app, CoreSupervisor& supervisor, const CoreProfile& profile,
                                           const RaceServices& services) {
    if (auto valid = validate_profile(profile); !valid) return std::move(valid).take_error();
    switch (supervisor.claim_search()) {
        case CoreSupervisor::SearchClaim::connection_active:
            return platform::fail(std::string(kDisconnectBeforeSearching));
        case CoreSupervisor::SearchClaim::search_running:
            return platform::fail(std::string(kSearchAlreadyRunning));
        case CoreSupervisor::SearchClaim::closing:
            return platform::fail(std::string(kClosing));
        case CoreSupervisor::SearchClaim::claimed:
            break;
    }
    // Held until the race has answered, its lanes and carriers stopped.
    struct Release {
        CoreSupervisor& supervisor;
        ~Release() { supervisor.release_search(); }
    } release{supervisor};

    std::vector<Lane> lanes = build_lanes(profile, carriers_available(services));
    auto memory_path = route_memory_path(app);
    auto key = core_supervisor::network_key(*services.adapters);
    Recall recall;
    if (memory_path && key) {
        auto loaded = RouteMemory::load(*memory_path, memory_warnings(supervisor));
        recall = loaded.memory.recall(*key, services.now ? services.now() : unix_now());
        // A file that could not be used nor set aside is left to the user.
        if (!loaded.may_save) memory_path.reset();
    }
    const bool matched = apply_recall(lanes, profile, recall);
    const auto preferred = preferred_lane(lanes, profile, recall);
    return race_ways_out(RaceInput{preferred, app, std::move(lanes), profile, std::move(key), std::move(memory_path),
                                   supervisor, matched, services});
}

} // namespace race
