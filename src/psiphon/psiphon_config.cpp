// Where the tunnel core and its server list are, and the config.json a start writes.

#include "platform/known_folders.hpp"
#include "platform/utf8.hpp"
#include "psiphon/psiphon_internal.hpp"

namespace psiphon {
namespace fs = std::filesystem;
using Json = app::Json;

namespace {

// The program's version without its dots ("1.10.3" becomes "1103").
std::string client_version() {
    std::string v;
    for (const char* c = app::kVersion; *c; ++c)
        if (*c != '.') v += *c;
    return v;
}

} // namespace

Places places_of(const app::AppHandle& app) { return carrier::install_places(app, "CORBELLANE_PSIPHON_PATH"); }

// The environment's path is tried first, so it wins over an installed copy. It is taken as the
// path of the executable itself, while each install folder gets the platform's executable name
// appended. The first candidate that is a file is the answer.
platform::Result<fs::path> find_binary(const Places& places) {
    std::vector<fs::path> candidates;
    if (places.env_path) candidates.emplace_back(*places.env_path);
    for (const auto& folder : carrier::install_folders(places))
        candidates.push_back(folder / platform::executable_name("psiphon-tunnel-core"));
    for (const auto& c : candidates)
        if (carrier::is_file(c)) return c;
    return platform::fail("the Psiphon carrier is missing from this installation");
}

// Looked for under one fixed file name, in the order install_folders gives. The first folder that
// has it wins, and later ones are not checked.
platform::Result<fs::path> find_server_list(const Places& places) {
    for (const auto& folder : carrier::install_folders(places))
        if (carrier::is_file(folder / "psiphon_server_entries.txt")) return folder / "psiphon_server_entries.txt";
    return platform::fail(
        "the Psiphon server list is missing from this installation, so there is nothing to bootstrap from");
}

std::string build_config(const fs::path& work_dir, std::string_view region,
                         const std::optional<platform::SocketAddress>& upstream) {
    Json c = Json::object();
    c["ClientVersion"] = client_version();
    // JSON text has to be UTF-8, and a path's native form need not be, so it is converted before
    // dump() sees it.
    c["DataRootDirectory"] = platform::lossy_utf8(work_dir.native());
    c["DisableLocalHTTPProxy"] = true;
    c["EgressRegion"] = std::string(region);
    c["EmitDiagnosticNetworkParameters"] = false;
    c["EmitDiagnosticNotices"] = true;
    c["EstablishTunnelTimeoutSeconds"] = 300;
    // Port 0 lets the system pick a free port. The number picked is known only from the
    // ListeningSocksProxyPort notice, which handle_notice stores as socksPort.
    c["LocalSocksProxyPort"] = 0;
    c["PropagationChannelId"] = CORBELLANE_PSIPHON_PROPAGATION_CHANNEL_ID;
    c["ServerEntrySignaturePublicKey"] = CORBELLANE_PSIPHON_SERVER_ENTRY_KEY;
    c["SponsorId"] = CORBELLANE_PSIPHON_SPONSOR_ID;
    if (upstream) c["UpstreamProxyURL"] = "socks5://" + upstream->to_string();
    return c.dump();
}

} // namespace psiphon

platform::Result<std::filesystem::path> find_psiphon_binary(const app::AppHandle& app) {
    return psiphon::find_binary(psiphon::places_of(app));
}

platform::Result<std::filesystem::path> find_psiphon_server_list(const app::AppHandle& app) {
    return psiphon::find_server_list(psiphon::places_of(app));
}
