/*
 * Turns a connection profile into the process description the core is started with, and works out
 * how long to wait for it and a key for the current network. build_core_command prepares the
 * identity file first, then settles the routes file on its own copy of the profile, and only then
 * derives the arguments and the environment from that copy. Most settings travel as arguments,
 * while the access credentials and the upstream proxy go through the environment. A failed
 * identity folder or routes file ends the build with its error.
 */
#include "core_supervisor/core_command.hpp"

#include <openssl/evp.h>

#include <array>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "core_supervisor/core_locator.hpp"
#include "core_supervisor/routes_file.hpp"
#include "platform/stored_file.hpp"
#include "platform/utf8.hpp"
#include "profile/records.hpp"
#include "tls_options/tls_options.hpp"

namespace core_supervisor {
namespace {

// Present and not blank after trimming: the trimmed text.
std::optional<std::string> set_text(const std::optional<std::string>& value) {
    // Absent and blank count as the same, so a field holding only spaces never becomes an option
    // with an empty value.
    if (!value) return std::nullopt;
    auto t = platform::trim_white_space(*value);
    if (t.empty()) return std::nullopt;
    return std::string(t);
}

bool is_masque_family(const std::string& protocol) {
    return protocol == "masque" || protocol == "mim" || protocol == "wom";
}

std::string join(const std::vector<std::string>& items, std::string_view separator) {
    std::string out;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i) out += separator;
        out += items[i];
    }
    return out;
}

std::vector<std::string> core_arguments(const CoreProfile& p, const std::filesystem::path& config) {
    std::vector<std::string> a;
    auto add = [&a](std::initializer_list<std::string> items) { a.insert(a.end(), items); };
    // Both parts are needed: a profile switched to another protocol may still hold "h2" as its
    // transport, and must then get neither --h2 nor the fragment options.
    const bool h2_masque = is_masque_family(p.protocol) && p.masqueTransport == "h2";

    // The protocol's name doubles as its flag, so "masque" gives --masque; "wom" is the one
    // exception.
    add({p.protocol == "wom" ? std::string("--wg-over-masque") : "--" + p.protocol});
    add({"--scan", p.scanMode});
    add({"--ip", p.ipFamily});
    add({"--bind", p.socksAddress});
    add({"--validate-secs", std::to_string(p.validateSecs)});
    add({"--startup-secs", std::to_string(p.startupSecs)});
    add({"--reconnect-secs", std::to_string(p.reconnectSecs)});
    // An empty list still passes --dns, with an empty value.
    add({"--dns", join(p.dns, ",")});
    add({"--noize", p.noize});
    // Any level other than debug or trace is passed as info, so choosing "error" in the profile
    // does not make the core quieter than info.
    add({"--log-level", (p.logLevel == "debug" || p.logLevel == "trace") ? p.logLevel : std::string("info")});
    add({"--config", config.string()});
    if (p.keepaliveSecs != 0) add({"--keepalive", std::to_string(p.keepaliveSecs)});
    if (h2_masque) add({"--h2"});
    if (!p.dataCheck) add({"--no-data-check"});
    add({p.quickReconnect ? "--quick-reconnect" : "--no-quick-reconnect"});
    if (p.fragmentClientHello && h2_masque)
        add({"--fragment", "--fragment-size", p.fragmentSize, "--fragment-delay", p.fragmentDelay});
    if (!p.profileRetry) add({"--no-profile-retry"});
    // A peer stays stored when the endpoint mode goes back to automatic, so the mode is checked
    // too. The two peers below are passed whenever they are not blank, whatever the mode.
    if (auto peer = set_text(p.peer); peer && p.endpointMode != "automatic") add({"--peer", *peer});
    if (auto wg = set_text(p.wgPeer)) add({"--wg-peer", *wg});
    if (auto h2 = set_text(p.h2Peer)) add({"--h2-peer", *h2});
    auto tls = core_tls_args(p);
    a.insert(a.end(), tls.begin(), tls.end());
    if (p.performanceProfile != "auto") add({"--perf", p.performanceProfile});
    // Trimming only decides whether there is anything to pass; the rules themselves go out exactly
    // as stored.
    if (!platform::trim_white_space(p.routeBlock).empty()) add({"--route-block", p.routeBlock});
    if (!platform::trim_white_space(p.routeDirect).empty()) add({"--route-direct", p.routeDirect});
    if (auto routes = set_text(p.routesFile)) add({"--routes", *routes});
    if (p.gateway) add({"--gateway"});
    return a;
}

