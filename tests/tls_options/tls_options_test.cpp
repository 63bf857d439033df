// The TLS and ECH fields: every message of their check, the core flags they
// map to, and the reading of the core's own verdict.
#include <gtest/gtest.h>

#include <functional>

#include "platform/utf8.hpp"
#include "profile/profile.hpp"
#include "profile/validation.hpp"
#include "tls_options/text_forms.hpp"
#include "tls_options/tls_options.hpp"

namespace {

using Strings = std::vector<std::string>;

// One row: an edit made to a fresh profile and the exact message expected from it.
struct Case {
    const char* what;
    std::function<void(CoreProfile&)> change;
    const char* error; // nullptr: passes
};

// These messages are compared word for word, so a change of wording in the check has to be
// repeated here.
constexpr const char* kEnroll = "WARP registration address must be a host/IP with an optional port (default 443)";
constexpr const char* kUdpTcp = "UDP/TCP ECH resolvers require a numeric IP and optional port; DoH can use a hostname";
constexpr const char* kScheme = "ECH resolver must use udp://, tcp:// or https://";
constexpr const char* kValidUrl = "ECH resolver must be a valid udp://IP, tcp://IP or https:// DoH URL";
// This one is about shape: a part after "@" that is empty or has no "=". kOverride is for parts of
// the right shape with an unknown key, a key given twice or a value that is no valid host or
// address.
constexpr const char* kOverrideForm = "ECH DoH overrides use @address=host and @sni=name";
constexpr const char* kOverride = "Invalid ECH DoH address/SNI override";

// The returned function keeps the pointer and not the text, so the argument has to outlive the
// row, as a string literal does.
auto enroll(const char* v) {
    return [v](CoreProfile& p) { p.enrollAddress = v; };
}
// Leaves ech unset, so these rows also show that a resolver is checked when ECH itself was not
// filled in.
auto resolver(const char* v) {
    return [v](CoreProfile& p) { p.echResolver = v; };
}

// Each row starts from a default profile, which the first row shows to pass, so an error can only
// come from the fields that the row changes.
TEST(TlsOptions, EveryMessageOfTheCheck) {
    const Case cases[] = {
        {"nothing set", [](CoreProfile&) {}, nullptr},
        {"groups with a trailing tab", [](CoreProfile& p) { p.tlsGroups = "X25519:P-256\t"; },
         "TLS groups must not contain control characters"},
        {"ciphers with DEL", [](CoreProfile& p) { p.tlsCiphers = "A\x7f"; },
         "TLS 1.2 ciphers must not contain control characters"},
        {"ech with U+0085", [](CoreProfile& p) { p.ech = "auto\u0085"; },
         "ECH configuration must not contain control characters"},
        {"resolver with LF", [](CoreProfile& p) { p.echResolver = "\n"; },
         "ECH resolver must not contain control characters"},
        {"domain with CR", [](CoreProfile& p) { p.echDomain = "a.example\r"; },
         "ECH domain must not contain control characters"},
        {"enroll with U+009F", [](CoreProfile& p) { p.enrollAddress = "\u009f"; },
         "WARP registration address must not contain control characters"},
        {"U+00A0 is not a control", [](CoreProfile& p) { p.tlsGroups = "X25519\u00a0"; }, nullptr},
        {"groups with a comma", [](CoreProfile& p) { p.tlsGroups = "X25519,P-256"; },
         "TLS groups use ':' as the separator, for example X25519:P-256"},
        {"ciphers with a comma", [](CoreProfile& p) { p.tlsCiphers = "A,B"; },
         "TLS 1.2 ciphers use ':' as the separator, for example X25519:P-256"},
        {"enroll v4", enroll("192.0.2.1"), nullptr},
        {"enroll v4 with port", enroll("192.0.2.1:8443"), nullptr},
        {"enroll bare v6", enroll("2001:db8::1"), nullptr},
        {"enroll bracketed v6 with port", enroll("[2001:db8::1]:443"), nullptr},
        {"enroll host", enroll("api.example.com"), nullptr},
        {"enroll host with port and blanks", enroll("  API.Example.com:8443 "), nullptr},
        {"enroll internationalised host", enroll("b\u00fccher.example:8443"), nullptr},
        {"enroll browser IPv4 shorthand", enroll("127.1"), nullptr},
        {"enroll IPv4 out of range", enroll("256.1.1.1"), kEnroll},
        {"enroll host with port 0", enroll("api.example.com:0"), kEnroll},
        {"enroll with a path", enroll("api.example.com/x"), kEnroll},
        {"enroll with a user", enroll("me@api.example.com"), kEnroll},
        {"enroll with a query", enroll("api.example.com?x=1"), kEnroll},
        {"enroll with a fragment", enroll("api.example.com#x"), kEnroll},
        {"enroll ending in a colon", enroll("api.example.com:"), kEnroll},
        {"enroll with a bad label", enroll("-api.example.com"), kEnroll},
        {"enroll port too large", enroll("api.example.com:65536"), kEnroll},
        {"enroll with a blank inside", enroll("api example.com"), kEnroll},
        {"ech holding a URL", [](CoreProfile& p) { p.ech = "https://dns.example/dns-query"; },
         "ECH configuration expects auto, off or a Base64 ECHConfigList. Put the resolver URL in ECH resolver."},
        {"ech off skips the domain and resolver",
         [](CoreProfile& p) {
             // The capitals show that case does not matter. Either of the two values below would
             // fail if ECH were not off.
             p.ech = "OFF";
             p.echDomain = "not a host";
             p.echResolver = "nonsense";
         },
         nullptr},
        {"domain that is an address", [](CoreProfile& p) { p.echDomain = "192.0.2.1"; },
         "ECH key domain must be a domain name"},
        {"domain with an empty label", [](CoreProfile& p) { p.echDomain = "a..example"; },
         "ECH key domain must be a domain name"},
        {"domain with a trailing dot", [](CoreProfile& p) { p.echDomain = "cloudflare-ech.com."; }, nullptr},
        {"udp v4 with port", resolver("udp://1.1.1.1:53"), nullptr},
        {"tcp bracketed v6", resolver("tcp://[2606:4700::1111]"), nullptr},
        {"udp with a slash", resolver("udp://1.1.1.1/"), nullptr},
        {"udp host name", resolver("udp://dns.example"), kUdpTcp},
        {"tcp with a path", resolver("tcp://1.1.1.1/dns"), kUdpTcp},
        {"udp with a query", resolver("udp://1.1.1.1?x"), kUdpTcp},
        {"udp followed by an override", resolver("udp://1.1.1.1@sni=a.example"), kUdpTcp},
        {"other scheme", resolver("tls://1.1.1.1"), kValidUrl},
        // The text is split at "@" before it is parsed, so a user part never reaches the URL.
        {"https with user", resolver("https://u:p@dns.example/q"), kScheme},
        {"https with port 0", resolver("https://dns.example:0/q"), kValidUrl},
        {"https with a fragment", resolver("https://dns.example/q#f"), kValidUrl},
        {"udp without host", resolver("udp:1.1.1.1"), kValidUrl},
        {"not a URL", resolver("1.1.1.1"), kScheme},
        {"https with a bad host", resolver("https://dns example/q"), kScheme},
        {"https with a path and query", resolver("HTTPS://Dns.Example/dns-query?x=1"), nullptr},
        {"override without =", resolver("https://dns.example/q@sni"), kOverrideForm},
        {"trailing @", resolver("https://dns.example/q@sni=a.example@"), kOverrideForm},
        {"two sni", resolver("https://dns.example/q@sni=a.example@sni=b.example"), kOverride},
        {"unknown key", resolver("https://dns.example/q@host=a.example"), kOverride},
        {"bad address", resolver("https://dns.example/q@address=not a host"), kOverride},
        {"bad sni", resolver("https://dns.example/q@sni=192.0.2.1:443"), kOverride},
        {"address and sni", resolver("https://dns.example/q@address=192.0.2.1@sni=a.example"), nullptr},
        {"bracketed address", resolver("https://dns.example/q@address=[2001:db8::1]"), nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        CoreProfile p;
        c.change(p);
        auto direct = validate_tls_options(p);
        // The full check runs on the same profile, so an earlier step of it that rejected one of
        // these rows would show up as a different message.
        auto whole = validate_profile(p); // the same verdict as a step of the profile's check
        if (c.error) {
            // A failed ASSERT ends the whole test and not just this row, so the rows after it are
            // not tried. It has to come first because the next line reads the error.
            ASSERT_FALSE(direct.ok());
            EXPECT_EQ(direct.error(), c.error);
            ASSERT_FALSE(whole.ok());
            EXPECT_EQ(whole.error(), c.error);
        } else {
            EXPECT_TRUE(direct.ok()) << direct.error();
            EXPECT_TRUE(whole.ok()) << whole.error();
        }
    }
}

TEST(TlsOptions, HostNames) {
    // This function takes the name as it stands. The name with a u-umlaut is refused here although
    // the registration address accepts one, so that field has to convert the name first. One
    // trailing dot is allowed, an empty label is not, and a label may have 63 characters but not
    // 64.
    const std::pair<std::string, bool> cases[] = {
        {"example.com", true},
        {"example.com.", true},
        {"a_b.example", true},
        {"a-b.example", true},
        {"-a.example", false},
        {"a-.example", false},
        {"a..example", false},
        {"", false},
        {"...", false},
        {std::string(63, 'a') + ".x", true},
        {std::string(64, 'a') + ".x", false},
        {"b\u00fccher.example", false},
        {"exa mple.com", false},
    };
    for (const auto& [text, ok] : cases) EXPECT_EQ(is_host_name(text), ok) << text;
    // Builds 63 labels of "abc." for 252 bytes. Cutting the final dot and adding "a" gives 252
    // bytes again, now ending in "abca"; adding "ab" to the full text gives 254. The two lie on
    // either side of the 253 that DNS allows, and every label is short, so only the total length
    // can decide.
    std::string long_name;
    for (int i = 0; i < 63; ++i) long_name += "abc.";
    EXPECT_TRUE(is_host_name(long_name.substr(0, 251) + "a")); // 252 bytes
    EXPECT_FALSE(is_host_name(long_name + "ab"));              // 254 bytes
}

TEST(TlsOptions, CoreFlags) {
    // The arguments are compared as an ordered list, so moving a flag in the builder fails here
    // even if the core would accept any order.
    struct FlagCase {
        const char* what;
        std::function<void(CoreProfile&)> change;
        Strings args;
    };
    // Only flags with something to say appear. Choosing auto without a resolver adds the built-in
    // one, while a resolver or a domain given without ech is passed on alone.
    const FlagCase cases[] = {
        {"nothing", [](CoreProfile&) {}, {}},
        {"off in capitals keeps the rest",
         [](CoreProfile& p) {
             // Switching ECH off drops the resolver and the domain from the arguments, even though
             // both are filled in, and leaves the other TLS fields alone. Values are trimmed and
             // the keyword is lowered: " OFF " becomes "off".
             p.ech = " OFF ";
             p.echResolver = "udp://1.1.1.1";
             p.echDomain = "x.example";
             p.tlsGroups = " X25519:P-256 ";
             p.tlsCiphers = "C";
             p.enrollAddress = "192.0.2.1";
             p.disableGrease = true;
         },
         {"--ech", "off", "--tls-groups", "X25519:P-256", "--tls-ciphers", "C", "--api-address", "192.0.2.1",
          "--disable-grease"}},
        {"auto without resolver",
         [](CoreProfile& p) { p.ech = "auto"; },
         {"--ech", "auto", "--ech-dns", std::string(kBuiltInEchResolver)}},
        {"resolver without ech",
         [](CoreProfile& p) { p.echResolver = "  https://dns.example/q "; },
         {"--ech-dns", "https://dns.example/q"}},
        {"domain alone",
         [](CoreProfile& p) {
             // Blanks alone count as unset, so no --ech flag is made from them.
             p.ech = "   ";
             p.echDomain = "ech.example";
         },
         {"--ech-domain", "ech.example"}},
        {"config as typed",
         [](CoreProfile& p) {
             // Base64 depends on case, so a configuration has to reach the core exactly as typed,
             // unlike the auto and off keywords.
             p.ech = "AEX+/w==";
             p.echResolver = "tcp://[::1]:53";
             p.echDomain = "ech.example";
         },
         {"--ech", "AEX+/w==", "--ech-dns", "tcp://[::1]:53", "--ech-domain", "ech.example"}},
    };
    for (const auto& c : cases) {
        CoreProfile p;
        c.change(p);
        EXPECT_EQ(core_tls_args(p), c.args) << c.what;
    }
}

TEST(TlsOptions, WhenSavingAsksTheCore) {
    // The core is asked when there are groups, ciphers, a registration address or an ECH value
    // other than off. A resolver, a domain or the GREASE switch alone does not call for it, and
    // neither does an ech field holding only blanks.
    const std::pair<std::function<void(CoreProfile&)>, bool> cases[] = {
        {[](CoreProfile&) {}, false},
        {[](CoreProfile& p) { p.echResolver = "udp://1.1.1.1"; }, false},
        {[](CoreProfile& p) { p.echDomain = "a.example"; }, false},
        {[](CoreProfile& p) { p.disableGrease = true; }, false},
        {[](CoreProfile& p) { p.ech = "Off"; }, false},
        {[](CoreProfile& p) { p.ech = " "; }, false},
        {[](CoreProfile& p) { p.ech = "auto"; }, true},
        {[](CoreProfile& p) { p.tlsGroups = "X25519"; }, true},
        {[](CoreProfile& p) { p.tlsCiphers = "C"; }, true},
        {[](CoreProfile& p) { p.enrollAddress = "192.0.2.1"; }, true},
    };
    int i = 0;
    for (const auto& [change, asks] : cases) {
        CoreProfile p;
        change(p);
        EXPECT_EQ(needs_option_check(p), asks) << "case " << i++;
    }
}

TEST(TlsOptions, CoreVerdict) {
    constexpr const char* kCannot = "This core cannot validate the new settings; use the bundled Velcor 2.3 core";
    // The output has to be exactly one JSON value, with white space allowed around it; two objects
    // in a row count as unreadable. Readable JSON passes only if ok is the boolean true, so the
    // string "true" and the array both fail. The core's own message is used when it has visible
    // text, otherwise the general one. Unknown members such as x are ignored.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"ok":true})", nullptr},
        {" \n{\"ok\":true,\"x\":1}\n", nullptr},
        {R"({"ok":false,"error":"unknown group X1"})", "unknown group X1"},
        {R"({"ok":false,"error":""})", "Invalid TLS/ECH settings"},
        {R"({"ok":false,"error":" \n"})", "Invalid TLS/ECH settings"},
        {R"({"ok":false})", "Invalid TLS/ECH settings"},
        {R"({"ok":"true"})", "Invalid TLS/ECH settings"},
        {R"([true])", "Invalid TLS/ECH settings"},
        {"", kCannot},
        {"checking...", kCannot},
        {R"({"ok":true}{"ok":true})", kCannot},
    };
    for (auto [output, error] : cases) {
        // Empty output and plain text lead to the message about the core, because they suggest one
        // that does not know this check and not a fault in the user's settings.
        auto r = read_option_check_reply(output);
        if (error) {
            ASSERT_FALSE(r.ok()) << output;
            EXPECT_EQ(r.error(), error);
        } else {
            EXPECT_TRUE(r.ok()) << output << ": " << r.error();
        }
    }
}

TEST(TlsOptions, EnvironmentIsCleared) {
    platform::ProcessSpec child;
    // One variable from the list and one outside it, both set for the child, to show that clearing
    // goes by name.
    child.set_env["VELCOR_ECH"] = "auto";
    child.set_env["KEEP"] = "1";
    clear_tls_env_vars(child);
    // The size and both ends pin the list, so adding or reordering a variable means changing these
    // lines too.
    EXPECT_EQ(child.remove_env.size(), 14u);
    EXPECT_EQ(child.remove_env.front(), "VELCOR_ECH");
    EXPECT_EQ(child.remove_env.back(), "VELCOR_HELLO_SHAPE");
    // Being named for removal is not enough: a value set explicitly for the child has to go as
    // well, or both lists would hold the same name.
    EXPECT_EQ(child.set_env.count("VELCOR_ECH"), 0u);
    EXPECT_EQ(child.set_env.count("KEEP"), 1u);
}

TEST(TextForms, TrimmingAndAddresses) {
    // Trimming knows Unicode white space such as U+3000, U+00A0 and U+2029, and leaves the blank
    // between the letters alone.
    EXPECT_EQ(platform::trim_white_space("\u3000\u00a0 a b\t\n\u2029"), "a b");
    // A byte that is not valid UTF-8 is kept as it is, and the blank after it is still trimmed.
    EXPECT_EQ(platform::trim_white_space("\xff "), "\xff");
    EXPECT_EQ(platform::trim_white_space("   "), "");
    for (auto ok : {"127.0.0.1:1819", "[::1]:0", "[2001:db8::1]:65535", "0.0.0.0:080"})
        EXPECT_TRUE(is_ip_socket_address(ok)) << ok;
    // An IPv6 address needs its brackets, because "::1:80" is itself a complete address and its
    // port could not be told apart. Brackets around an IPv4 address are refused, and so is a sign
    // before the port.
    for (auto bad : {"127.0.0.1", "127.0.0.1:", "127.0.0.1:65536", "::1:80", "[127.0.0.1]:80", "01.2.3.4:80",
                     "localhost:80", "1.2.3.4:+80", "[::1]80"})
        EXPECT_FALSE(is_ip_socket_address(bad)) << bad;
    EXPECT_FALSE(is_ip_address(std::string_view("1.1.1.1\0", 8)));
}

} // namespace
