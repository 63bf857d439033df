/*
 * Turns a profile and what is remembered of the network into the list of attempts a race runs.
 * build_lanes makes the list, apply_recall then adjusts its engine lanes in place, and
 * preferred_lane picks the leader; that order matters, because the leader is found by comparing
 * the routes the adjusted lanes would store. lane_profile turns a lane into the settings of its
 * trial, and lane_route turns those settings back into the form the route memory keeps. No state
 * is held between calls.
 */
#include "race/lanes.hpp"

#include <algorithm>
#include <string_view>

#include "platform/text.hpp"

namespace race {
namespace {

using platform::trim_ascii;

bool is_off(std::string_view text) { return platform::ascii_iequals(trim_ascii(text), "off"); }

// The profile's ECH text is set: present and not blank ("off" counts as set).
bool ech_set(const CoreProfile& profile) { return profile.ech && !trim_ascii(*profile.ech).empty(); }

Lane engine_lane(std::optional<std::string> variant) {
    Lane lane;
    lane.variant = std::move(variant);
    return lane;
}

bool runs_over_masque(std::string_view protocol) {
    return protocol == "masque" || protocol == "wom" || protocol == "mim";
}

// The variant a remembered route asks for: none when no lane runs it, an
// empty optional inside when it is the lane without a variant.
std::optional<std::optional<std::string>> target_variant(const Route& route, const CoreProfile& profile) {
    // lane_route stores no protocol for Psiphon and Tor, so their routes match no engine lane
    // here.
    if (!route.protocol) return std::nullopt;
    const std::string& protocol = *route.protocol;
    // A "mim" profile has no lane with the variant "mim": its lane without a variant already runs
    // that protocol. The empty inner optional says so.
    if (protocol == "mim")
        return profile.protocol == "mim" ? std::optional<std::string>() : std::optional<std::string>("mim");
    if (protocol == "masque") return route.transport;
    if (protocol == profile.protocol) return std::optional<std::string>();
    return std::nullopt;
}

} // namespace

std::vector<Lane> build_lanes(const CoreProfile& profile, const std::vector<CarrierKind>& available) {
    auto has = [&](CarrierKind kind) { return std::find(available.begin(), available.end(), kind) != available.end(); };
    std::vector<Lane> lanes;
    if (has(CarrierKind::velcor)) {
        if (profile.protocol != "masque") {
            lanes.push_back(engine_lane(std::nullopt));
            lanes.push_back(engine_lane("h2"));
            lanes.push_back(engine_lane("h3"));
        } else {
            lanes.push_back(engine_lane("h2"));
            lanes.push_back(engine_lane("h3"));
            lanes.push_back(engine_lane("mim"));
        }
        // A profile that says nothing about ECH still gets this lane, with "auto"; only "off"
        // removes it. It is a second h2 lane placed behind the plain one, so a search for the
        // first h2 lane finds the plain one.
        if (!profile.ech || !is_off(*profile.ech)) {
            Lane ech = engine_lane("h2");
            ech.ech = ech_set(profile) ? std::string(trim_ascii(*profile.ech)) : std::string("auto");
            lanes.push_back(std::move(ech));
        }
    }
    for (CarrierKind kind : {CarrierKind::psiphon, CarrierKind::tor})
        if (has(kind)) {
            Lane lane;
            lane.carrier = kind;
            lanes.push_back(lane);
        }
    return lanes;
}

bool apply_recall(std::vector<Lane>& lanes, const CoreProfile& profile, const Recall& recall) {
    bool matched = false;
    if (recall.route) {
        const Route& route = *recall.route;
        if (auto target = target_variant(route, profile)) {
            Lane* match = nullptr;
            // A route with ECH first looks for a lane that already has it: h2 with ECH lands on
            // the ECH lane. h3 with ECH finds none, falls through to the plain h3 lane and is
            // given its ECH below.
            if (route.ech)
                for (Lane& lane : lanes)
                    if (lane.engine() && lane.variant == *target && lane.ech) {
                        match = &lane;
                        break;
                    }
            if (!match)
                for (Lane& lane : lanes)
                    if (lane.engine() && lane.variant == *target) {
                        match = &lane;
                        break;
                    }
            if (match) {
                matched = true;
                if (route.fragment) match->fragment = true;
                // ECH text set in the profile, "off" included, is not overridden by the memory.
                if (route.ech && !ech_set(profile)) match->ech = route.ech;
            }
        }
    }
    if (recall.remedy == Remedy::fragment) {
        for (Lane& lane : lanes)
            if (lane.engine() && lane.variant == "h2") lane.fragment = true;
    } else if (recall.remedy == Remedy::ech && !ech_set(profile)) {
        // Lanes that already have an ECH value keep it, the one just taken from the route
        // included.
        for (Lane& lane : lanes)
            if (lane.engine() && (lane.variant == "h2" || lane.variant == "h3") && !lane.ech) lane.ech = "auto";
    }
    return matched;
}

std::optional<std::size_t> preferred_lane(const std::vector<Lane>& lanes, const CoreProfile& profile,
                                          const Recall& recall) {
    // The whole route has to be equal, fragment and ECH too, so a remembered h2 route with
    // fragmentation is found only once apply_recall has switched it on in the lane. A Psiphon or
    // Tor route can lead as well.
    if (recall.route)
        for (std::size_t i = 0; i < lanes.size(); ++i)
            if (lane_route(lanes[i].carrier, lane_profile(profile, lanes[i])) == *recall.route) return i;
    for (std::size_t i = 0; i < lanes.size(); ++i)
        if (lanes[i].engine() && lanes[i].variant == "h2") return i;
    return std::nullopt;
}

std::chrono::milliseconds lane_start_delay(const Lane& lane, std::size_t index, std::optional<std::size_t> preferred,
                                           std::chrono::milliseconds stagger) {
    // The wait does not grow with the index: with lane 1 preferred and a stagger of 3000 ms,
    // engine lanes 0, 2 and 3 all start at 3000 ms. Without a preferred lane every engine lane
    // waits.
    if (!lane.engine() || preferred == index) return std::chrono::milliseconds(0);
    return stagger;
}

CoreProfile lane_profile(const CoreProfile& profile, const Lane& lane) {
    CoreProfile p = profile;
    if (lane.variant == "mim") {
        p.protocol = "mim";
    } else if (lane.variant) {
        p.protocol = "masque";
        p.masqueTransport = *lane.variant;
    }
    if (lane.fragment) p.fragmentClientHello = true;
    if (lane.ech) p.ech = lane.ech;
    if (p.scanMode == "stealth" || p.scanMode == "thorough" || p.scanMode == "ironclad") p.scanMode = "balanced";
    // Overwritten for every lane, so whoever needs the user's endpoint mode, as winning_route
    // does, must read the original profile.
    p.endpointMode = "automatic";
    p.autoReconnect = false;
    return p;
}

Route lane_route(CarrierKind carrier, const CoreProfile& profile) {
    Route route;
    route.carrier = std::string(carrier_kind_name(carrier));
    if (carrier != CarrierKind::velcor) return route;
    route.protocol = profile.protocol;
    const bool masque = runs_over_masque(profile.protocol);
    if (masque) route.transport = profile.masqueTransport;
    // Recorded only for h2, so a profile with fragmentation on yields the same h3 route as one
    // without.
    route.fragment = masque && profile.masqueTransport == "h2" && profile.fragmentClientHello;
    if (masque && profile.ech) {
        auto ech = trim_ascii(*profile.ech);
        // Blank and "off" are both stored as no ECH, and the text is trimmed, so spacing cannot
        // make equal routes differ.
        if (!ech.empty() && !is_off(ech)) route.ech = std::string(ech);
    }
    return route;
}

std::string lane_label(const Lane& lane) {
    std::string label(carrier_kind_name(lane.carrier));
    if (lane.variant) label += " " + *lane.variant;
    if (lane.fragment) label += "+fragment";
    // Any other ECH text is shown only as "configured", so the label does not repeat it.
    if (lane.ech) label += (*lane.ech == "auto" || *lane.ech == "require") ? "+ech auto" : "+ech configured";
    return label;
}

std::optional<std::filesystem::path> route_memory_path(const app::AppHandle& app) {
    const auto& dir = app.paths().app_dir;
    if (dir.empty()) return std::nullopt;
    return dir / "route-memory.json";
}

} // namespace race
