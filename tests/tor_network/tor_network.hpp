#pragma once
// A small private Tor network on loopback, built from Debian's tor and
// tor-gencert: three directory authorities that are also guard and exit
// relays, and an obfs4 bridge (obfs4proxy as its transport plugin). It is
// started once per test binary (see TorNetworkEnvironment) and only inside a
// network namespace whose one interface is loopback. Every tor is a child of
// the test process, killed when the network ends or the process dies.
#include <gtest/gtest.h>
#include <ifaddrs.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"
#include "platform/socket.hpp"
#include "support/fake_app.hpp"

namespace testing_support {

inline const std::filesystem::path kTorProgram = "/usr/sbin/tor";
inline const std::filesystem::path kTorGencert = "/usr/bin/tor-gencert";
inline const std::filesystem::path kObfs4Proxy = "/usr/bin/obfs4proxy";

// Whether this process runs where nothing but loopback can be reached: the
// namespace scripts/in-netns makes, whose one interface is "lo".
inline bool only_loopback_reachable() {
    const char* marker = std::getenv("CORBELLANE_IN_NETNS");
    if (!marker || std::string(marker) != "1") return false;
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool only_lo = true;
    for (ifaddrs* a = list; a; a = a->ifa_next)
        if (std::string(a->ifa_name) != "lo") only_lo = false;
    ::freeifaddrs(list);
    return only_lo;
}

// Puts a Tor support folder (`tor` in `resource_dir`) together from the
// Debian packages' files, as an installation would.
inline void install_tor_support(const std::filesystem::path& resource_dir) {
    namespace fs = std::filesystem;
    const fs::path support = resource_dir / "tor";
    fs::create_directories(support);
    fs::create_symlink(kTorProgram, support / "tor");
    fs::create_symlink("/usr/share/tor/geoip", support / "geoip");
    fs::create_symlink("/usr/share/tor/geoip6", support / "geoip6");
    fs::create_symlink(kObfs4Proxy, support / "lyrebird");
}

class TorNetwork {
public:
    // Starts the network and waits (at most `deadline`) until its consensus
    // lists every relay as a running guard and exit and the bridge has built
    // a circuit through it. A network that did not come up says why in
    // failure().
    explicit TorNetwork(std::chrono::seconds deadline = std::chrono::seconds(180)) {
        const auto until = std::chrono::steady_clock::now() + deadline;
        if (!only_loopback_reachable()) {
            failure_ =
                "the private Tor network starts only in a namespace with nothing but loopback: "
                "run the tests through scripts/in-netns";
            return;
        }
        for (const auto& p : {kTorProgram, kTorGencert, kObfs4Proxy})
            if (!std::filesystem::exists(p)) {
                failure_ = p.string() + " is missing: install the packages scripts/install-deps lists";
                return;
            }
        // A port another test took between its choice here and tor's bind
        // ends that tor at once: a second try takes other ports.
        std::string first_try;
        for (int attempt = 1; attempt <= 2; ++attempt) {
            root_ = dir_.path() / ("try" + std::to_string(attempt));
            if (start_authorities() && wait_for_consensus(until) && start_bridge() && wait_for_bridge(until)) return;
            failure_ = first_try + failure_ + logs_tail();
            stop();
            if (attempt == 2 || std::chrono::steady_clock::now() >= until) return;
            first_try = "first try: " + failure_ + "\nsecond try: ";
            failure_.clear();
            nodes_.clear();
            bridge_ = Node{};
            dir_authorities_.clear();
        }
    }
    ~TorNetwork() { stop(); }
    TorNetwork(const TorNetwork&) = delete;
    TorNetwork& operator=(const TorNetwork&) = delete;

    bool up() const { return failure_.empty(); }
    const std::string& failure() const { return failure_; }

    // What a client's torrc needs to use this network instead of the public one.
    std::string client_torrc_lines() const { return "TestingTorNetwork 1\n" + dir_authorities_; }
    // The bridge, as a user would paste it: "obfs4 127.0.0.1:PORT FINGERPRINT cert=... iat-mode=0".
    const std::string& bridge_line() const { return bridge_line_; }

