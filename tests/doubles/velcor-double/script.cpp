/*
 * Plays out one run as a list of text directives, interpreted one at a time. The command line is
 * first reduced to a mode, protocol, transport and run number, and these pick a section of the
 * script, or a built-in one when the script has no match. The chosen lines then go in order
 * through a single interpreter step, which either lets the run go on or ends it with an exit code.
 * A small per-run state carries the bound listener address from one directive to later ones.
 * Placeholders are filled in as each directive is reached, so the order of lines in a section
 * matters.
 */
#include "script.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "double-support/io.hpp"
#include "double-support/socks5.hpp"

namespace velcor_double {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

using doubles::put;

// An unopened file and an empty one both give "", so a caller that must tell them apart passes
// `ok`.
std::string read_file(const fs::path& p, bool* ok = nullptr) {
    std::ifstream in(p, std::ios::binary);
    if (ok) *ok = static_cast<bool>(in);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces what the file held. A failure to create the parent directories is not reported by
// itself; the open that follows then fails and the answer is false.
bool write_file(const fs::path& p, const std::string& text) {
    std::error_code ec;
    if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
    return static_cast<bool>(out);
}

// The state a run builds up while its directives run.
struct Run {
    // A reference, so the Invocation must outlive the Run; run_section keeps both for the length
    // of its loop.
    const Invocation& inv;
    std::string socks; // the bound SOCKS5 address once "listen" ran

    // With the fallback name the parent path is empty, so ${identity-dir} expands to nothing and
    // write-secondary writes into the working directory.
    fs::path config() const { return inv.value_of("--config").value_or("velcor.toml"); }

    // Works left to right in one pass, and a value put in is not searched for placeholders again.
    // In "a ${run} b" on run 2, open is 2 and close is 7, so the name is the 3 characters from 4,
    // i moves to 8 and the result is "a 2 b". A "${" without a closing brace stays as written.
    std::string expand(const std::string& text) const {
        std::string out;
        std::size_t i = 0;
        while (i < text.size()) {
            auto open = text.find("${", i);
            if (open == std::string::npos) break;
            auto close = text.find('}', open);
            if (close == std::string::npos) break;
            out.append(text, i, open - i);
            out += lookup(text.substr(open + 2, close - open - 2));
            i = close + 1;
        }
        out.append(text, i);
        return out;
    }

    std::string lookup(const std::string& name) const {
        if (name == "bind") return inv.value_of("--bind").value_or("");
        if (name == "socks") return socks;
        if (name == "config") return config().string();
        if (name == "identity-dir") return config().parent_path().string();
        if (name == "endpoint") return inv.value_of("--test-endpoint").value_or("");
        if (name == "pid") return std::to_string(::getpid());
        if (name == "run") return std::to_string(inv.run);
        if (name.rfind("flag:", 0) == 0) return inv.value_of(name.substr(5)).value_or("");
        if (name.rfind("env:", 0) == 0) {
            const char* v = std::getenv(name.substr(4).c_str());
            return v ? v : "";
        }
        // An unknown name goes back in unchanged, so a mistyped placeholder shows up in the output
        // instead of vanishing.
        return "${" + name + "}";
    }
};

// pause() returns after a handled signal, hence the loop. Coming back from here would let main
// return, which ends the process and its threads.
[[noreturn]] void hang() {
    for (;;) ::pause();
}

using doubles::is_loopback;
using doubles::parse_socket_address;
using doubles::Socks5Options;
using doubles::start_socks5;

Socks5Options socks_options() {
    Socks5Options o;
    // The core dials out through the proxy it is given, as the real one does.
    if (const char* upstream = std::getenv("VELCOR_UPSTREAM")) doubles::set_upstream(o, upstream);
    // An address that does not parse or is not loopback is passed over without a message, leaving
    // `outside` unset. The length travels with the address because sockaddr_storage does not say
    // how much of itself is in use.
    if (const char* outside = std::getenv("VELCOR_DOUBLE_OUTSIDE")) {
        socklen_t len = 0;
        auto addr = parse_socket_address(outside, &len);
        if (addr && is_loopback(*addr)) {
            o.outside = *addr;
            o.outside_len = len;
        }
    }
    if (const char* log = std::getenv("VELCOR_DOUBLE_SOCKS_LOG")) o.target_log = log;
    return o;
}

// Built-in answers of the side modes.
std::string export_answer(const Run& r) {
    // An existing but empty config is exported as an empty payload; the built-in identity stands
    // in just for one that cannot be opened. dump() escapes the newlines of the file, so the
    // answer stays on one line.
    bool ok = false;
    std::string identity = read_file(r.config(), &ok);
    if (!ok) identity = "# device identity of the Velcor double\ndevice_id = \"double-device\"\n";
    Json j;
    j["ok"] = true;
    j["payload"] = identity;
    return j.dump();
}

// The source is read before the config is touched, so a missing flag or an unreadable file leaves
// the config as it was. Failure is told in the JSON alone: the built-in section goes on to "exit
// 0" either way.
std::string import_answer(const Run& r) {
    Json j;
    auto from = r.inv.value_of("--import-identity");
    bool ok = false;
    std::string identity = from ? read_file(*from, &ok) : std::string();
    if (!ok) {
        j["ok"] = false;
        j["error"] = "other: cannot read the identity file " + from.value_or("(none)");
    } else if (!write_file(r.config(), identity)) {
        j["ok"] = false;
        j["error"] = "other: cannot write " + r.config().string();
    } else {
        j["ok"] = true;
    }
    return j.dump();
}

// The default limit of 16 is above the table's size, so all five entries come back. A limit of 2
// gives round trips of 40 and 55; zero, a negative number or text that is no number gives an empty
// list, still with ok true. The 5 in the loop must follow the table's length.
std::string scan_answer(const Run& r) {
    static const char* const kGateways[] = {"162.159.198.1:443", "162.159.198.2:443", "188.114.96.1:443",
                                            "188.114.97.5:8443", "[2606:4700:103::1]:443"};
    long limit = 16;
    if (auto l = r.inv.value_of("--scan-limit")) limit = std::strtol(l->c_str(), nullptr, 10);
    Json results = Json::array();
    for (long i = 0; i < limit && i < 5; ++i) {
        Json c;
        c["peer"] = kGateways[i];
        c["rttMs"] = 40 + 15 * i;
        results.push_back(c);
    }
    Json j;
    j["ok"] = true;
    j["results"] = results;
    return j.dump();
}

std::string probe_answer(const Run& r) {
    Json j;
    j["ok"] = true;
    j["peer"] = r.inv.value_of("--test-endpoint").value_or("");
    j["rttMs"] = 37;
    return j.dump();
}

// One directive; answers an exit code when the run ends here.
std::optional<int> step(Run& r, const std::string& line) {
    // Just the first space separates the verb, so further spaces belong to the text. Placeholders
    // are expanded in the rest and not in the verb.
    auto space = line.find(' ');
    const std::string verb = line.substr(0, space);
    const std::string rest = space == std::string::npos ? "" : r.expand(line.substr(space + 1));
    if (verb == "out") put(1, rest + "\n");
    else if (verb == "err") put(2, rest + "\n");
    else if (verb == "out-raw") put(1, rest);
    else if (verb == "fill-out") put(1, std::string(std::strtoul(rest.c_str(), nullptr, 10), 'x'));
    else if (verb == "close-out") {
        // Pointing 1 and 2 at /dev/null drops this process's hold on the old output, yet keeps
        // both numbers taken. Were they plainly closed, a later open or socket could be given one
        // of them and receive what put writes.
        int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close(null);
    } else if (verb == "sleep") {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::strtol(rest.c_str(), nullptr, 10)));
    } else if (verb == "hold-output-until") {
        // A process of the run's own that keeps its output open after the run
        // ended, until PATH exists (a minute at most).
        if (::fork() == 0) {
            // 6000 waits of 10 ms make the minute. The child holds inherited copies of the output
            // descriptors, so a reader sees no end of file while it waits; the parent goes
            // straight on to the next directive. _exit skips the exit handlers and buffered output
            // copied from the parent.
            for (int i = 0; i < 6000 && !fs::exists(rest); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            ::_exit(0);
        }
    } else if (verb == "wait-file") {
        while (!fs::exists(rest)) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } else if (verb == "touch") {
        // Empties a file that already exists, unlike the shell command of that name.
        write_file(rest, "");
    } else if (verb == "write-file") {
        // The split is made after expansion and at the first space, so the path cannot hold one.
        // Without any text the file is left empty, with no newline.
        auto sp = rest.find(' ');
        write_file(rest.substr(0, sp), sp == std::string::npos ? "" : rest.substr(sp + 1) + "\n");
    } else if (verb == "listen") {
        // The directive's own address wins over --bind, which wins over the built-in one.
        std::string address = rest.empty() ? r.inv.value_of("--bind").value_or("127.0.0.1:1819") : rest;
        std::string error;
        auto bound = start_socks5(address, socks_options(), &error);
        if (!bound) {
            put(2, "ERROR socks5 listener could not bind " + address + " - " + error + "\n");
            return 1;
        }
        // Kept for ${socks} in later directives; before this point it expands to nothing.
        r.socks = *bound;
    } else if (verb == "listen-mute") {
        // Bound and listening, but nothing is ever taken or answered.
        const std::string address = r.inv.value_of("--bind").value_or("127.0.0.1:1819");
        // The descriptor is deliberately left open: the kernel completes connections into the
        // backlog while no one accepts them. The directive takes its address from --bind and not
        // from its own text, and leaves ${socks} unset.
        socklen_t len = 0;
        const auto addr = parse_socket_address(address, &len);
        const int fd = addr ? ::socket(addr->ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
        const int one = 1;
        if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        // The order of the tests matters: a descriptor of 0 or more implies that addr holds a
        // value, so it is not dereferenced when parsing failed.
        if (fd < 0 || ::bind(fd, reinterpret_cast<const sockaddr*>(&*addr), len) != 0 || ::listen(fd, 64) != 0) {
            put(2, "ERROR socks5 listener could not bind " + address + "\n");
            return 1;
        }
    } else if (verb == "write-secondary") {
        write_file(r.config().parent_path() / "velcor-masque-secondary.toml",
                   "# second device of the Velcor double\ndevice_id = \"double-secondary\"\n");
    } else if (verb == "export-identity") put(1, export_answer(r) + "\n");
    else if (verb == "import-identity") put(1, import_answer(r) + "\n");
    else if (verb == "scan-results") put(1, scan_answer(r) + "\n");
    else if (verb == "probe-result") put(1, probe_answer(r) + "\n");
    else if (verb == "hang") hang();
    else if (verb == "signal") ::raise(static_cast<int>(std::strtol(rest.c_str(), nullptr, 10)));
    else if (verb == "exit") return static_cast<int>(std::strtol(rest.c_str(), nullptr, 10));
    else {
        // Shows the line before expansion, as the script has it. The code 99 stands apart from the
        // 98 main gives for an unreadable script and the 1 of a failed listen.
        put(2, "velcor-double: unknown directive: " + line + "\n");
        return 99;
    }
    return std::nullopt;
}

// Taking off "\r" as well lets a script with CRLF line ends read the same.
std::string trim(const std::string& s) {
    auto a = s.find_first_not_of(" \t\r");
    if (a == std::string::npos) return "";
    auto b = s.find_last_not_of(" \t\r");
    return s.substr(a, b - a + 1);
}

} // namespace

// The first occurrence wins, and the next argument is taken whatever it looks like, even another
// flag. A flag in last place has no value here although has() finds it. Writing the bound as i + 1
// also keeps an empty list from wrapping below zero.
std::optional<std::string> Invocation::value_of(const std::string& flag) const {
    for (std::size_t i = 0; i + 1 < args.size(); ++i)
        if (args[i] == flag) return args[i + 1];
    return std::nullopt;
}

bool Invocation::has(const std::string& flag) const {
    for (const auto& a : args)
        if (a == flag) return true;
    return false;
}

Invocation read_invocation(int argc, char** argv) {
    Invocation inv;
    for (int i = 1; i < argc; ++i) inv.args.emplace_back(argv[i]);
    // The first match decides, so --version together with --scan-only is a version run.
    if (inv.has("--version")) inv.mode = "version";
    else if (inv.has("--check-options")) inv.mode = "check-options";
    else if (inv.has("--export-identity")) inv.mode = "export-identity";
    else if (inv.has("--import-identity")) inv.mode = "import-identity";
    else if (inv.has("--test-endpoint")) inv.mode = "test-endpoint";
    else if (inv.has("--scan-only")) inv.mode = "scan";
    else inv.mode = "connect";
    static const std::map<std::string, std::string> kProtocols = {
        {"--masque", "masque"}, {"--wg", "wg"}, {"--mim", "mim"}, {"--wg-over-masque", "wom"}, {"--gool", "gool"}};
    // The protocol flag counts in first place alone; after another argument it leaves the protocol
    // empty. The check for emptiness must stay, as front() on an empty vector is undefined.
    if (!inv.args.empty()) {
        auto p = kProtocols.find(inv.args.front());
        if (p != kProtocols.end()) inv.protocol = p->second;
    }
    // Other protocols keep an empty transport, which tells select_section to try no transport
    // names.
    if (inv.protocol == "masque" || inv.protocol == "mim" || inv.protocol == "wom")
        inv.transport = inv.has("--h2") ? "h2" : "h3";
    auto ech = inv.value_of("--ech");
    inv.ech = ech && *ech != "off";
    return inv;
}

std::optional<std::vector<std::string>> select_section(const std::string& script, const Invocation& inv) {
    // `current` points into this map while more sections are added, which std::map allows because
    // its elements do not move. A header that appears twice gathers its lines in one section.
    std::map<std::string, std::vector<std::string>> sections;
    std::vector<std::string>* current = nullptr;
    std::istringstream in(script);
    for (std::string raw; std::getline(in, raw);) {
        std::string line = trim(raw);
        if (line.empty() || line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            current = &sections[trim(line.substr(1, line.size() - 2))];
            continue;
        }
        // Lines before the first header belong to no section and are dropped.
        if (current) current->push_back(line);
    }
    // Names run from the most specific to the least, and the first one present is used alone,
    // without merging. A second connect run with --masque first, --h2 and ECH on tries "connect
    // #2", "connect masque h2 ech", "connect masque h2", "connect masque" and "connect". A header
    // with no directives under it still matches, and such a run ends with 0.
    std::vector<std::string> names{inv.mode + " #" + std::to_string(inv.run)};
    if (!inv.transport.empty()) {
        const std::string lane = inv.mode + " " + inv.protocol + " " + inv.transport;
        if (inv.ech) names.push_back(lane + " ech");
        names.push_back(lane);
    }
    // With no protocol this name ends in a space, which no trimmed header can equal, so the search
    // falls through to the bare mode.
    names.push_back(inv.mode + " " + inv.protocol);
    names.push_back(inv.mode);
    for (const std::string& name : names) {
        auto it = sections.find(name);
        if (it != sections.end()) return it->second;
    }
    return std::nullopt;
}

std::vector<std::string> default_section(const Invocation& inv) {
    if (inv.mode == "version") return {"out velcor 2.3.0", "exit 0"};
    if (inv.mode == "check-options") return {"out {\"ok\":true}", "exit 0"};
    if (inv.mode == "export-identity") return {"export-identity", "exit 0"};
    if (inv.mode == "import-identity") return {"import-identity", "exit 0"};
    if (inv.mode == "scan") return {"err WARN scanning gateways", "scan-results", "exit 0"};
    if (inv.mode == "test-endpoint") return {"probe-result", "exit 0"};
    std::vector<std::string> s;
    // Comes first so that the second device's file is written before the listening line is
    // printed.
    if (inv.protocol == "mim") s.push_back("write-secondary");
    s.push_back("out 2026-01-01T00:00:00Z  INFO velcor: hunting for a working MASQUE gateway");
    s.push_back(inv.has("--h2") ? "out 2026-01-01T00:00:00Z  INFO velcor: MASQUE transport: HTTP/2"
                                : "out 2026-01-01T00:00:00Z  INFO velcor: MASQUE transport: HTTP/3");
    s.push_back("out 2026-01-01T00:00:00Z  INFO velcor: selected MASQUE gateway 162.159.198.1:443, rtt 42ms");
    s.push_back("listen");
    // The placeholder is stored as text and filled in by step, so this line must come after
    // "listen".
    s.push_back("out 2026-01-01T00:00:00Z  INFO velcor: socks5 listening on ${socks}");
    s.push_back("hang");
    return s;
}

int run_section(const std::vector<std::string>& directives, const Invocation& inv) {
    Run r{inv, {}};
    // An optional holding 0 still counts as true, so "exit 0" stops the loop like any other code.
    for (const auto& d : directives)
        if (auto code = step(r, d)) return *code;
    return 0;
}

} // namespace velcor_double
