#pragma once
// The Psiphon carrier's record and the pieces its files and tests share.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle/timings.hpp"
#include "carrier/carrier_run.hpp"
#include "carrier/install_places.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "psiphon/psiphon.hpp"

namespace psiphon {

// What a Psiphon handle and the readers of its runs share.
struct Shared : carrier::CarrierRun<PsiphonStatus> {
    explicit Shared(platform::LogLine l) : CarrierRun("Psiphon", std::move(l)) {}
    // The offered exit countries stay across runs.
    void reset_status(PsiphonStatus& s) override {
        std::vector<std::string> regions = std::move(s.availableRegions);
        s = PsiphonStatus{};
        s.availableRegions = std::move(regions);
    }
};

// One notice line of the tunnel core.
struct Notice {
    std::string noticeType;
    app::Json data; // null when the line has none
};
// Exactly one JSON object ({"noticeType": ..., "data": ...}) or array
// ([noticeType, data]); nothing for an unreadable line, a member given twice
// included.
std::optional<Notice> read_notice(std::string_view line);
// Applies one notice to the status; logs alerts and errors.
void handle_notice(Shared& shared, const Notice& notice);

// Where the tunnel core and its server list are looked for
// (CORBELLANE_PSIPHON_PATH the environment's).
using Places = carrier::InstallPlaces;
Places places_of(const app::AppHandle& app);
platform::Result<std::filesystem::path> find_binary(const Places& places);
platform::Result<std::filesystem::path> find_server_list(const Places& places);

// The tunnel core's config.json, compact, members in byte order of their names.
std::string build_config(const std::filesystem::path& work_dir, std::string_view region,
                         const std::optional<platform::SocketAddress>& upstream);

// Polls the status until the tunnel is up, failed, or the start was overtaken.
platform::Result<platform::SocketAddress> wait_connected(Shared& shared, std::uint64_t generation,
                                                         const app::Timings& timings);

// The body of the notice reader thread.
void read_psiphon_notices(const std::shared_ptr<Shared>& shared, platform::UniqueFd pipe, std::uint64_t generation);

} // namespace psiphon