std::string address_line(std::string_view prefix, const platform::AdapterAddress& address) {
    // An empty answer tells network_key to leave the address out.
    if (address.family == platform::AddressFamily::other || address.text.empty()) return {};
    return std::string(prefix) + address.text;
}

// The second white-space-separated word of a line.
std::string_view second_word(std::string_view line) {
    auto skip = [&](bool space) {
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t') == space) line.remove_prefix(1);
    };
    skip(true);
    skip(false);
    skip(true);
    std::size_t end = 0;
    while (end < line.size() && line[end] != ' ' && line[end] != '\t') ++end;
    return line.substr(0, end);
}

// <application directory>/identity/velcor.toml, its folder created the
// user's alone: the core writes the device's private key there with its own
// file mode, so the folder keeps others out, and a file an earlier run left
// readable by others is made the user's alone too.
platform::Result<std::filesystem::path> identity_file(const app::AppHandle& app) {
    const auto& app_dir = app.paths().app_dir;
    // With an empty folder the path below would be a relative "identity", created wherever the
    // program happens to run.
    if (app_dir.empty()) return platform::fail("cannot resolve app config directory: no folder is known");
    const auto dir = app_dir / "identity";
    if (auto made = platform::make_private_folder(dir); !made)
        return platform::fail("cannot create identity directory: " + made.error());
    const auto file = dir / "velcor.toml";
    std::error_code ec;
    // symlink_status looks at the entry itself, so the permissions of a link's target are left
    // alone. A file that does not exist yet is no error, and a failed change is ignored.
    if (std::filesystem::is_regular_file(std::filesystem::symlink_status(file, ec)))
        std::filesystem::permissions(file, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                     ec);
    return file;
}

} // namespace

void core_env_vars(platform::ProcessSpec& child, const CoreProfile& p, const platform::NetworkAdapters& adapters) {
    auto set_if = [&child](const char* name, const std::optional<std::string>& value) {
        // A blank value adds no entry, but does not remove one already in set_env.
        if (auto v = set_text(value)) child.set_env[name] = *v;
    };
    set_if("VELCOR_TEAM", p.team);
    set_if("VELCOR_ACCESS_CLIENT_ID", p.accessClientId);
    set_if("VELCOR_ACCESS_CLIENT_SECRET", p.accessClientSecret);
    set_if("VELCOR_ACCESS_EMAIL", p.accessEmail);
    set_if("VELCOR_ACCESS_TOKEN", p.accessToken);
    set_if("VELCOR_UPSTREAM", p.upstreamProxy);
    child.set_env["VELCOR_ROUTE_SNIFF"] = p.routeSniff ? "1" : "0";
    child.set_env["VELCOR_REPROVISION"] = p.autoReprovision ? "1" : "0";
    clear_tls_env_vars(child);
    // Set even when no key can be worked out, with "unknown" in its place.
    child.set_env["VELCOR_NETWORK_KEY"] = network_key(adapters).value_or("unknown");
}

platform::Result<platform::ProcessSpec> build_core_command(app::AppHandle& app, const CoreProfile& profile,
                                                           const std::filesystem::path& core_path,
                                                           const platform::NetworkAdapters& adapters) {
    auto identity = identity_file(app);
    if (!identity) return std::move(identity).take_error();
    const auto& app_dir = app.paths().app_dir;

    // The caller's profile is const and keeps its own routes file; only this copy is pointed at
    // the generated one. That must happen before core_arguments reads routesFile.
    CoreProfile run = profile.clone();
    if (run.bypassIranSites) {
        const auto generated = app_dir / "routing" / "generated-routes.txt";
        if (auto w = write_routes_file(generated, run.routesFile); !w) return std::move(w).take_error();
        run.routesFile = generated.string();
    }

    platform::ProcessSpec child = core_process(core_path, core_arguments(run, *identity));
    child.working_dir = app_dir;
    child.pipe_output = true;
    core_env_vars(child, run, adapters);
    return child;
}

