// validate_profile: one table that reaches every message, in the order the
// steps run, plus the values on either side of each bound.
#include <gtest/gtest.h>

#include <functional>

#include "profile/validation.hpp"

namespace {

// Runs a table of small changes against validate_profile. A row starts from a default CoreProfile,
// which the first row shows to pass by itself, so the message a row gets comes from its own
// change. Validation answers with the message of one fault, not a list, which makes the order of
// the steps part of what is tested: some rows carry two faults to pin which one is named. Other
// rows sit in pairs on the two sides of a limit, such as 120 and 121 seconds.
struct Case {
    const char* what;
    // Edits the profile in place. Rows that need a NUL inside a text build the string with an
    // explicit length, as in std::string("a\0b", 3), because a string made from the bare literal
    // would end at the NUL.
    std::function<void(CoreProfile&)> change;
    const char* error; // nullptr: passes
};

// Makes a text of an exact length, so that a row can sit on a limit or one past it, as the block
// rules do with 64000 and 64001.
std::string bytes(std::size_t n, char c = 'a') { return std::string(n, c); }

// The named choices are matched exactly: capitals or a leading blank make a protocol unknown. The
// message quotes the value as given, which is why one expected text has two blanks after its
// colon.
TEST(ValidateProfile, EveryRuleAndItsBounds) {
    // The fragment rows separate form from range. 18446744073709551616 is 2^64 and does not fit 64
    // bits, so it is refused as not being a number, while one less is read and then refused for
    // exceeding 1500. A leading plus is accepted and a range may have equal ends, but blanks
    // around the dash are not skipped.
    const Case cases[] = {
        {"built-in profile", [](CoreProfile&) {}, nullptr},
        {"protocol in capitals", [](CoreProfile& p) { p.protocol = "MASQUE"; }, "unsupported protocol: MASQUE"},
        {"protocol with a blank", [](CoreProfile& p) { p.protocol = " masque"; }, "unsupported protocol:  masque"},
        {"transport", [](CoreProfile& p) { p.masqueTransport = "h1"; }, "unsupported MASQUE transport: h1"},
        {"scan mode", [](CoreProfile& p) { p.scanMode = "fast"; }, "unsupported scan mode: fast"},
        {"ip family", [](CoreProfile& p) { p.ipFamily = "v5"; }, "unsupported IP family: v5"},
        {"log level", [](CoreProfile& p) { p.logLevel = "warning"; }, "unsupported log level: warning"},
        {"noize", [](CoreProfile& p) { p.noize = "loud"; }, "unsupported Noize profile: loud"},
        {"performance", [](CoreProfile& p) { p.performanceProfile = "max"; }, "unsupported performance profile: max"},
        {"endpoint mode", [](CoreProfile& p) { p.endpointMode = "manual"; }, "unsupported endpoint mode: manual"},
        {"earlier step wins",
         [](CoreProfile& p) {
             // Both values are wrong and the protocol is the one named, so its step has to run
             // before the resolvers are looked at.
             p.protocol = "x";
             p.dns = {"nope"};
         },
         "unsupported protocol: x"},
        {"pinning without peer", [](CoreProfile& p) { p.endpointMode = "custom-only"; },
         "pinning an endpoint requires a custom address"},
        {"pinning with blank peer",
         [](CoreProfile& p) {
             // A peer of blanks alone counts as no peer, so pinning fails with the same message as
             // when none is given.
             p.endpointMode = "custom-first";
             p.peer = "   ";
         },
         "pinning an endpoint requires a custom address"},
        {"pinning with padded peer",
         [](CoreProfile& p) {
             // Blanks around the peer are dropped before it is read as address and port. The SOCKS
             // address gets no such trimming: a single leading blank there is an error.
             p.endpointMode = "custom-only";
             p.peer = "  192.0.2.1:443 ";
         },
         nullptr},
        {"socks host name", [](CoreProfile& p) { p.socksAddress = "localhost:1819"; },
         "SOCKS address must be a valid IP:port"},
        {"socks leading blank", [](CoreProfile& p) { p.socksAddress = " 127.0.0.1:1819"; },
         "SOCKS address must be a valid IP:port"},
        {"socks without port", [](CoreProfile& p) { p.socksAddress = "127.0.0.1"; },
         "SOCKS address must be a valid IP:port"},
        {"socks v6", [](CoreProfile& p) { p.socksAddress = "[::1]:1819"; }, nullptr},
        {"validate 0", [](CoreProfile& p) { p.validateSecs = 0; },
         "validation deadline must be between 1 and 120 seconds"},
        {"validate 121", [](CoreProfile& p) { p.validateSecs = 121; },
         "validation deadline must be between 1 and 120 seconds"},
        {"validate 1", [](CoreProfile& p) { p.validateSecs = 1; }, nullptr},
        {"validate 120", [](CoreProfile& p) { p.validateSecs = 120; }, nullptr},
        {"startup 4", [](CoreProfile& p) { p.startupSecs = 4; }, "startup deadline must be between 5 and 300 seconds"},
        {"startup 301", [](CoreProfile& p) { p.startupSecs = 301; },
         "startup deadline must be between 5 and 300 seconds"},
        {"reconnect 0", [](CoreProfile& p) { p.reconnectSecs = 0; }, nullptr},
        {"reconnect 121", [](CoreProfile& p) { p.reconnectSecs = 121; }, "reconnect delay must not exceed 120 seconds"},
        {"keepalive 0", [](CoreProfile& p) { p.keepaliveSecs = 0; }, nullptr},
        {"keepalive 300", [](CoreProfile& p) { p.keepaliveSecs = 300; }, nullptr},
        {"keepalive 301", [](CoreProfile& p) { p.keepaliveSecs = 301; },
         "WireGuard keepalive must be between 1 and 300 seconds"},
        {"no dns", [](CoreProfile& p) { p.dns = {}; }, "one to eight DNS resolvers are required"},
        {"nine dns", [](CoreProfile& p) { p.dns.assign(9, "1.1.1.1"); }, "one to eight DNS resolvers are required"},
        {"eight dns incl v6",
         [](CoreProfile& p) {
             // Eight is the highest count that passes. Resolvers are bare addresses of either
             // family; loopback and the all-zero addresses pass too, so the check is about form
             // and not about whether a resolver could answer.
             p.dns = {"1.1.1.1", "::1", "2606:4700::1111", "8.8.8.8", "9.9.9.9", "1.0.0.1", "::", "0.0.0.0"};
         },
         nullptr},
        {"dns with port",
         [](CoreProfile& p) {
             // The first resolver is good, so the check has to go on through the list, and the
             // message quotes the entry that failed.
             p.dns = {"1.1.1.1", "1.1.1.1:53"};
         },
         "invalid DNS resolver: 1.1.1.1:53"},
        {"dns with blank", [](CoreProfile& p) { p.dns = {" 1.1.1.1"}; }, "invalid DNS resolver:  1.1.1.1"},
        {"fragment +16", [](CoreProfile& p) { p.fragmentSize = "+16"; }, nullptr},
        {"fragment 1500", [](CoreProfile& p) { p.fragmentSize = "1500"; }, nullptr},
        {"fragment equal range", [](CoreProfile& p) { p.fragmentSize = "7-7"; }, nullptr},
        {"fragment 0", [](CoreProfile& p) { p.fragmentSize = "0"; }, "fragment size must be at least 1"},
        {"fragment 1501", [](CoreProfile& p) { p.fragmentSize = "1501"; }, "fragment size must not exceed 1500"},
        {"fragment descending", [](CoreProfile& p) { p.fragmentSize = "32-16"; },
         "fragment size range must be ascending"},
        {"fragment three pieces", [](CoreProfile& p) { p.fragmentSize = "1-2-3"; },
         "fragment size must be a number or range"},
        {"fragment negative", [](CoreProfile& p) { p.fragmentSize = "-5"; },
         "fragment size must contain only positive numbers"},
        {"fragment open range", [](CoreProfile& p) { p.fragmentSize = "16-"; },
         "fragment size must contain only positive numbers"},
        {"fragment with blanks", [](CoreProfile& p) { p.fragmentSize = "16 - 32"; },
         "fragment size must contain only positive numbers"},
        {"fragment empty", [](CoreProfile& p) { p.fragmentSize = ""; },
         "fragment size must contain only positive numbers"},
        {"fragment lone sign", [](CoreProfile& p) { p.fragmentSize = "+"; },
         "fragment size must contain only positive numbers"},
        {"fragment beyond 64 bits", [](CoreProfile& p) { p.fragmentSize = "18446744073709551616"; },
         "fragment size must contain only positive numbers"},
        {"fragment 64-bit top", [](CoreProfile& p) { p.fragmentSize = "18446744073709551615"; },
         "fragment size must not exceed 1500"},
        {"delay 0", [](CoreProfile& p) { p.fragmentDelay = "0"; }, nullptr},
        {"delay above", [](CoreProfile& p) { p.fragmentDelay = "0-10001"; }, "fragment delay must not exceed 10000"},
        {"peer host name", [](CoreProfile& p) { p.peer = "gw.example:443"; }, "peer must be a valid IP:port"},
        {"wg peer without port", [](CoreProfile& p) { p.wgPeer = "192.0.2.1"; },
         "WireGuard peer must be a valid IP:port"},
        {"h2 peer bare v6", [](CoreProfile& p) { p.h2Peer = "::1:443"; }, "HTTP/2 peer must be a valid IP:port"},
        {"h2 peer blank is not set", [](CoreProfile& p) { p.h2Peer = " \t "; }, nullptr},
        {"ech too long", [](CoreProfile& p) { p.ech = bytes(32769); }, "ECH configuration is too long"},
        {"groups too long", [](CoreProfile& p) { p.tlsGroups = bytes(4097); }, "TLS groups is too long"},
        {"groups with NUL", [](CoreProfile& p) { p.tlsGroups = std::string("X25519\0", 7); },
         "TLS groups contains an invalid character"},
        {"ciphers too long", [](CoreProfile& p) { p.tlsCiphers = bytes(4097); }, "TLS 1.2 ciphers is too long"},
        {"enroll too long", [](CoreProfile& p) { p.enrollAddress = bytes(4097); },
         "WARP registration address is too long"},
        {"resolver too long", [](CoreProfile& p) { p.echResolver = bytes(4097); }, "ECH resolver is too long"},
        {"domain of 254", [](CoreProfile& p) { p.echDomain = bytes(250) + ".com"; }, "ECH key domain is too long"},
        {"domain of 253 with blanks",
         [](CoreProfile& p) {
             // Four labels of 60, the three dots between them and the last 10 characters make 240
             // + 3 + 10 = 253. The blanks around it would bring that to 257, so the length must be
             // taken after trimming. The row above has 250 + 4 = 254 and is one too long.
             p.echDomain = "  " + bytes(60) + "." + bytes(60) + "." + bytes(60) + "." + bytes(60) + ".abcdefghi  ";
         },
         nullptr},
        {"tabs pass the length step but not the control step", [](CoreProfile& p) { p.echResolver = "\t\t"; },
         "ECH resolver must not contain control characters"},
        {"tls form step", [](CoreProfile& p) { p.tlsGroups = "X25519,P-256"; },
         "TLS groups use ':' as the separator, for example X25519:P-256"},
        {"block rules of 64000", [](CoreProfile& p) { p.routeBlock = bytes(64000); }, nullptr},
        {"block rules of 64001", [](CoreProfile& p) { p.routeBlock = bytes(64001); }, "block rules is too long"},
        {"block rules with NUL", [](CoreProfile& p) { p.routeBlock = std::string("a\0b", 3); },
         "block rules contains an invalid character"},
        {"too long wins over NUL", [](CoreProfile& p) { p.routeBlock = std::string(64001, '\0'); },
         "block rules is too long"},
        {"direct rules", [](CoreProfile& p) { p.routeDirect = std::string("\0", 1); },
         "direct rules contains an invalid character"},
        {"routes file", [](CoreProfile& p) { p.routesFile = bytes(4097); }, "routes file is too long"},
        {"team", [](CoreProfile& p) { p.team = bytes(254); }, "team is too long"},
        {"client id", [](CoreProfile& p) { p.accessClientId = std::string(" a\0 ", 4); },
         "Access client ID contains an invalid character"},
        {"client secret", [](CoreProfile& p) { p.accessClientSecret = bytes(4097); },
         "Access client secret is too long"},
        {"email", [](CoreProfile& p) { p.accessEmail = bytes(321); }, "Access email is too long"},
        {"token", [](CoreProfile& p) { p.accessToken = bytes(32769); }, "Access token is too long"},
        {"blank optional texts pass",
         [](CoreProfile& p) {
             // Empty, blanks alone and unset all count as nothing given. Tabs are another matter
             // for the ECH resolver, where they are refused as control characters.
             p.team = "";
             p.accessToken = "    ";
             p.routesFile = std::nullopt;
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each row, so that one row's change cannot reach the next.
        CoreProfile p;
        c.change(p);
        auto r = validate_profile(p);
        if (c.error) {
            // A row that passes when it should fail ends the whole test here, because there is no
            // error to read below, and later rows do not run. A wrong message or an unexpected
            // refusal is only recorded, and the loop goes on.
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error(), c.error);
        } else {
            EXPECT_TRUE(r.ok()) << r.error();
        }
    }
}

} // namespace
