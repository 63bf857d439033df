#pragma once
// The Tor carrier's record and the pieces its files and tests share.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle/timings.hpp"
#include "carrier/carrier_run.hpp"
#include "carrier/install_places.hpp"
#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "tor/tor.hpp"

namespace tor {

// What a Tor handle and the output readers of its runs share.
struct Shared : carrier::CarrierRun<TorStatus> {
    explicit Shared(platform::LogLine l) : CarrierRun("Tor", std::move(l)) {}

    // What the output of the newest run says about why that Tor would end.
    struct Ending {
        std::uint64_t generation = 0;
        int open_pipes = 0;                 // its readers not yet at the end
        std::optional<std::string> refusal; // why Tor refused its configuration
        std::optional<std::string> error;   // the message of its last [err] line
    };
    mutable std::mutex ending_mutex;
    Ending ending;
};

// Tor's output line `line` as the run of generation `g` reads it: a refused
// configuration and [err] lines are noted in `shared.ending`.
void note_tor_line(Shared& shared, std::uint64_t g, std::string_view line);
// The address in the control-port file Tor writes ("PORT=127.0.0.1:9051").
std::optional<platform::SocketAddress> control_address(std::string_view text);

// Why the run of generation `g` ended before its control port was ready,
// once its output has been read to the end (or `until` has passed).
std::string early_end_reason(Shared& shared, std::uint64_t g, std::chrono::steady_clock::time_point until,
                             const app::Timings& timings);

// Where the Tor pieces are looked for (CORBELLANE_TOR_PATH the environment's).
using Places = carrier::InstallPlaces;
Places places_of(const app::AppHandle& app);

// Where one Tor's pieces are. `transports` (the pluggable transports) and
// `bridge_list` (pt_config.json) may be absent; `bridge_list` may be empty.
struct TorFiles {
    std::filesystem::path tor;
    std::filesystem::path geoip;
    std::filesystem::path geoip6;
    std::filesystem::path transports;
    std::filesystem::path bridge_list;
};
// The pieces a support folder holds, with `tor` as given.
TorFiles support_folder_files(const std::filesystem::path& support, std::filesystem::path tor = {});

// The first `tor` folder (resource folder, its binaries folder, the
// executable's folder) holding a file named geoip.
platform::Result<std::filesystem::path> find_tor_support_files(const Places& places);
// `first` (tor in the support folder), then CORBELLANE_TOR_PATH, then tor in
// the resource folder, its binaries folder and the executable's folder.
platform::Result<std::filesystem::path> find_tor_binary(const Places& places, const std::filesystem::path& first);
// The support folder's pieces where there is one; else Debian's own, as its
// tor, tor-geoipdb and obfs4proxy (or lyrebird) packages install them:
// /usr/sbin/tor, /usr/share/tor/geoip and geoip6, /usr/bin/lyrebird or
// /usr/bin/obfs4proxy, and no list of built-in bridges.
platform::Result<TorFiles> find_tor_files(const Places& places);
// Where Debian's files are looked for from now on: under `root` instead of
// "/" (for tests; the program never sets it).
void use_system_root_for_testing(std::filesystem::path root);

// Pasted bridge lines: one a line, blanks and "#" comments skipped, a leading
// "Bridge " or "bridge " removed.
std::vector<std::string> read_bridge_lines(std::string_view text);
// Refuses pasted bridges whose lines (as read above) hold a control character
// other than a tab, with the number of the first such line.
platform::Result<void> check_pasted_bridges(std::string_view text);
// The path in double quotes with backslashes and double quotes escaped; a
// path with a line break cannot be written and is refused.
platform::Result<std::string> torrc_quote_path(const std::filesystem::path& path);

struct TorrcInputs {
    std::filesystem::path work_dir;
    TorFiles files;
    TorSettings settings;
    std::optional<platform::SocketAddress> upstream;
    long owner_pid = 0;
};
// The whole torrc text, or why it cannot be written.
platform::Result<std::string> build_torrc(const TorrcInputs& inputs);

// From now on every torrc a start writes ends with `lines` (for tests: the
// DirAuthority and TestingTorNetwork lines of a private network on
// loopback); empty goes back to the torrc alone. The program never sets it.
void append_torrc_lines_for_testing(std::string lines);
std::string torrc_lines_for_testing();

// Tor's replies to the three questions the program asks are a few hundred
// bytes; a port that sends more is not answering them.
inline constexpr std::size_t kControlLineLimit = 16 * 1024;
inline constexpr std::size_t kControlReplyLimit = 64 * 1024;

// One control connection: commands go out on the stream, replies come back
// through an 8 KiB buffer.
class ControlConnection {
public:
    explicit ControlConnection(platform::TcpStream stream) : stream_(std::move(stream)) {}
    platform::Result<void> write_all(std::string_view bytes) { return stream_.write_all(bytes); }
    // Each read from now on waits at most `each`, and none goes past
    // `until`, however slowly the bytes come.
    void bound_reads(std::chrono::milliseconds each, std::chrono::steady_clock::time_point until) {
        each_read_ = each;
        until_ = until;
    }
    // One line up to and including its "\n" (or what came before the end);
    // empty at the end of the stream. A line longer than kControlLineLimit
    // is a failure.
    platform::Result<std::string> read_line();

private:
    platform::TcpStream stream_;
    std::string buffer_;
    std::size_t start_ = 0;
    std::optional<std::chrono::milliseconds> each_read_;
    std::chrono::steady_clock::time_point until_;
};

// The whole reply, at most kControlReplyLimit bytes.
platform::Result<std::string> tor_control_command(ControlConnection& connection, std::string_view command);
platform::Result<std::string> tor_getinfo(ControlConnection& connection, std::string_view key);
platform::Result<std::uint16_t> tor_socks_listener(ControlConnection& connection);

// PROGRESS= and SUMMARY="..." of a bootstrap-phase reply.
std::uint8_t bootstrap_progress(std::string_view reply);
std::optional<std::string> bootstrap_summary(std::string_view reply);

// Waits for Tor's control port, authenticates with its cookie and follows
// the bootstrap to 100 %; answers the SOCKS listener. `bridged`: Tor was
// given bridges, so a bootstrap that never ends is not answered with "turn
// bridges on".
platform::Result<platform::SocketAddress> wait_bootstrapped(Shared& shared,
                                                            const std::filesystem::path& control_port_file,
                                                            const std::filesystem::path& cookie_file,
                                                            std::uint64_t generation, bool bridged,
                                                            const app::Timings& timings);

// The body of one output reader thread.
void read_tor_output(const std::shared_ptr<Shared>& shared, platform::UniqueFd pipe, std::uint64_t generation);

} // namespace tor
