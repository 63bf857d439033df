// The fuzz entry of what this machine's files and the outside programs'
// answers hold: the first byte picks the reader, the rest is the file or the
// answer.
#include <filesystem>
#include <fstream>
#include <string_view>

#include "chain/chain_control.hpp"
#include "core_supervisor/core_locator_internal.hpp"
#include "core_supervisor/routes_file.hpp"
#include "fuzz_doubles.hpp"
#include "fuzz_entries.hpp"
#include "platform/internet_settings.hpp"
#include "platform/kde_proxy_settings.hpp"
#include "platform/network_adapters_linux.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"
#include "profile/json_text.hpp"
#include "profile/profile_file.hpp"
#include "support/fake_app.hpp"
#include "tls_options/tls_options.hpp"
#include "tor/tor_internal.hpp"

using fuzz::require;
namespace fs = std::filesystem;

namespace {

using fuzz::put_file;
using fuzz::scratch;

// The parts of `text` between lines "--": the files of one reader.
std::vector<std::string_view> parts(std::string_view text, std::size_t count) {
    std::vector<std::string_view> out;
    // Leaves room for the last part, which takes all that remains, marks included. With a count of
    // 3, "a\n--\nb" gives "a", "b" and an empty part, so callers can index up to their count
    // without checking.
    while (out.size() + 1 < count) {
        auto [first, rest] = fuzz::split_input(text);
        out.push_back(first);
        text = rest;
    }
    out.push_back(text);
    return out;
}

void endpoint_scan_json(std::string_view text) {
    auto value = json_reader::parse_later_key_wins(text);
    if (!value) require(!value.error().empty(), "a refusal names its reason");
}

void option_check_output(std::string_view text) {
    auto verdict = read_option_check_reply(text);
    // Trimmed first, so a reason made of nothing but white space counts as missing.
    if (!verdict) require(!platform::trim_white_space(verdict.error()).empty(), "a refusal names its reason");
}

void version_output(std::string_view text) {
    auto version = core_supervisor::read_version_reply(text);
    if (!version) {
        require(!version.error().empty(), "a refusal names its reason");
        return;
    }
    require(platform::is_valid_utf8(*version), "the version is valid UTF-8");
    require(platform::trim_white_space(*version) == *version, "the version is trimmed");
    // The seven characters include the space. As the version was just found to be trimmed, a bare
    // name fails here: something has to follow it. A shorter version is no problem for substr,
    // which returns what there is.
    require(platform::ascii_lower(version->substr(0, 7)) == "velcor ", "the version names the core");
}

void pasted_bridges(std::string_view text) {
    for (const auto& line : tor::read_bridge_lines(text)) require(!line.empty(), "an empty bridge line");
    (void)tor::check_pasted_bridges(text);
}

void tor_control_port_file(std::string_view text) { (void)tor::control_address(text); }

void tor_transports(std::string_view text) {
    // Done once per process, and before put_file, which cannot write into a folder that does not
    // exist. The program file stays empty; only the configuration beside it changes from run to
    // run.
    static const bool ready = [] {
        fs::create_directories(scratch() / "tor-support");
        std::ofstream(scratch() / "tor-support" / "lyrebird") << "";
        return true;
    }();
    (void)ready;
    put_file("tor-support/pt_config.json", text);
    tor::TorrcInputs in;
    in.work_dir = scratch() / "tor-work";
    in.files = tor::support_folder_files(scratch() / "tor-support");
    in.settings.bridges = BridgeMode::built_in;
    auto torrc = tor::build_torrc(in);
    if (!torrc) require(!torrc.error().empty(), "a refusal names its reason");
}

void kioslaverc(std::string_view text) {
    auto store = platform::kde_proxy_settings_in(put_file("kioslaverc", text));
    auto group = store->read();
    // put_file has just written the file, and even an empty input leaves an empty file, so a
    // successful read must report that it existed.
    if (group) require(group->file_existed, "a file read as missing");
}

// The values read are dropped: an input that will not open is fine, and the readings only have to
// finish without a crash or an exception.
void internet_settings(std::string_view text) {
    auto store = platform::file_internet_settings(put_file("internet-settings.json", text));
    auto key = store->open(platform::SettingsAccess::read);
    if (!key) return;
    for (std::string_view name : {"ProxyEnable", "ProxyServer", "ProxyOverride", "AutoConfigURL"})
        (void)(*key)->read(name);
}

// The input holds three files, split at the marks: IPv4 routes, IPv6 routes and the resolver's
// configuration. Missing ones are written as empty files, so nothing is left over from the run
// before.
void route_tables(std::string_view text) {
    const auto files = parts(text, 3);
    platform::LinuxNetworkAdapters adapters(put_file("route", files[0]), put_file("ipv6_route", files[1]),
                                            put_file("resolv.conf", files[2]));
    (void)adapters.list();
}

// Only the user's file comes from the input. The two built-in lists are short fixed ones, and the
// result goes to the scratch folder.
void routes_file(std::string_view text) {
    const fs::path user = put_file("user-routes.txt", text);
    (void)core_supervisor::write_routes_file(scratch() / "routes" / "routes.txt", user.string(),
                                             core_supervisor::IranLists{"+.example.ir\n", "192.0.2.0/24\n"});
}

// The engine's answer to a control request.
void chain_control_reply(std::string_view text) {
    auto& engine = fuzz::PeerDouble::instance(fuzz::PeerDouble::Opening::http_head);
    // Set before the request, since the double copies its answer while serving the connection. The
    // input is sent as it is, so it supplies the status line and headers as well as the body.
    engine.set_answer(text);
    chain::RequestLimits limits;
    limits.deadline = std::chrono::milliseconds(5000);
    auto reply = chain::chain_api_request(chain::ChainController{engine.address(), "secret"}, "GET", "/version",
                                          std::nullopt, limits);
    if (!reply) require(!reply.error().empty(), "a refusal names its reason");
}

// The stored profile as loading reads it, with the key that protects its
// share password (no key file when that part is empty).
void stored_profile(std::string_view text) {
    // One app serves all runs, so its folder keeps the files of the run before. Both the profile
    // and the key therefore have to be replaced or removed each time.
    static testing_support::FakeApp app;
    const auto files = parts(text, 2);
    fs::create_directories(app.paths().app_dir / "profiles");
    std::ofstream(app.paths().app_dir / "profiles" / "default.json", std::ios::binary | std::ios::trunc)
        .write(files[0].data(), static_cast<std::streamsize>(files[0].size()));
    std::error_code ec;
    // Without this, an input with no key part would be read with the key of an earlier run, and
    // the same input could then behave differently. The error code keeps a missing file from
    // throwing.
    fs::remove(protection_key_path(app), ec);
    if (!files[1].empty())
        std::ofstream(protection_key_path(app), std::ios::binary)
            .write(files[1].data(), static_cast<std::streamsize>(files[1].size()));
    auto profile = load_profile(app);
    if (!profile) require(!profile.error().empty(), "a refusal names its reason");
}

} // namespace

void fuzz_local_files(const std::uint8_t* data, std::size_t size) {
    // Without a first byte there is no reader to pick, and size - 1 would wrap round to a huge
    // length.
    if (size == 0) return;
    using Reader = void (*)(std::string_view);
    // The order is part of the input format: moving or inserting an entry sends saved inputs to
    // other readers. The remainder makes every first byte valid. With these eleven, 14 picks index
    // 3, tor_control_port_file, and the letter A, 65, picks index 10, stored_profile.
    static constexpr Reader readers[] = {
        endpoint_scan_json, option_check_output, pasted_bridges, tor_control_port_file, tor_transports, kioslaverc,
        internet_settings,  route_tables,        routes_file,    chain_control_reply,   stored_profile};
    const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    readers[data[0] % std::size(readers)](text);
}

// No byte is spent on choosing here: both readers get the whole input, so one saved input
// exercises the two of them.
void fuzz_core_replies(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    version_output(text);
    option_check_output(text);
}
