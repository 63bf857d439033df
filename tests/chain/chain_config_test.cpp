// The chain engine's configuration text and folder: golden files for the
// shapes that matter, the resolver mapping, the provider stems, the path
// escapes, stale cache files and the folder's rights.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "chain/chain_config.hpp"
#include "core_supervisor/iran_lists.hpp"
#include "platform/percent_encoding.hpp"
#include "platform/socket.hpp"
#include "support/fake_app.hpp"

namespace {

using chain::ChainConfigInput;
using chain::ChainHop;

const std::filesystem::path kGolden = std::filesystem::path(CORBELLANE_SOURCE_DIR) / "tests" / "chain" / "golden";

// Reads in binary so that line endings are compared as written. A file that cannot be opened gives
// an empty string, which then fails the comparison.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// A gateway of nullopt means it is not known. programs stays unset, and a hop without them gets
// the program names of this build.
ChainHop hop(CarrierKind kind, std::string socks, bool udp, std::optional<std::string> gateway = std::nullopt) {
    ChainHop h;
    h.carrier = kind;
    h.socks = std::move(socks);
    h.udp = udp;
    h.gateway = std::move(gateway);
    return h;
}

// Fixed values in place of a random secret and free ports, since the golden files are compared
// byte for byte. The cases turn on the chain or the full tunnel where they need it.
ChainConfigInput base() {
    ChainConfigInput in;
    in.secret = "0123456789abcdef0123456789abcdef";
    in.mixed_port = 1819;
    in.controller_port = 40123;
    return in;
}

struct GoldenCase {
    const char* file;
    ChainConfigInput input;
};

std::vector<GoldenCase> golden_cases() {
    std::vector<GoldenCase> cases;
    {
        // Chain on, two subscriptions and pasted configs, one core hop.
        auto in = base();
        in.chain_enabled = true;
        // The second URL carries outer spaces and quotes, so the file also pins how such text is
        // escaped and how the provider is named from it.
        in.sources = {{"work", "https://sub.example/a?token=1", true}, {"home", " https://sub.example/\"b\" ", true}};
        in.manual = "vless://id@host:443?security=tls#Pasted\n";
        in.hops = std::vector{hop(CarrierKind::velcor, "127.0.0.1:40000", true)};
        in.dns = {"1.1.1.1"};
        cases.push_back({"second-hop.yaml", in});
    }
    {
        // The full tunnel in front of Psiphon then the core, the gateway known.
        auto in = base();
        in.full_tunnel = true;
        in.bypass_iran = true;
        in.hops = std::vector{hop(CarrierKind::psiphon, "127.0.0.1:40001", false, "203.0.113.9"),
                              hop(CarrierKind::velcor, "[::1]:40002", true)};
        cases.push_back({"full-tunnel-two-hops.yaml", in});
    }
    {
        // Chain on without a tunnel: the nodes are dialled directly.
        auto in = base();
        in.chain_enabled = true;
        in.sources = {{"only", "https://sub.example/c", true}};
        cases.push_back({"no-hops.yaml", in});
    }
    {
        // Chain off in front of Tor: no providers, no group, out through the hop.
        auto in = base();
        in.hops = std::vector{hop(CarrierKind::tor, "127.0.0.1:9050", false)};
        in.manual = "ignored while the chain is off";
        cases.push_back({"chain-off-with-hop.yaml", in});
    }
    {
        // Resolver entries: duplicates, brackets, blanks and unknown forms.
        auto in = base();
        in.chain_enabled = true;
        in.manual = "trojan://pw@host:443#T";
        in.dns = {" 1.1.1.1 ",     "[2606:4700:4700::1111]", "8.8.8.8",   "1.1.1.1:53",
                  "tls://9.9.9.9", "ONE.ONE.ONE.ONE",        "2620:fe::9"};
        cases.push_back({"resolvers.yaml", in});
    }
    return cases;
}

// CORBELLANE_UPDATE_GOLDEN=1 rewrites the files from the current output.
TEST(ChainConfig, MatchesTheGoldenFiles) {
    // Only the variable's presence counts, so setting it to 0 or to nothing also rewrites the
    // files.
    const bool update = std::getenv("CORBELLANE_UPDATE_GOLDEN") != nullptr;
    for (const auto& c : golden_cases()) {
        SCOPED_TRACE(c.file);
        const std::string text = chain::write_chain_config(c.input);
        // The temporary stream is closed at the end of this statement, so the read below sees the
        // whole file. An update run compares the text with what it has just written and says
        // nothing about whether the change is right.
        if (update) std::ofstream(kGolden / c.file, std::ios::binary | std::ios::trunc) << text;
        EXPECT_EQ(text, read_file(kGolden / c.file));
    }
}

TEST(ChainConfig, UnmappableResolversFallBackToTheTwoDefaults) {
    for (const std::vector<std::string>& dns : {std::vector<std::string>{}, {"1.1.1.1:53", "dns.example"}}) {
        auto in = base();
        in.dns = dns;
        const std::string text = chain::write_chain_config(in);
        // Cuts out the block between the two keys. The leading spaces matter: without them the
        // search could match inside proxy-server-nameserver.
        const auto from = text.find("  nameserver:\n"), to = text.find("  proxy-server-nameserver:");
        EXPECT_EQ(text.substr(from, to - from),
                  "  nameserver:\n    - https://1.1.1.1/dns-query\n    - https://dns.google/dns-query\n");
    }
}

TEST(ChainConfig, UdpRejectOnlyWhenAHopIsNotTheCore) {
    auto in = base();
    in.hops = std::vector{hop(CarrierKind::velcor, "127.0.0.1:1", true)};
    in.full_tunnel = true;
    const std::string core_only = chain::write_chain_config(in);
    EXPECT_NE(core_only.find("udp: true}"), std::string::npos);
    EXPECT_EQ(core_only.find("NETWORK,udp,REJECT"), std::string::npos);
    // Only the carrier changes here; the hop still has udp true. So the reject rule follows from
    // the kind of carrier, not from that flag.
    in.hops->front().carrier = CarrierKind::tor;
    // Under the full tunnel the last rule leads to the group that can turn to REJECT.
    EXPECT_NE(chain::write_chain_config(in).find("  - NETWORK,udp,REJECT\n  - MATCH,carry\n"), std::string::npos);
    EXPECT_NE(chain::write_chain_config(in).find("  - name: carry\n    type: select\n    proxies: [tor, REJECT]\n"),
              std::string::npos);
    // Without the full tunnel the last rule names the hop itself instead of the group.
    in.full_tunnel = false;
    EXPECT_NE(chain::write_chain_config(in).find("  - NETWORK,udp,REJECT\n  - MATCH,tor\n"), std::string::npos);
}

// The rules of a configuration, in order, as the engine reads them: each
// entry's fields, a quoted entry unquoted.
std::vector<std::vector<std::string>> rules_of(const std::string& config) {
    std::vector<std::vector<std::string>> rules;
    // 8 is the length of the marker with both its newlines, so reading starts at the first entry.
    std::istringstream in(config.substr(config.find("\nrules:\n") + 8));
    for (std::string line; std::getline(in, line) && line.rfind("  - ", 0) == 0;) {
        std::string entry = line.substr(4);
        // Unquote first, split after: the quotes enclose the whole entry, commas included, and the
        // JSON parser also undoes the escapes inside it.
        if (!entry.empty() && entry.front() == '"') entry = nlohmann::json::parse(entry).get<std::string>();
        std::vector<std::string> fields;
        std::istringstream f(entry);
        for (std::string field; std::getline(f, field, ',');) fields.push_back(field);
        rules.push_back(fields);
    }
    return rules;
}

// Where a rule sends what it matches.
std::string target_of(const std::vector<std::string>& rule) { return rule.at(rule[0] == "MATCH" ? 1 : 2); }

// Before, the rules named the Windows programs (velcor.exe, tor.exe, ...),
// which match nothing here, so a carrier's own traffic looped into the tunnel.
TEST(ChainConfig, UnderTheFullTunnelEveryCarriersProgramsLeaveBeforeAnyRuleEntersTheTunnel) {
    struct Case {
        ChainHop hop;
        std::vector<std::string> direct; // the process names that must go direct
    };
    auto with = [](ChainHop h, std::vector<std::string> programs) {
        h.programs = std::move(programs);
        return h;
    };
    const std::vector<Case> cases = {
        {with(hop(CarrierKind::psiphon, "127.0.0.1:40001", false), {"psiphon-double"}), {"psiphon-double"}},
        {with(hop(CarrierKind::velcor, "127.0.0.1:40002", false), {"velcor-2.3-x86_64", "velcor (copy)"}),
         {"velcor-2.3-x86_64", "velcor (copy)"}},
        // Hops that name no program: those of this build.
        {hop(CarrierKind::tor, "127.0.0.1:9050", false), {"tor", "lyrebird"}},
        {hop(CarrierKind::velcor, "127.0.0.1:1", true), {"velcor"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direct.front());
        // Turning the chain on changes where traffic is sent, so the order is checked both ways.
        for (const bool chain_on : {false, true}) {
            auto in = base();
            in.full_tunnel = true;
            in.chain_enabled = chain_on;
            in.bypass_iran = true;
            // The tested hop sits behind a core hop with a gateway, so the check covers a carrier
            // that is not first in the list.
            in.hops = std::vector{hop(CarrierKind::velcor, "127.0.0.1:40009", true, "162.159.198.1"), c.hop};
            const auto rules = rules_of(chain::write_chain_config(in));
            // rules.size() stands for not found, and the loop stops at the first hit. A rule
            // enters the tunnel when its target is neither DIRECT nor REJECT.
            std::size_t first_into_tunnel = rules.size();
            for (std::size_t i = 0; i < rules.size() && first_into_tunnel == rules.size(); ++i)
                if (target_of(rules[i]) != "DIRECT" && target_of(rules[i]) != "REJECT") first_into_tunnel = i;
            // Some rule has to enter the tunnel, or the comparison below would prove nothing.
            ASSERT_LT(first_into_tunnel, rules.size());
            for (const auto& name : c.direct) {
                // A name with no rule keeps rules.size(), which is above first_into_tunnel, so a
                // missing rule fails just as a late one does.
                std::size_t at = rules.size();
                for (std::size_t i = 0; i < rules.size() && at == rules.size(); ++i)
                    if (rules[i] == std::vector<std::string>{"PROCESS-NAME", name, "DIRECT"}) at = i;
                EXPECT_LT(at, first_into_tunnel) << name;
            }
        }
    }
}

TEST(ChainConfig, ProviderStemsHashTheUrlAsStored) {
    // FNV-1a 64 of the empty text is the offset basis itself.
    EXPECT_EQ(chain::provider_file_stem(""), "cbf29ce484222325");
    // FNV-1a takes the exclusive or before the multiplication; the opposite order would give
    // another value for this one byte.
    EXPECT_EQ(chain::provider_file_stem("a"), "af63dc4c8601ec8c");
    // The URL is hashed untrimmed, so a caller that trims it first would look for a file of
    // another name.
    EXPECT_NE(chain::provider_file_stem(" https://x "), chain::provider_file_stem("https://x"));
    EXPECT_EQ(chain::provider_file_stem("https://x").size(), 16u);
}

TEST(ChainConfig, PathSegmentsKeepOnlyUnreservedBytes) {
    // Encoding goes byte by byte: the two UTF-8 bytes C3 A9 become two escapes. A percent sign is
    // escaped too, so text that is already encoded would be encoded again.
    const std::pair<const char*, const char*> cases[] = {
        {"my node #1", "my%20node%20%231"}, {"\xC3\xA9", "%C3%A9"}, {"A-z.0_9~", "A-z.0_9~"},
        {"a/b?c=d&e", "a%2Fb%3Fc%3Dd%26e"}, {"50%", "50%25"},       {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(platform::percent_encode_path_segment(in), out) << in;
}

TEST(ChainConfig, SecretsAreThirtyTwoLowerHexDigitsAndDiffer) {
    const auto a = chain::random_secret(), b = chain::random_secret();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, b);
}

TEST(ChainConfig, FreeLocalPortCanBeBound) {
    auto port = platform::free_loopback_port();
    ASSERT_TRUE(port.ok()) << port.error();
    EXPECT_NE(*port, 0);
    // Succeeds only if free_loopback_port has let go of the socket it used to find the port.
    EXPECT_TRUE(platform::TcpListener::bind(platform::SocketAddress::loopback(*port)).ok());
}

TEST(ChainConfig, StaleRemovalDeletesOnlyUnusedSubscriptionCaches) {
    testing_support::TempDir dir;
    const std::vector<ChainSource> usable{{"a", "https://kept", true}};
    const std::string kept = chain::provider_file_stem("https://kept") + ".yaml";
    // Just the last name has the form of a cache file, 16 lower hex digits and .yaml, and it
    // belongs to no source in usable. Foo.YAML shows that an extension in another case is left
    // alone.
    for (const char* name : {"readme.txt", "manual.txt", "Foo.YAML", "0123456789abcdef.yaml"})
        std::ofstream(dir.path() / name) << "x";
    std::ofstream(dir.path() / kept) << "x";
    chain::remove_stale_provider_files(dir.path(), usable);
    for (const std::string name : {"readme.txt", "manual.txt", "Foo.YAML"})
        EXPECT_TRUE(std::filesystem::exists(dir.path() / name)) << name;
    EXPECT_TRUE(std::filesystem::exists(dir.path() / kept));
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "0123456789abcdef.yaml"));
}

TEST(ChainConfig, PreparedFolderHoldsTheFilesAndKeepsTheSecretPrivate) {
    testing_support::TempDir dir;
    // The preferred port is taken: another one is chosen.
    auto taken = platform::TcpListener::bind(platform::SocketAddress::loopback(0));
    ASSERT_TRUE(taken.ok());
    core_supervisor::ChainStart launch;
    // taken stays bound to the end of the test, so this port cannot be used and the result must
    // differ from it.
    launch.socks_port = taken->local_address()->port;
    launch.settings.enabled = true;
    launch.settings.throughTunnel = false;
    launch.settings.manual = "  ss://x@h:1#N  \n";
    launch.bypass_iran_sites = true;
    // An older config readable by everyone is replaced by a private one.
    std::filesystem::create_directories(dir.path() / "chain");
    std::ofstream(dir.path() / "chain" / "config.yaml") << "old";
    // Writing over an existing file keeps its mode, so 0644 here would survive a plain rewrite and
    // be caught below.
    std::filesystem::permissions(dir.path() / "chain" / "config.yaml", std::filesystem::perms(0644));

    auto prepared = chain::prepare_chain_folder(dir.path(), launch, {});
    ASSERT_TRUE(prepared.ok()) << prepared.error();
    EXPECT_NE(prepared->mixed_port, launch.socks_port);
    EXPECT_NE(prepared->controller_port, prepared->mixed_port);
    struct stat st {};
    ASSERT_EQ(::stat(prepared->config.c_str(), &st), 0);
    // The mask drops the file type bits. 0600 leaves the secret readable by the owner alone.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto config = read_file(prepared->config);
    EXPECT_NE(config.find("secret: \"" + prepared->secret + "\"\n"), std::string::npos);
    EXPECT_NE(config.find("mixed-port: " + std::to_string(prepared->mixed_port) + "\n"), std::string::npos);
    const auto providers = dir.path() / "chain" / "providers";
    EXPECT_EQ(read_file(providers / "manual.txt"), "ss://x@h:1#N");
    EXPECT_EQ(read_file(providers / "iran-ip.txt"), core_supervisor::iran_ip_range_list());
    EXPECT_EQ(read_file(providers / "iran-domain.txt"), core_supervisor::iran_domain_list());
}

TEST(ChainConfig, AFolderThatCannotBeMadeFailsWithItsReason) {
    testing_support::TempDir dir;
    // A regular file in the folder's place makes creating it fail whatever the rights of the user.
    std::ofstream(dir.path() / "chain") << "a file where the folder goes";
    auto prepared = chain::prepare_chain_folder(dir.path(), core_supervisor::ChainStart{}, {});
    ASSERT_FALSE(prepared.ok());
    EXPECT_TRUE(prepared.error().starts_with("cannot prepare the chain directory: ")) << prepared.error();
}

} // namespace