    // Every tor of the network ends (the bridge's obfs4proxy follows its tor).
    void stop() {
        if (bridge_.child) bridge_.child->terminate();
        for (auto& n : nodes_)
            if (n.child) n.child->terminate();
    }

private:
    struct Node {
        std::string nick;
        std::filesystem::path dir;
        std::uint16_t or_port = 0;
        std::uint16_t dir_port = 0;
        std::unique_ptr<platform::Child> child;
    };

    static std::string read_text(const std::filesystem::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    static void write_text(const std::filesystem::path& p, const std::string& text) {
        std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
    }
    // The second word of the first line that begins with `key` and a blank.
    static std::string word_after(const std::string& text, const std::string& key) {
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            if (line.starts_with(key + " ")) {
                std::istringstream words(line.substr(key.size() + 1));
                std::string w;
                words >> w;
                return w;
            }
        return "";
    }

    // Free loopback ports, all held at once so none is handed out twice.
    static std::vector<std::uint16_t> free_ports(std::size_t count) {
        std::vector<platform::TcpListener> held;
        std::vector<std::uint16_t> ports;
        for (std::size_t i = 0; i < count; ++i) {
            auto l = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
            if (!l) return {};
            ports.push_back(l->local_address()->port);
            held.push_back(std::move(*l));
        }
        return ports;
    }

    // The lines every node of the network shares.
    std::string common_torrc(const Node& n) const {
        return "TestingTorNetwork 1\n"
               "DataDirectory \"" +
               n.dir.string() +
               "\"\n"
               "Nickname " +
               n.nick +
               "\n"
               // Unquoted: Log takes the rest of its line as it stands.
               "Log notice file " +
               (n.dir / "notice.log").string() +
               "\n"
               "SafeLogging 0\n"
               "LogTimeGranularity 1\n"
               "ShutdownWaitLength 0\n"
               "Address 127.0.0.1\n"
               "ContactInfo " +
               n.nick +
               "@test.invalid\n"
               "SocksPort 0\n"
               // Nobody outside can test a loopback relay: it counts as reachable.
               "AssumeReachable 1\n" +
               dir_authorities_;
    }

    bool spawn(Node& n) {
        platform::ProcessSpec launch;
        launch.program = kTorProgram;
        launch.args = {"-f", (n.dir / "torrc").string(), "--defaults-torrc", "/dev/null"};
        launch.pipe_output = false;
        auto child = platform::spawn(launch);
        if (!child) {
            failure_ = "cannot start " + n.nick + ": " + child.error();
            return false;
        }
        n.child = std::move(*child);
        return true;
    }

    bool start_authorities() {
        namespace fs = std::filesystem;
        const auto ports = free_ports(8);
        if (ports.size() != 8) {
            failure_ = "no free loopback ports for the Tor network";
            return false;
        }
        for (int i = 0; i < 3; ++i) {
            Node n;
            n.nick = "auth" + std::to_string(i);
            n.dir = root_ / n.nick;
            n.or_port = ports[static_cast<std::size_t>(i)];
            n.dir_port = ports[static_cast<std::size_t>(3 + i)];
            fs::create_directories(n.dir / "keys");
            nodes_.push_back(std::move(n));
        }
        bridge_.nick = "bridge";
        bridge_.dir = root_ / "bridge";
        bridge_.or_port = ports[6];
        obfs4_port_ = ports[7];
        fs::create_directories(bridge_.dir);

        // Each authority: its authority keys and certificate, then its relay
        // identity, whose fingerprint the DirAuthority lines name.
        std::vector<std::future<std::string>> keyed;
        for (const auto& n : nodes_)
            keyed.push_back(std::async(std::launch::async, [&n] {
                platform::ProcessSpec gencert;
                gencert.program = kTorGencert;
                gencert.args = {"--create-identity-key",
                                "--passphrase-fd",
                                "0",
                                "-m",
                                "12",
                                "-a",
                                "127.0.0.1:" + std::to_string(n.dir_port)};
                gencert.working_dir = n.dir / "keys";
                auto g = platform::run_captured(gencert, std::chrono::seconds(60));
                if (!g || !g->status.success())
                    return "tor-gencert failed for " + n.nick + ": " + (g ? g->err : g.error());
                platform::ProcessSpec list;
                list.program = kTorProgram;
                list.args = {"--list-fingerprint",
                             "--DataDirectory",
                             n.dir.string(),
                             "--ORPort",
                             std::to_string(n.or_port),
                             "--Nickname",
                             n.nick,
                             "--ignore-missing-torrc",
                             "-f",
                             "/dev/null",
                             "--defaults-torrc",
                             "/dev/null",
                             "--quiet"};
                auto l = platform::run_captured(list, std::chrono::seconds(60));
                if (!l || !l->status.success())
                    return "tor --list-fingerprint failed for " + n.nick + ": " + (l ? l->out + l->err : l.error());
                return std::string();
            }));
        for (auto& k : keyed)
            if (std::string e = k.get(); !e.empty() && failure_.empty()) failure_ = e;
        if (!failure_.empty()) return false;

        for (const auto& n : nodes_) {
            const std::string v3 = word_after(read_text(n.dir / "keys" / "authority_certificate"), "fingerprint");
            const std::string fp = word_after(read_text(n.dir / "fingerprint"), n.nick);
            if (v3.empty() || fp.empty()) {
                failure_ = "no fingerprints for " + n.nick;
                return false;
            }
            dir_authorities_ += "DirAuthority " + n.nick + " orport=" + std::to_string(n.or_port) +
                                " no-v2 v3ident=" + v3 + " 127.0.0.1:" + std::to_string(n.dir_port) + " " + fp + "\n";
        }
        for (auto& n : nodes_) {
            write_text(n.dir / "torrc", common_torrc(n) + "ORPort 127.0.0.1:" + std::to_string(n.or_port) +
                                            "\n"
                                            "DirPort 127.0.0.1:" +
                                            std::to_string(n.dir_port) +
                                            "\n"
                                            "AuthoritativeDirectory 1\n"
                                            "V3AuthoritativeDirectory 1\n"
                                            // A first consensus within seconds, then one every ten.
                                            "TestingV3AuthInitialVotingInterval 5\n"
                                            "TestingV3AuthInitialVoteDelay 2\n"
                                            "TestingV3AuthInitialDistDelay 2\n"
                                            "V3AuthVotingInterval 10\n"
                                            "V3AuthVoteDelay 2\n"
                                            "V3AuthDistDelay 2\n"
                                            // Flags at once rather than after hours of uptime.
                                            "TestingDirAuthVoteExit *\n"
                                            "TestingDirAuthVoteGuard *\n"
                                            "TestingDirAuthVoteHSDir *\n"
                                            // Exits to loopback, where the tests' origins are. The
                                            // microdescriptors clients read summarise an exit
                                            // policy by the ports open to every address, so the
                                            // policy also accepts *:*; in the namespace nothing
                                            // but loopback exists to be reached.
                                            "ExitPolicyRejectPrivate 0\n"
                                            "ExitPolicy accept 127.0.0.0/8:*\n"
                                            "ExitPolicy accept *:*\n");
            if (!spawn(n)) return false;
        }
        return true;
    }

    // The consensus an authority serves, once it lists every authority as a
    // running guard and exit (so clients and the bridge fetch a usable one).
    bool wait_for_consensus(std::chrono::steady_clock::time_point until) {
        for (;;) {
            for (const auto& n : nodes_) {
                if (n.child->try_wait()) {
                    failure_ = n.nick + " exited while the network was starting (" + n.child->try_wait()->text() + ")" +
                               config_check(n);
                    return false;
                }
            }
            if (usable_relays(fetch_consensus(nodes_.front().dir_port)) >= nodes_.size()) return true;
            if (std::chrono::steady_clock::now() >= until) {
                failure_ = "the authorities never agreed on a consensus with their relays in it";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

    static std::string fetch_consensus(std::uint16_t dir_port) {
        auto s = platform::connect_tcp(platform::SocketAddress::loopback(dir_port), std::chrono::seconds(5));
        if (!s || !s->set_read_timeout(std::chrono::seconds(5)).ok()) return "";
        if (!s->write_all("GET /tor/status-vote/current/consensus-microdesc HTTP/1.0\r\n\r\n").ok()) return "";
        std::string text;
        char buf[8192];
        for (;;) {
            auto got = s->read_some(buf);
            if (!got || *got == 0) break;
            text.append(buf, *got);
        }
        return text.starts_with("HTTP/1.0 200") ? text : "";
    }

    static std::size_t usable_relays(const std::string& consensus) {
        std::size_t count = 0;
        std::istringstream in(consensus);
        for (std::string line; std::getline(in, line);) {
            if (!line.starts_with("s ")) continue;
            line += ' ';
            bool all = true;
            for (const char* flag : {" Exit ", " Guard ", " Running ", " Valid "})
                if (line.find(flag) == std::string::npos) all = false;
            if (all) ++count;
        }
        return count;
    }

    bool start_bridge() {
        write_text(bridge_.dir / "torrc", common_torrc(bridge_) +
                                              "ORPort 127.0.0.1:" + std::to_string(bridge_.or_port) +
                                              "\n"
                                              "BridgeRelay 1\n"
                                              // Known only to the clients handed its line.
                                              "PublishServerDescriptor 0\n"
                                              "ExitRelay 0\n"
                                              "ExitPolicy reject *:*\n"
                                              "ServerTransportPlugin obfs4 exec " +
                                              kObfs4Proxy.string() +
                                              "\n"
                                              "ServerTransportListenAddr obfs4 127.0.0.1:" +
                                              std::to_string(obfs4_port_) +
                                              "\n"
                                              "ExtORPort auto\n");
        if (!spawn(bridge_)) return false;
        return true;
    }

    // The bridge has a circuit (so it holds a usable consensus for its
    // clients) and obfs4proxy has written its line.
    bool wait_for_bridge(std::chrono::steady_clock::time_point until) {
        for (;;) {
            if (bridge_.child->try_wait()) {
                failure_ = "the bridge exited while the network was starting" + config_check(bridge_);
                return false;
            }
            const std::string line = read_text(bridge_.dir / "pt_state" / "obfs4_bridgeline.txt");
            const std::string fp = word_after(read_text(bridge_.dir / "fingerprint"), bridge_.nick);
            const std::size_t cert = line.find("cert=");
            if (cert != std::string::npos && !fp.empty() &&
                read_text(bridge_.dir / "notice.log").find("Bootstrapped 100%") != std::string::npos) {
                std::string rest = line.substr(cert);
                rest = rest.substr(0, rest.find_first_of("\r\n"));
                // The file's own line ends "iat-mode=0".
                bridge_line_ = "obfs4 127.0.0.1:" + std::to_string(obfs4_port_) + " " + fp + " " + rest;
                return true;
            }
            if (std::chrono::steady_clock::now() >= until) {
                failure_ = "the bridge never built a circuit through the network";
                return false;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(250));
        }
    }

    // What tor says of a node's torrc (a tor that exits at once logs nothing).
    static std::string config_check(const Node& n) {
        platform::ProcessSpec verify;
        verify.program = kTorProgram;
        verify.args = {"--verify-config", "-f", (n.dir / "torrc").string(), "--defaults-torrc", "/dev/null"};
        auto r = platform::run_captured(verify, std::chrono::seconds(60));
        return r ? ":\n" + r->out + r->err : "";
    }

    // The last lines of every node's log, for a network that did not come up.
    std::string logs_tail() const {
        std::string out;
        auto tail = [&](const Node& n) {
            std::istringstream in(read_text(n.dir / "notice.log"));
            std::vector<std::string> lines;
            for (std::string l; std::getline(in, l);) lines.push_back(l);
            out += "\n--- " + n.nick + "\n";
            for (std::size_t i = lines.size() > 15 ? lines.size() - 15 : 0; i < lines.size(); ++i)
                out += lines[i] + "\n";
        };
        for (const auto& n : nodes_) tail(n);
        tail(bridge_);
        return out;
    }

    TempDir dir_;
    std::filesystem::path root_; // this try's folder in dir_
    std::vector<Node> nodes_;    // the authorities
    Node bridge_;
    std::uint16_t obfs4_port_ = 0;
    std::string dir_authorities_;
    std::string bridge_line_;
    std::string failure_;
};

// The one network of a test binary: started before its first test, ended
// after its last. Register it with
//   static auto* net = ::testing::AddGlobalTestEnvironment(new TorNetworkEnvironment);
// and reach it through TorNetworkEnvironment::network().
class TorNetworkEnvironment : public ::testing::Environment {
public:
    void SetUp() override { network_slot() = std::make_unique<TorNetwork>(); }
    void TearDown() override { network_slot().reset(); }
    static TorNetwork& network() { return *network_slot(); }

private:
    static std::unique_ptr<TorNetwork>& network_slot() {
        static std::unique_ptr<TorNetwork> slot;
        return slot;
    }
};

} // namespace testing_support
