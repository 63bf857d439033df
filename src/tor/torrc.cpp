// Where Tor and its support files are, and the torrc a start writes.
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "platform/known_folders.hpp"
#include "platform/stored_file.hpp"
#include "platform/utf8.hpp"
#include "profile/json_text.hpp"
#include "tor/tor_internal.hpp"

namespace tor {
namespace fs = std::filesystem;
using Json = app::Json;

namespace {

// A carriage return counts as well as a line feed; torrc_quote_path refuses a path holding either.
bool has_line_break(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Held for every read and write of testing_lines, so a reader on another thread gets the old text
// or the new one whole.
std::mutex testing_lines_mutex;
std::string testing_lines;

std::mutex system_root_mutex;
fs::path system_root = "/";

// `relative` must not begin with a slash, because joining an absolute path would discard
// system_root. With the default root, "usr/sbin/tor" becomes "/usr/sbin/tor"; with a root of
// "/tmp/r" it becomes "/tmp/r/usr/sbin/tor".
fs::path system_path(const char* relative) {
    std::lock_guard lock(system_root_mutex);
    return system_root / relative;
}

} // namespace

void append_torrc_lines_for_testing(std::string lines) {
    // The missing line break is added so that the last line is a complete option; empty text stays
    // empty, which clears the lines. A second call replaces what the first one stored.
    if (!lines.empty() && lines.back() != '\n') lines += '\n';
    std::lock_guard lock(testing_lines_mutex);
    testing_lines = std::move(lines);
}

std::string torrc_lines_for_testing() {
    std::lock_guard lock(testing_lines_mutex);
    return testing_lines;
}

Places places_of(const app::AppHandle& app) { return carrier::install_places(app, "CORBELLANE_TOR_PATH"); }

platform::Result<fs::path> find_tor_support_files(const Places& places) {
    // The geoip file alone marks a support folder, and the first install folder that has it wins.
    // The other files named by support_folder_files are not looked for here.
    for (const auto& folder : carrier::install_folders(places))
        if (carrier::is_file(folder / "tor" / "geoip")) return folder / "tor";
    return platform::fail("the Tor support files are missing from this installation");
}

// Moves every path that system_path builds from then on; paths already handed out keep the old
// root.
void use_system_root_for_testing(fs::path root) {
    std::lock_guard lock(system_root_mutex);
    system_root = std::move(root);
}

// The binary is passed separately because find_tor_binary may have found it outside the support
// folder.
TorFiles support_folder_files(const fs::path& support, fs::path tor) {
    return {std::move(tor), support / "geoip", support / "geoip6", support / platform::executable_name("lyrebird"),
            support / "pt_config.json"};
}

// An installation's own support folder comes first, and the system's Debian layout is tried only
// when there is none. Once a support folder is found, a missing binary is an error and does not
// fall through to the Debian files.
platform::Result<TorFiles> find_tor_files(const Places& places) {
    if (auto support = find_tor_support_files(places)) {
        auto exe = find_tor_binary(places, *support / platform::executable_name("tor"));
        if (!exe) return std::move(exe).take_error();
        return support_folder_files(*support, *exe);
    }
    // The binary and the transports are filled in below. The bridge list stays empty, and
    // built_in_bridges takes that empty path as the sign of a Debian layout.
    TorFiles debian{{}, system_path("usr/share/tor/geoip"), system_path("usr/share/tor/geoip6"), {}, {}};
    if (!carrier::is_file(debian.geoip))
        return platform::fail("the Tor support files are missing from this installation");
    auto exe = find_tor_binary(places, system_path("usr/sbin/tor"));
    if (!exe) return std::move(exe).take_error();
    debian.tor = *exe;
    // Debian's obfs4proxy speaks the same transports under its older name.
    debian.transports = system_path("usr/bin/lyrebird");
    // The fallback is not checked for here, so a system without any transports still gets its
    // TorFiles. build_torrc tests the file, and only when bridges are wanted.
    if (!carrier::is_file(debian.transports)) debian.transports = system_path("usr/bin/obfs4proxy");
    return debian;
}

// Returns the first candidate that is a file: `first`, then the path from the environment, then
// each install folder in order. The environment's path therefore counts only when `first` is
// absent.
platform::Result<fs::path> find_tor_binary(const Places& places, const fs::path& first) {
    std::vector<fs::path> candidates{first};
    if (places.env_path) candidates.emplace_back(*places.env_path);
    for (const auto& folder : carrier::install_folders(places))
        candidates.push_back(folder / platform::executable_name("tor"));
    for (const auto& c : candidates)
        if (carrier::is_file(c)) return c;
    return platform::fail("the Tor carrier is missing from this installation");
}

namespace {

// The transports the installed program offers. Debian's obfs4proxy speaks
// obfs4 and meek_lite only: naming webtunnel and snowflake for it makes Tor
// warn at every start that the plugin lacks them.
std::string transport_names(const fs::path& transports) {
    // The stem leaves out the folder and any extension, so "/usr/bin/obfs4proxy" matches and
    // "/usr/bin/lyrebird" gets the longer list.
    if (transports.stem() == "obfs4proxy") return "meek_lite,obfs4";
    return "meek_lite,obfs4,webtunnel,snowflake";
}

// Calls `on_line` with the number (from 1) and the text of each bridge line
// of `text`, as read_bridge_lines reads them.
template <class OnLine>
void for_each_bridge_line(std::string_view text, OnLine&& on_line) {
    std::size_t start = 0;
    // Blank and comment lines are counted too, so the number matches what the user sees in the
    // pasted text. For "# mine\n\nobfs4 X" the callback runs once, with number 3. `start` may
    // equal the size, as after a final line break; that last empty line is then skipped.
    for (std::size_t number = 1; start <= text.size(); ++number) {
        std::size_t nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = platform::trim_white_space(line);
        if (!line.empty() && line.front() != '#') {
            // The keyword is dropped because build_torrc writes its own "Bridge " before each
            // line. "Bridge obfs4 X" and "obfs4 X" both come out as "obfs4 X".
            if (line.starts_with("Bridge ") || line.starts_with("bridge "))
                line = platform::trim_white_space(line.substr(7));
            on_line(number, line);
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
}

// The first control character of `line` as U+XXXX; a tab, which Tor reads as
// a blank, is none.
std::optional<std::string> control_character(std::string_view line) {
    for (std::size_t i = 0; i < line.size(); ++i) {
        unsigned code = static_cast<unsigned char>(line[i]);
        // In UTF-8 the control characters U+0080 to U+009F are the byte C2 followed by a byte
        // equal to the code, so C2 85 is reported as U+0085. Looking at single bytes below 0x20
        // would miss them.
        if (code == 0xc2 && i + 1 < line.size() && static_cast<unsigned char>(line[i + 1]) <= 0x9f)
            code = static_cast<unsigned char>(line[i + 1]);
        else if (code >= 0x20 && code != 0x7f) continue;
        if (code == '\t') continue;
        // The longest result, such as "U+009F", is six characters and the closing NUL, which fits.
        char text[8];
        std::snprintf(text, sizeof text, "U+%04X", code);
        return std::string(text);
    }
    return std::nullopt;
}

} // namespace

std::vector<std::string> read_bridge_lines(std::string_view text) {
    std::vector<std::string> lines;
    // Each line is copied, since the views point into `text`, which may not outlive the result.
    for_each_bridge_line(text, [&](std::size_t, std::string_view line) { lines.emplace_back(line); });
    return lines;
}

platform::Result<void> check_pasted_bridges(std::string_view text) {
    std::optional<std::string> refusal;
    for_each_bridge_line(text, [&](std::size_t number, std::string_view line) {
        // The walk has no early end, so later lines are passed over here to keep the first
        // refusal.
        if (refusal) return;
        // A NUL ends Tor's reading of its configuration there; a line break
        // would start an option of the line's own choosing.
        if (auto c = control_character(line))
            refusal = "line " + std::to_string(number) + " of the pasted bridges holds a control character (" + *c +
                      "), which Tor cannot read; paste that bridge line again as plain text";
    });
    if (refusal) return platform::fail(std::move(*refusal));
    return {};
}

platform::Result<std::string> torrc_quote_path(const fs::path& path) {
    const std::string text = platform::lossy_utf8(path.native());
    // Tor reads one option a line: a line break would end the option and
    // start another of the path's own choosing.
    if (has_line_break(text))
        return platform::fail("the Tor configuration cannot name a path with a line break in it: " + Json(text).dump());
    std::string out = "\"";
    for (char c : text) {
        // Inside a quoted value Tor reads a backslash as an escape, so backslashes and quotes each
        // get one in front: C:\tor is written as "C:\\tor".
        if (c == '\\' || c == '"') out += '\\';
        out += c;
    }
    out += '"';
    return out;
}

namespace {

// Expects {"bridges": {"obfs4": ["...", ...]}}, with one list for each transport name. The lines
// are returned as listed, without a "Bridge " keyword, since build_torrc adds it.
platform::Result<std::vector<std::string>> built_in_bridges(const fs::path& bridge_list, const TorSettings& settings) {
    std::string transport(platform::trim_white_space(settings.transport));
    if (transport.empty()) transport = "obfs4";
    if (bridge_list.empty())
        return platform::fail(
            "Debian's Tor comes with no built-in bridges; paste bridges instead, or place this "
            "program's Tor support folder beside it");
    // A list of a few dozen bridge lines.
    auto file = platform::read_stored_file(bridge_list, 4 * 1024 * 1024);
    if (!file) return platform::fail("cannot read the built-in bridges: " + file.error());
    if (file->state == platform::StoredFile::State::absent)
        return platform::fail("cannot read the built-in bridges: " + std::generic_category().message(ENOENT));
    if (file->state == platform::StoredFile::State::refused)
        return platform::fail("cannot read the built-in bridges: " + file->refusal);
    auto parsed = json_reader::parse_strict(file->bytes);
    if (!parsed) return platform::fail("the built-in bridge list is unreadable: " + parsed.error());
    std::vector<std::string> lines;
    const Json& doc = *parsed;
    if (doc.is_object()) {
        auto bridges = doc.find("bridges");
        if (bridges != doc.end() && bridges->is_object()) {
            // A missing key, a value of another type or a list without strings is not reported on
            // the spot; `lines` just stays empty and the check below answers for all of these.
            auto list = bridges->find(transport);
            if (list != bridges->end() && list->is_array())
                for (const auto& entry : *list)
                    if (entry.is_string()) lines.push_back(entry.get<std::string>());
        }
    }
    if (lines.empty())
        return platform::fail("this build ships no built-in " + transport + " bridges; paste one instead");
    // One bad entry refuses the whole list, as each line is later written into the torrc unquoted.
    for (std::size_t i = 0; i < lines.size(); ++i)
        if (auto c = control_character(lines[i]))
            return platform::fail("built-in " + transport + " bridge " + std::to_string(i + 1) +
                                  " holds a control character (" + *c +
                                  "), which Tor cannot read; this installation's bridge list is damaged");
    return lines;
}

} // namespace

// Builds the text from the top down and returns at the first path or bridge that cannot be
// written, so a caller never gets half a configuration. The bridge options come last and only when
// there is no upstream proxy.
platform::Result<std::string> build_torrc(const TorrcInputs& in) {
    std::string t;
    auto quoted = [&](const std::string& option, const fs::path& p) -> platform::Result<void> {
        auto q = torrc_quote_path(p);
        if (!q) return std::move(q).take_error();
        t += option + " " + *q + "\n";
        return {};
    };
    // Tor picks free ports itself, so the control port is known only from the file that the next
    // option names in the work folder.
    t += "SocksPort auto\n";
    t += "ControlPort auto\n";
    if (auto s = quoted("ControlPortWriteToFile", in.work_dir / "control-port"); !s) return std::move(s).take_error();
    t += "CookieAuthentication 1\n";
    if (auto s = quoted("CookieAuthFile", in.work_dir / "control-auth-cookie"); !s) return std::move(s).take_error();
    if (auto s = quoted("DataDirectory", in.work_dir); !s) return std::move(s).take_error();
    if (auto s = quoted("GeoIPFile", in.files.geoip); !s) return std::move(s).take_error();
    if (auto s = quoted("GeoIPv6File", in.files.geoip6); !s) return std::move(s).take_error();
    // Tor takes the first policy that matches, so the accept for loopback must stand before the
    // reject of everything else.
    t += "SocksPolicy accept 127.0.0.0/8\n";
    t += "SocksPolicy reject *\n";
    // Tor watches this process id and exits once that process is gone, so it does not outlive its
    // owner.
    t += "__OwningControllerProcess " + std::to_string(in.owner_pid) + "\n";
    // With an upstream proxy the bridge settings are not looked at, whatever mode they name.
    if (in.upstream) {
        t += "Socks5Proxy " + in.upstream->to_string() + "\n";
        return t;
    }
    if (in.settings.bridges == BridgeMode::none) return t;

    const fs::path& transports = in.files.transports;
    std::error_code ec;
    // The error_code form reports failure as false instead of throwing, so an empty or unreadable
    // path ends in the same refusal as a missing file.
    if (!fs::is_regular_file(transports, ec))
        return platform::fail("the pluggable transports are missing from this installation");
    std::vector<std::string> bridges;
    if (in.settings.bridges == BridgeMode::custom) {
        // Must come before the lines are used: they go into the torrc as they are, and
        // read_bridge_lines does no checking of its own.
        if (auto checked = check_pasted_bridges(in.settings.customBridges); !checked)
            return std::move(checked).take_error();
        bridges = read_bridge_lines(in.settings.customBridges);
    } else {
        auto listed = built_in_bridges(in.files.bridge_list, in.settings);
        if (!listed) return std::move(listed).take_error();
        bridges = std::move(*listed);
    }
    // Tor splits this option at white space and takes quotes as part of
    // the name, so the path goes in as it is and cannot hold a blank.
    const std::string exec = platform::lossy_utf8(transports.native());
    // A path like /opt/my app/lyrebird would be read as the program /opt/my with the argument
    // app/lyrebird.
    if (exec.find_first_of(" \t\n\v\f\r") != std::string::npos)
        return platform::fail("Tor cannot start the pluggable transports at " + Json(exec).dump() +
                              ", because it reads a blank in their path as the end of it. Install the program in a "
                              "folder whose path has no blanks.");
    t += "ClientTransportPlugin " + transport_names(transports) + " exec " + exec + "\n";
    t += "UseBridges 1\n";
    for (const auto& line : bridges) t += "Bridge " + line + "\n";
    return t;
}

} // namespace tor
