// The lanes a race runs: which, in what order, shaped by the remembered
// route and remedy, which one leads, and what each one runs and stands for.
#include <gtest/gtest.h>

#include <functional>

#include "race/lanes.hpp"
#include "support/fake_app.hpp"

namespace {

using race::Lane;
using race::Recall;

// The arguments do not follow Route's own order: ECH comes before the fragment flag here, while
// Route takes the flag first. The call swaps them back, so an edit to either order has to be
// matched in the other.
Route engine_route(std::string protocol, std::optional<std::string> transport, std::optional<std::string> ech,
                   bool fragment) {
    return Route{"velcor", std::move(protocol), std::move(transport), fragment, std::move(ech)};
}

// Either half may be missing: a route alone, or std::nullopt with a remedy for a network where
// only the cure is known.
Recall recalls(std::optional<Route> route, std::optional<Remedy> remedy = std::nullopt) {
    Recall r;
    r.route = std::move(route);
    r.remedy = remedy;
    return r;
}

const std::vector<CarrierKind> kAll = {CarrierKind::velcor, CarrierKind::psiphon, CarrierKind::tor};

// One row gives the inputs of a race and what each of the three steps must make of them: the
// shaped labels, the preferred index and the start delays.
struct LaneCase {
    const char* name;
    // An empty function leaves the default profile, so the loop tests it before the call; calling
    // an empty std::function throws.
    std::function<void(CoreProfile&)> change;
    std::vector<CarrierKind> available;
    Recall recall;
    std::vector<std::string> labels; // after apply_recall
    // True only where a remembered route fits a lane. A remedy alone changes lanes and still gives
    // false.
    bool matched;
    // An index into the lanes, not a sign of a match: without a matching route it still names an
    // engine lane, and it is empty in the row that has only Tor.
    std::optional<std::size_t> preferred;
    std::string delays; // whole seconds per lane
};

// Engine lanes other than the preferred one wait 3 s, while Psiphon and Tor start at once. With
// wireguard and all carriers the preferred lane is 1, not the plain lane at 0, so the delays read
// "3,0,3,3,0,0".
TEST(RaceLanes, BuiltShapedPreferredAndStaggered) {
    // Lanes are reshaped in place, never merged or reordered: remedy ech turns lane 0 into "velcor
    // h2+ech auto", the same label as lane 3, and both stay. A remembered h2 route with ECH picks
    // lane 3 over the plain h2 lane at 0, and only lane 3 takes on its fragment flag.
    const std::vector<LaneCase> cases = {
        {"only tor", {}, {CarrierKind::tor}, {}, {"tor"}, false, std::nullopt, "0"},
        {"the available list's order does not count",
         {},
         {CarrierKind::tor, CarrierKind::psiphon, CarrierKind::velcor},
         {},
         {"velcor h2", "velcor h3", "velcor mim", "velcor h2+ech auto", "psiphon", "tor"},
         false,
         0,
         "0,3,3,3,0,0"},
        {"wireguard with everything",
         [](CoreProfile& p) { p.protocol = "wg"; },
         kAll,
         {},
         {"velcor", "velcor h2", "velcor h3", "velcor h2+ech auto", "psiphon", "tor"},
         false,
         1,
         "3,0,3,3,0,0"},
        {"ECH off in capitals with blanks",
         [](CoreProfile& p) { p.ech = "  OFF "; },
         {CarrierKind::velcor},
         {},
         {"velcor h2", "velcor h3", "velcor mim"},
         false,
         0,
         "0,3,3"},
        {"a pasted ECH configuration",
         [](CoreProfile& p) { p.ech = " AEX+/gANAA== "; },
         {CarrierKind::velcor},
         {},
         {"velcor h2", "velcor h3", "velcor mim", "velcor h2+ech configured"},
         false,
         0,
         "0,3,3,3"},
        {"remembered h3 leads",
         {},
         {CarrierKind::velcor},
         recalls(engine_route("masque", "h3", std::nullopt, false)),
         {"velcor h2", "velcor h3", "velcor mim", "velcor h2+ech auto"},
         true,
         1,
         "3,0,3,3"},
        {"remembered h2 with ECH and fragment finds the ECH lane first",
         {},
         {CarrierKind::velcor},
         recalls(engine_route("masque", "h2", "auto", true)),
         {"velcor h2", "velcor h3", "velcor mim", "velcor h2+fragment+ech auto"},
         true,
         3,
         "3,3,3,0"},
        {"remembered wireguard on a MASQUE profile matches nothing",
         {},
         {CarrierKind::velcor},
         recalls(engine_route("wg", std::nullopt, std::nullopt, false)),
         {"velcor h2", "velcor h3", "velcor mim", "velcor h2+ech auto"},
         false,
         0,
         "0,3,3,3"},
        {"remembered mim on a mim profile is the lane without a variant",
         [](CoreProfile& p) { p.protocol = "mim"; },
         {CarrierKind::velcor},
         recalls(engine_route("mim", "h2", std::nullopt, true)),
         {"velcor+fragment", "velcor h2", "velcor h3", "velcor h2+ech auto"},
         true,
         0,
         "0,3,3,3"},
        {"remedy ech blocked by ECH off",
         [](CoreProfile& p) { p.ech = "off"; },
         {CarrierKind::velcor},
         recalls(std::nullopt, Remedy::ech),
         {"velcor h2", "velcor h3", "velcor mim"},
         false,
         0,
         "0,3,3"},
        {"remedy ech",
         {},
         {CarrierKind::velcor},
         recalls(std::nullopt, Remedy::ech),
         {"velcor h2+ech auto", "velcor h3+ech auto", "velcor mim", "velcor h2+ech auto"},
         false,
         0,
         "0,3,3,3"},
        {"remedy fragment reaches both h2 lanes",
         {},
         {CarrierKind::velcor},
         recalls(engine_route("masque", "h3", std::nullopt, false), Remedy::fragment),
         {"velcor h2+fragment", "velcor h3", "velcor mim", "velcor h2+fragment+ech auto"},
         true,
         1,
         "3,0,3,3"},
    };
    for (const auto& c : cases) {
        CoreProfile profile;
        if (c.change) c.change(profile);
        auto lanes = race::build_lanes(profile, c.available);
        // This call rewrites the lanes, so it has to come before the labels are read and the
        // preferred lane is chosen.
        EXPECT_EQ(race::apply_recall(lanes, profile, c.recall), c.matched) << c.name;
        std::vector<std::string> labels;
        for (const auto& lane : lanes) labels.push_back(race::lane_label(lane));
        EXPECT_EQ(labels, c.labels) << c.name;
        auto preferred = race::preferred_lane(lanes, profile, c.recall);
        EXPECT_EQ(preferred, c.preferred) << c.name;
        std::string delays;
        // The cast drops fractions, so a delay under one second would read as 0.
        for (std::size_t i = 0; i < lanes.size(); ++i)
            delays += (i ? "," : "") + std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                                          race::lane_start_delay(lanes[i], i, preferred))
                                                          .count());
        EXPECT_EQ(delays, c.delays) << c.name;
    }
}