platform::Result<IdentityConfig> identity_config_path(const app::AppHandle& app, const CoreProfile& profile) {
    // Looked up first, so a core that cannot be located fails before the identity folder is
    // created.
    auto core = locate_core(app, profile.corePath);
    if (!core) return std::move(core).take_error();
    auto identity = identity_file(app);
    if (!identity) return std::move(identity).take_error();
    return IdentityConfig{std::move(core).value(), app.paths().app_dir, std::move(identity).value()};
}

std::optional<std::string> network_key(const platform::NetworkAdapters& adapters) {
    auto listed = adapters.list();
    if (!listed) return std::nullopt;

    const std::vector<std::string>* chosen = nullptr;
    // Not compared until a first candidate is chosen, so the 0 never wins by itself. Metrics of
    // 25, 10 and 10 choose the second adapter.
    std::uint32_t chosen_metric = 0;
    std::vector<std::vector<std::string>> candidates;
    // chosen points into this vector. Each adapter adds at most one candidate, so with this room
    // reserved push_back never moves the elements and the pointer stays valid.
    candidates.reserve(listed->size());
    for (const auto& adapter : *listed) {
        if (!adapter.up || adapter.gateways.empty()) continue;
        std::vector<std::string> lines;
        bool has_gateway = false;
        for (const auto& g : adapter.gateways)
            if (auto l = address_line("gw ", g); !l.empty()) lines.push_back(std::move(l)), has_gateway = true;
        for (const auto& d : adapter.dns_servers)
            if (auto l = address_line("dns ", d); !l.empty()) lines.push_back(std::move(l));
        if (!adapter.dns_suffix.empty()) lines.push_back("search " + adapter.dns_suffix);
        // Gateways of another family or without text give no line, so an adapter can list gateways
        // and still be passed over here.
        if (!has_gateway) continue;
        candidates.push_back(std::move(lines));
        // Strictly lower wins, so on a tie the earlier adapter stays.
        if (!chosen || adapter.ipv4_metric < chosen_metric) {
            chosen = &candidates.back();
            chosen_metric = adapter.ipv4_metric;
        }
    }
    if (!chosen) return std::nullopt;

    bool ipv4_gateway = false;
    for (const auto& l : *chosen)
        ipv4_gateway = ipv4_gateway || (l.rfind("gw ", 0) == 0 && platform::is_ipv4_text(second_word(l)));
    std::vector<std::string> kept;
    for (const auto& l : *chosen)
        if (!ipv4_gateway || !platform::is_ipv6_text(second_word(l))) kept.push_back(l);

    bool any = false;
    for (const auto& l : kept) any = any || !platform::trim_white_space(l).empty();
    if (!any) return std::nullopt;

    // The order of the lines counts: the same servers listed in another order give a different
    // key.
    const std::string text = join(kept, "\n");
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int size = 0;
    if (EVP_Digest(text.data(), text.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1 || size < 6)
        return std::nullopt;
    // Six bytes of the digest make a key of 12 hex digits.
    return hex_lower(std::string_view(reinterpret_cast<const char*>(digest.data()), 6));
}

// The scan mode sets the base, and a mode not named here gets 140. For "turbo" with startupSecs of
// 30 the answer is 45 + 30 + 20 = 95 seconds.
std::uint64_t connect_deadline_secs(const CoreProfile& profile) {
    const std::string& m = profile.scanMode;
    std::uint64_t base = m == "turbo"      ? 45
                         : m == "verified" ? 68
                         : m == "ironclad" ? 195
                         : m == "stealth"  ? 205
                         : m == "thorough" ? 330
                                           : 140;
    // A validated profile holds startupSecs to 300; anything near the limit
    // is a programming error.
    if (profile.startupSecs > UINT64_MAX - base - 20) throw std::logic_error("connect deadline overflows");
    return base + profile.startupSecs + 20;
}

} // namespace core_supervisor
