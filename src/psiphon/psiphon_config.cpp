// Where the tunnel core and its server list are, and the config.json a start writes.
#include <cstdlib>

#include "platform/known_folders.hpp"
#include "platform/utf8.hpp"
#include "psiphon/psiphon_internal.hpp"
#include "tls_options/text_forms.hpp"

namespace psiphon {
namespace fs = std::filesystem;
using Json = app::Json;

namespace {

bool is_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);
}

std::vector<fs::path> folders(const Places& places) {
    std::vector<fs::path> out;
    if (places.resource_dir) {
        out.push_back(*places.resource_dir);
        out.push_back(*places.resource_dir / "binaries");
    }
    if (places.executable_dir) out.push_back(*places.executable_dir);
    return out;
}

// The program's version without its dots ("1.10.3" becomes "1103").
std::string client_version() {
    std::string v;
    for (const char* c = app::kVersion; *c; ++c)
        if (*c != '.') v += *c;
    return v;
}

}  // namespace

Places places_of(const app::AppHandle& app) {
    Places places;
    if (!app.paths().resource_dir.empty()) places.resource_dir = app.paths().resource_dir;
    const fs::path exe_dir = platform::resource_dir();
    if (!exe_dir.empty()) places.executable_dir = exe_dir;
    const char* env = std::getenv("CORBELLANE_PSIPHON_PATH");
    if (env && platform::is_valid_utf8(env) && !trim_white_space(env).empty()) places.env_psiphon_path = env;
    return places;
}

platform::Result<fs::path> find_binary(const Places& places) {
    std::vector<fs::path> candidates;
    if (places.env_psiphon_path) candidates.emplace_back(*places.env_psiphon_path);
    for (const auto& folder : folders(places)) candidates.push_back(folder / platform::executable_name("psiphon-tunnel-core"));
    for (const auto& c : candidates)
        if (is_file(c)) return c;
    return platform::fail("the Psiphon carrier is missing from this installation");
}

platform::Result<fs::path> find_server_list(const Places& places) {
    for (const auto& folder : folders(places))
        if (is_file(folder / "psiphon_server_entries.txt")) return folder / "psiphon_server_entries.txt";
    return platform::fail(
        "the Psiphon server list is missing from this installation, so there is nothing to bootstrap from");
}

std::string build_config(const fs::path& work_dir, std::string_view region,
                         const std::optional<platform::SocketAddress>& upstream) {
    Json c = Json::object();
    c["ClientVersion"] = client_version();
    c["DataRootDirectory"] = platform::lossy_utf8(work_dir.native());
    c["DisableLocalHTTPProxy"] = true;
    c["EgressRegion"] = std::string(region);
    c["EmitDiagnosticNetworkParameters"] = false;
    c["EmitDiagnosticNotices"] = true;
    c["EstablishTunnelTimeoutSeconds"] = 300;
    c["LocalSocksProxyPort"] = 0;
    c["PropagationChannelId"] = CORBELLANE_PSIPHON_PROPAGATION_CHANNEL_ID;
    c["ServerEntrySignaturePublicKey"] = CORBELLANE_PSIPHON_SERVER_ENTRY_KEY;
    c["SponsorId"] = CORBELLANE_PSIPHON_SPONSOR_ID;
    if (upstream) c["UpstreamProxyURL"] = "socks5://" + upstream->to_string();
    return c.dump();
}

}  // namespace psiphon

platform::Result<std::filesystem::path> find_psiphon_binary(const app::AppHandle& app) {
    return psiphon::find_binary(psiphon::places_of(app));
}

platform::Result<std::filesystem::path> find_psiphon_server_list(const app::AppHandle& app) {
    return psiphon::find_server_list(psiphon::places_of(app));
}