// The label of such a lane says only "configured", so the table cannot show which text it carries;
// this test reads the field itself.
TEST(RaceLanes, PastedEchTextIsCarriedTrimmed) {
    CoreProfile profile;
    profile.ech = " AEX+/gANAA== ";
    auto lanes = race::build_lanes(profile, {CarrierKind::velcor});
    // Stops the test here if the ECH lane is absent, since lanes[3] would then be read past the
    // end.
    ASSERT_EQ(lanes.size(), 4u);
    EXPECT_EQ(lanes[3].ech, "AEX+/gANAA==");
}

TEST(RaceLanes, WhatALaneRunsWith) {
    CoreProfile profile;
    // These values differ from what the lanes below must run with, so a field that was merely
    // copied from the profile shows up.
    profile.scanMode = "thorough";
    profile.endpointMode = "custom-only";
    profile.peer = "162.159.198.2:443";
    profile.fragmentClientHello = false;

    Lane psiphon;
    psiphon.carrier = CarrierKind::psiphon;
    CoreProfile p = race::lane_profile(profile, psiphon);
    EXPECT_EQ(p.scanMode, "balanced");
    EXPECT_EQ(p.endpointMode, "automatic");
    EXPECT_FALSE(p.autoReconnect);
    // The peer stays in the profile even though the endpoint mode no longer asks for custom
    // endpoints only.
    EXPECT_EQ(p.peer, profile.peer);
    EXPECT_EQ(race::lane_route(CarrierKind::psiphon, p),
              (Route{"psiphon", std::nullopt, std::nullopt, false, std::nullopt}));

    // The braces fill ECH, variant, fragment and carrier, in that order.
    Lane h3{"auto", "h3", true, CarrierKind::velcor};
    p = race::lane_profile(profile, h3);
    EXPECT_EQ(p.protocol, "masque");
    EXPECT_EQ(p.masqueTransport, "h3");
    EXPECT_TRUE(p.fragmentClientHello);
    EXPECT_EQ(p.ech, "auto");
    // Fragmentation counts for a route on h2 only.
    EXPECT_EQ(race::lane_route(CarrierKind::velcor, p), engine_route("masque", "h3", "auto", false));

    // The variant "mim" replaces the protocol, whereas "h3" above set the transport under masque.
    Lane mim{std::nullopt, "mim", false, CarrierKind::velcor};
    p = race::lane_profile(profile, mim);
    EXPECT_EQ(p.protocol, "mim");
    EXPECT_EQ(p.masqueTransport, "h2"); // kept from the profile

    CoreProfile wg;
    wg.protocol = "wg";
    wg.fragmentClientHello = true;
    wg.ech = "auto";
    // Wireguard's route drops the transport, ECH and fragmentation, although the profile asks for
    // the last two.
    EXPECT_EQ(race::lane_route(CarrierKind::velcor, race::lane_profile(wg, Lane{})),
              engine_route("wg", std::nullopt, std::nullopt, false));
    // The fragment flag is still set from above. It counts now because this route is on h2, and "
    // Off " is read without its blanks and capitals, so no ECH is recorded.
    wg.protocol = "wom";
    wg.ech = " Off ";
    EXPECT_EQ(race::lane_route(CarrierKind::velcor, race::lane_profile(wg, Lane{})),
              engine_route("wom", "h2", std::nullopt, true));
}

TEST(RaceLanes, MemoryLivesInTheApplicationDirectory) {
    testing_support::FakeApp app;
    EXPECT_EQ(race::route_memory_path(app), app.paths().app_dir / "route-memory.json");
    // Joining an empty directory with the file name would give a path relative to the working
    // directory, so the answer has to be no path at all.
    app.mutable_paths().app_dir.clear();
    EXPECT_EQ(race::route_memory_path(app), std::nullopt);
}

} // namespace
