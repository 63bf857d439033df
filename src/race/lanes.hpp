#pragma once
// The lanes of a race of ways out: which ways out a race tries and in which
// order, how the remembered route of this network shapes them, which one
// leads, and the profile, route and label of each. Pure computation.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "app_handle/app_handle.hpp"
#include "profile/profile.hpp"
#include "profile/stored.hpp"

namespace race {

using Recall = RouteMemory::Recall;

// One way out tried in a race.
struct Lane {
    std::optional<std::string> ech;     // the ECH setting this lane gives the core
    std::optional<std::string> variant; // "h2", "h3", "mim"; none: the profile's own protocol
    bool fragment = false;              // ClientHello fragmentation on
    CarrierKind carrier = CarrierKind::velcor;

    bool engine() const { return carrier == CarrierKind::velcor; }
    bool operator==(const Lane&) const = default;
};

// How long an engine lane that does not lead waits before it starts.
inline constexpr std::chrono::milliseconds kLaneStagger{3000};

// Engine lanes (three variants, then an ECH lane unless ECH is off), then
// psiphon and tor when available; the order of `available` does not matter.
std::vector<Lane> build_lanes(const CoreProfile& profile, const std::vector<CarrierKind>& available);
// Shapes the engine lanes after the remembered route and remedy; true when a
// lane runs the remembered route.
bool apply_recall(std::vector<Lane>& lanes, const CoreProfile& profile, const Recall& recall);
// The lane equal to the remembered route, else the first engine lane on h2.
std::optional<std::size_t> preferred_lane(const std::vector<Lane>& lanes, const CoreProfile& profile,
                                          const Recall& recall);
// Zero for the preferred lane and for Psiphon and Tor; `stagger` for the other engine lanes.
std::chrono::milliseconds lane_start_delay(const Lane& lane, std::size_t index, std::optional<std::size_t> preferred,
                                           std::chrono::milliseconds stagger = kLaneStagger);
// The profile this lane's trial runs with (the given profile unchanged).
CoreProfile lane_profile(const CoreProfile& profile, const Lane& lane);
// What the route memory stores when a lane run with this profile wins.
Route lane_route(CarrierKind carrier, const CoreProfile& lane_profile);
// "velcor h2+fragment+ech auto", "psiphon".
std::string lane_label(const Lane& lane);
// route-memory.json in the application directory; none when that is unknown.
std::optional<std::filesystem::path> route_memory_path(const app::AppHandle& app);

} // namespace race
