#pragma once
// The Psiphon carrier's record and the pieces its files and tests share.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle/timings.hpp"
#include "platform/detached_threads.hpp"
#include "platform/line_ring.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "psiphon/psiphon.hpp"

namespace psiphon {

inline constexpr std::size_t kRingLines = 400;

// What a Psiphon handle and the readers of its runs share.
struct Shared {
    explicit Shared(PsiphonLog l) : log(std::move(l)), ring(kRingLines) {}

    PsiphonLog log;

    mutable std::mutex status_mutex;
    PsiphonStatus status;

    mutable std::mutex child_mutex;
    std::unique_ptr<platform::Child> child;

    mutable std::mutex ring_mutex;
    platform::LineRing ring;

    // Every start and stop adds one; threads of a run end once it moved on.
    std::atomic<std::uint64_t> generation{0};
    // The generation of the newest start: a start that failed after a newer
    // one began leaves the carrier to that newer start.
    std::atomic<std::uint64_t> newest_start{0};

    // The readers of the runs' pipes; the body of each holds the record.
    platform::DetachedThreads readers;

    void push_log(std::string_view level, std::string message) const {
        if (log) log(level, std::move(message));
    }
    // Stops are serialised, so a start that fails because of a stop records
    // its failure after that stop has reset the status, never before.
    std::mutex stop_mutex;
    void stop();
    // A start of generation `g` failed with `message`: unless a newer start
    // owns the carrier, it is stopped and the status says "error".
    void finish_failed_start(std::uint64_t g, const std::string& message);
    // Under stop_mutex.
    void stop_locked();
    void set_failed(const std::string& message);
};

// One notice line of the tunnel core.
struct Notice {
    std::string noticeType;
    app::Json data;  // null when the line has none
};
// Exactly one JSON object ({"noticeType": ..., "data": ...}) or array
// ([noticeType, data]); nothing for an unreadable line, a member given twice
// included.
std::optional<Notice> read_notice(std::string_view line);
// Applies one notice to the status; logs alerts and errors.
void handle_notice(Shared& shared, const Notice& notice);

// Where the tunnel core and its server list are looked for; a place that
// cannot be worked out is left out.
struct Places {
    std::optional<std::filesystem::path> resource_dir;
    std::optional<std::filesystem::path> executable_dir;
    std::optional<std::string> env_psiphon_path;  // CORBELLANE_PSIPHON_PATH, when valid and not blank
};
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

}  // namespace psiphon
