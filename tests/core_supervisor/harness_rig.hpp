#pragma once
// A user's folders for the headless harness with the Velcor and engine
// doubles, the user's own desktop proxy values in the program's settings
// file, and what the system says of the harness process: its children, its
// threads and the TCP listeners it holds.
#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "doubles/chain-engine-double/chain_engine_double.hpp"
#include "doubles/velcor-double/velcor_double.hpp"
#include "platform/internet_settings.hpp"
#include "platform/socket.hpp"
#include "support/fake_app.hpp"
#include "support/harness.hpp"
#include "support/proxy_values.hpp"

namespace harness_rig {

using Json = nlohmann::ordered_json;
using Values = std::map<std::string, platform::SettingValue>;

// What the user had set before the program ran.
inline Values users_values() {
    return {{"ProxyEnable", platform::SettingValue::dword(1)},
            {"ProxyServer", platform::SettingValue::sz("corp.example:3128")},
            {"ProxyOverride", platform::SettingValue::sz("*.corp;<local>")}};
}

struct UserHome {
    testing_support::TempDir dir;
    std::filesystem::path app_dir = dir.path() / "config" / "com.ostrelmark.corbellane";
    std::filesystem::path store_file = app_dir / "internet-settings.json";

    UserHome() {
        std::filesystem::create_directories(app_dir);
        auto key = platform::file_internet_settings(store_file)->open(platform::SettingsAccess::read_write);
        if (key)
            for (const auto& [name, value] : users_values()) (void)(*key)->write(name, value);
    }
    // GNOME's schema hidden: the system proxy goes to the program's own settings file.
    std::map<std::string, std::string> env() const {
        return {{"HOME", dir.path().string()},
                {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                {"XDG_STATE_HOME", (dir.path() / "state").string()},
                {"XDG_DATA_DIRS", (dir.path() / "no-schemas").string()},
                {"GSETTINGS_BACKEND", "keyfile"},
                {"CORBELLANE_MIHOMO_PATH", chain_engine_double::binary().string()}};
    }
    Values values() const { return testing_support::proxy_values(store_file); }
};

inline std::uint16_t free_port() {
    auto probe = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
    return probe.ok() ? probe->local_address()->port : 0;
}

// The port of a "host:port" address, 0 when it is none.
inline std::uint16_t port_of(const std::string& address) {
    const auto parsed = platform::SocketAddress::parse(address);
    return parsed ? parsed->port : 0;
}

inline Json chain_on() {
    return {{"enabled", true},
            {"throughTunnel", true},
            {"sources", Json::array()},
            {"manual", "ss://x@h:1#Alpha\nss://x@h:1#Beta"},
            {"node", nullptr}};
}

inline Json open_share(std::uint16_t port) {
    return {{"enabled", true}, {"port", port}, {"username", ""}, {"password", ""}};
}

inline std::vector<std::string> lines_of(const std::filesystem::path& p) {
    std::vector<std::string> out;
    std::ifstream in(p);
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// The processes `pid`'s threads started that have not been reaped.
inline std::vector<int> children_of(int pid) {
    std::vector<int> out;
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::ifstream in(task.path() / "children");
        for (int child; in >> child;) out.push_back(child);
    }
    return out;
}

// The threads of `pid`, as the system counts them.
inline int threads_of(int pid) {
    for (const auto& line : lines_of("/proc/" + std::to_string(pid) + "/status"))
        if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
    return -1;
}

// Every TCP listener in this network namespace: its socket inode and its
// local address as the table has it (hex "ADDRESS:PORT").
inline std::map<std::string, std::string> listening_sockets() {
    std::map<std::string, std::string> out;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        const auto lines = lines_of(table);
        for (std::size_t i = 1; i < lines.size(); ++i) {
            std::istringstream fields(lines[i]);
            std::vector<std::string> f;
            for (std::string w; fields >> w;) f.push_back(w);
            if (f.size() > 9 && f[3] == "0A") out[f[9]] = f[1];
        }
    }
    return out;
}

// The TCP listeners `pid` holds open: each one's port.
inline std::set<int> listeners_of(int pid) {
    const auto listening = listening_sockets();
    std::set<int> out;
    std::error_code ec;
    for (const auto& fd : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
        std::error_code link_ec;
        const std::string target = std::filesystem::read_symlink(fd.path(), link_ec).string();
        if (target.rfind("socket:[", 0) != 0) continue;
        const auto at = listening.find(target.substr(8, target.size() - 9));
        if (at != listening.end()) out.insert(std::stoi(at->second.substr(at->second.find(':') + 1), nullptr, 16));
    }
    return out;
}

// Every connect run of the Velcor double, by process id.
inline std::vector<int> core_runs(const velcor_double::Session& s) {
    std::vector<int> out;
    for (const auto& r : s.records())
        if (r.value("mode", "") == "connect") out.push_back(r["pid"].get<int>());
    return out;
}

// One line of a core-logs event that contains `text`.
inline bool logs_line_with(const Json& l, const std::string& text) {
    if (l.value("event", "") != "core-logs" || !l["payload"].is_array()) return false;
    for (const auto& e : l["payload"])
        if (e.value("message", "").find(text) != std::string::npos) return true;
    return false;
}

inline bool status_event(const Json& l, const std::string& state) {
    return l.value("event", "") == "core-status" && l["payload"].value("state", "") == state;
}

// The desktop's proxy as the program set it, "" when it names none of ours.
inline std::string desktop_proxy(const UserHome& home) {
    auto values = home.values();
    return testing_support::http_proxy_named(values["ProxyServer"].text);
}

// What the last look at a connection saw.
struct Carrying {
    Json status;        // the core's status
    std::string engine; // the chain engine's address, when it ran
};

// Whether the connection carries within a minute: "connected" on a core
// other than `not_pid`, the chain engine running when `chain`, the share
// open and the desktop's proxy on the program, all seen in one look
// (`seen` keeps the last).
inline bool carrying(testing_support::HarnessRequests& ask, const UserHome& home, bool chain, const Json& not_pid,
                     Carrying& seen) {
    return testing_support::eventually(
        [&] {
            seen.status = ask.ok("core_status");
            if (seen.status.value("state", "") != "connected" || seen.status["pid"] == not_pid) return false;
            const Json engine = chain ? ask.ok("chain_status") : Json::object();
            seen.engine = engine.value("running", false) && engine["address"].is_string()
                              ? engine["address"].get<std::string>()
                              : "";
            return (!chain || !seen.engine.empty()) && ask.ok("lan_share_status").value("running", false) &&
                   !desktop_proxy(home).empty();
        },
        std::chrono::seconds(60));
}

} // namespace harness_rig
