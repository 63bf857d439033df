// The bridge request against a loopback TLS origin of a test CA, through the
// SOCKS5 double and straight out, and the reading of its reply.
#include <gtest/gtest.h>

#include "app_handle/outside_hosts.hpp"
#include "carrier_probe/tls_connect_internal.hpp"
#include "moat/moat_internal.hpp"
#include "support/tls_origin.hpp"

namespace {

using testing_support::answer_with;
using testing_support::TestCa;
using testing_support::TlsOrigin;
using Lines = std::vector<std::string>;
using namespace std::string_literals;

// The certificate, the Host header and the SOCKS route all take the host from this one constant,
// so the expectations follow the configured host.
const std::string kService(app::kOutsideHosts.bridge_service);
// There is no Content-Length here, so a body appended to this head ends only where the connection
// or the given string does.
const std::string kOk = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
const std::string kObfs4 =
    R"({"settings":[{"bridges":{"type":"obfs4","source":"bridgedb","bridge_strings":["obfs4 192.0.2.1:443 AAAA cert=x iat-mode=0"]}}]})";
// The tests pass "ir" and expect IR here, so the reader has to put the code in capitals for this
// sentence.
const std::string kNothingForIr =
    "Tor's bridge service had nothing for IR. Try the built-in bridges, or ask someone to send you a bridge line.";

// The whole request is compared byte for byte, header order included. For {"country":"ir"} the
// Content-Length comes to 16.
std::string request_for(const std::string& body) {
    return "POST /moat/circumvention/settings HTTP/1.1\r\nHost: " + kService +
           "\r\nUser-Agent: Corbellane\r\nContent-Type: application/json\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The test CA exists before SetUp runs, because gtest constructs the fixture and its members
// first. TearDown passes nullopt to withdraw the replaced anchors, so that a later test in the
// same process does not go on with this CA.
class BridgeFetch : public ::testing::Test {
protected:
    void SetUp() override { carrier_probe::replace_trust_anchors_for_testing(ca.pem()); }
    void TearDown() override { carrier_probe::replace_trust_anchors_for_testing(std::nullopt); }
    TestCa ca;
    doubles::Socks5Double socks;
};

TEST_F(BridgeFetch, TheCountryIsSentAsTwoSmallLettersOrRefusedWithoutTraffic) {
    // The certificate has to name the service, not the loopback address, since the client asks for
    // the service by name and checks the certificate against that.
    TlsOrigin origin(ca.issue("DNS:" + kService), answer_with(kOk + kObfs4));
    // The double maps the service's name to the local origin, which keeps the request on this
    // machine although the code under test asks for the real host.
    socks.route(kService, origin.address());
    // U+00A0 and U+3000 are blanks outside ASCII, so trimming has to know more than spaces and
    // tabs. Capitals are folded as well: all four spellings must produce the same request.
    for (const char* country : {"IR", "Ir", " ir\t", "\u00a0ir\u3000"}) {
        auto lines = moat::fetch_moat_bridges(country, socks.address());
        ASSERT_TRUE(lines.ok()) << country << ": " << lines.error();
        EXPECT_EQ(*lines, Lines{"obfs4 192.0.2.1:443 AAAA cert=x iat-mode=0"});
        EXPECT_EQ(origin.requests().back(), request_for(R"({"country":"ir"})")) << country;
    }
    // The proxy was given the name and the port, not an address, so the name is left for the proxy
    // to look up.
    EXPECT_EQ(socks.requests().back(), kService + ":443");
    // The count is taken after the accepted spellings and compared again after the refused ones.
    // If it is unchanged, no refused country got as far as the proxy.
    const auto asked = socks.requests().size();
    // The last entry is two characters but three bytes, and its first letter is not ASCII. Neither
    // counting characters alone nor accepting letters of other alphabets would refuse it.
    for (const char* country : {"irn", "i", "1r", "", "  ", "\u00efr"}) {
        auto refused = moat::fetch_moat_bridges(country, socks.address());
        ASSERT_FALSE(refused.ok()) << country;
        EXPECT_EQ(refused.error(), "choose the country you are connecting from") << country;
    }
    EXPECT_EQ(socks.requests().size(), asked);
}

TEST(BridgeReply, StatusCodingAndLinesAreReadAsTheServiceSendsThem) {
    const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n";
    // The cut at byte 40 falls inside the JSON text, so neither half parses alone and the chunks
    // must be joined before parsing. The first chunk's size is then written as 28, which is 40 in
    // hexadecimal.
    const std::string half = kObfs4.substr(0, 40), rest = kObfs4.substr(40);
    auto hex = [](std::size_t n) {
        char b[32];
        std::snprintf(b, sizeof b, "%zx", n);
        return std::string(b);
    };
    struct Case {
        const char* what;
        std::string reply;
        std::string error; // "" for the lines
        Lines lines;
    };
    const Lines one{"obfs4 192.0.2.1:443 AAAA cert=x iat-mode=0"};
    // In the line break case a sound line stands ahead of the bad one. Expecting this sentence
    // there shows that one bad line discards the good ones too, instead of being skipped like a
    // blank or a number.
    const std::string kBrokenLine =
        "the bridge service sent a bridge line with a line break or another control character inside it, which is "
        "no bridge line; nothing of its reply was taken";
    const Case cases[] = {
        {"HTTP/1.0 200", "HTTP/1.0 200 OK\r\n\r\n" + kObfs4, "", one},
        {"404",
         "HTTP/1.1 404 Not Found\r\nServer: x\r\n\r\n{}",
         "the bridge service refused the request: HTTP/1.1 404 Not Found",
         {}},
        {"a status shorter than twelve bytes", "HTTP/1.1 200\r\n\r\n" + kObfs4, "", one},
        {"HTTP/2", "HTTP/2 200\r\n\r\n" + kObfs4, "the bridge service refused the request: HTTP/2 200", {}},
        // The code is three digits and then the end of the line or a blank:
        // it once only had to begin with 200.
        {"a code of four digits",
         "HTTP/1.1 2000 OK\r\n\r\n" + kObfs4,
         "the bridge service refused the request: HTTP/1.1 2000 OK",
         {}},
        {"letters joined to the code",
         "HTTP/1.0 200abc\r\n\r\n" + kObfs4,
         "the bridge service refused the request: HTTP/1.0 200abc",
         {}},
        {"a tab after the code",
         "HTTP/1.1 200\tOK\r\n\r\n" + kObfs4,
         "the bridge service refused the request: HTTP/1.1 200\uFFFDOK",
         {}},
        // Control characters of the status line never reach the sentence.
        {"escapes, a bell and a NUL",
         "HTTP/1.1 403 \x1b[2J\x07No\0!\r\n\r\n"s,
         "the bridge service refused the request: HTTP/1.1 403 \uFFFD[2J\uFFFDNo\uFFFD!",
         {}},
        {"a lone carriage return and C1 controls",
         "HTTP/1.1 500 a\rb \u009b2J \x7f\r\n\r\n",
         "the bridge service refused the request: HTTP/1.1 500 a b \uFFFD2J \uFFFD",
         {}},
        {"a body whose fault is a control character",
         kOk + "\x7f\x01",
         "the bridge service sent something unreadable: ",
         {}},
        {"an empty head", "\r\n\r\n" + kObfs4, "the bridge service refused the request: (no status)", {}},
        {"no end of the head", "HTTP/1.1 200 OK\r\n", "the bridge service sent an incomplete reply", {}},
        {"chunked, any capitals, with extensions and a trailer",
         chunked + hex(half.size()) + ";ext=1\r\n" + half + "\r\n" + hex(rest.size()) + "\r\n" + rest +
             "\r\n0\r\nTrailer: x\r\n\r\n",
         "", one},
        {"a second chunk longer than what arrived keeps the first",
         chunked + hex(kObfs4.size()) + "\r\n" + kObfs4 + "\r\n" + "ff\r\n" + "{\"more\":", "", one},
        {"Transfer-Encoding without a blank is not chunked",
         "HTTP/1.1 200 OK\r\nTransfer-Encoding:chunked\r\n\r\n" + hex(kObfs4.size()) + "\r\n" + kObfs4 +
             "\r\n0\r\n\r\n",
         "the bridge service sent something unreadable: ",
         {}},
        {"not JSON", kOk + "<html>", "the bridge service sent something unreadable: ", {}},
        {"lines without their transport get it; blanks, numbers and objects are skipped",
         kOk +
             R"({"settings":[{"source":"x"},{"bridges":{"type":"obfs4","bridge_strings":[" 192.0.2.1:443 FP ",)"
             R"("obfs4 192.0.2.2:443 FP cert=y","",7,{},"   "]}},{"bridges":{"type":"snowflake","bridge_strings":)"
             R"(["snowflake 192.0.2.3:80 FP url=z"]}},{"bridges":{"bridge_strings":["webtunnel 192.0.2.4:443 FP"]}},)"
             R"({"bridges":{"type":3,"bridge_strings":["meek 0.0.2.0:3 FP"]}},{"bridges":{"type":"obfs4","bridge_strings":"x"}}]})",
         "",
         {"obfs4 192.0.2.1:443 FP", "obfs4 192.0.2.2:443 FP cert=y", "snowflake 192.0.2.3:80 FP url=z",
          "webtunnel 192.0.2.4:443 FP", "meek 0.0.2.0:3 FP"}},
        // Before, each came back as it was, and the page took it for two
        // bridge lines (or one cut short where Tor reads it).
        {"a line break inside a line",
         kOk + R"({"settings":[{"bridges":{"type":"obfs4","bridge_strings":["obfs4 192.0.2.1:443 FP",)"
               R"("obfs4 192.0.2.2:443 FP\nExitNodes {us}"]}}]})",
         kBrokenLine,
         {}},
        {"a NUL inside a line",
         kOk + R"({"settings":[{"bridges":{"type":"obfs4","bridge_strings":["obfs4 192.0.2.2:443\u0000 FP"]}}]})",
         kBrokenLine,
         {}},
        {"a carriage return inside a line",
         kOk + R"({"settings":[{"bridges":{"type":"obfs4","bridge_strings":["192.0.2.2:443\rFP"]}}]})",
         kBrokenLine,
         {}},
        {"line breaks and tabs around a line and tabs inside it are no fault",
         kOk + R"({"settings":[{"bridges":{"type":"obfs4","bridge_strings":["\n\tobfs4 192.0.2.1:443\tFP\r\n"]}}]})",
         "",
         {"obfs4 192.0.2.1:443\tFP"}},
        {"settings that is not an array", kOk + R"({"settings":{"bridges":{}}})", kNothingForIr, {}},
        {"only entries without bridges", kOk + R"({"settings":[{"a":1},2]})", kNothingForIr, {}},
        {"a reply cut off in the body", kOk + half, "the bridge service sent something unreadable: ", {}},
    };
    for (const auto& c : cases) {
        auto r = moat::read_reply(c.reply, "ir");
        if (!c.error.empty()) {
            ASSERT_FALSE(r.ok()) << c.what;
            // Only as much of the message as the case spells out is compared. Sentences ending in
            // "unreadable: " go on with a detail that the table leaves open.
            EXPECT_EQ(r.error().substr(0, c.error.size()), c.error) << c.what << ": " << r.error();
            const std::string& e = r.error();
            // Every refusal is searched to its end, including the open detail that the comparison
            // above did not cover.
            for (std::size_t i = 0; i < e.size(); ++i) {
                // Where char is signed, bytes from 0x80 up are negative and would count as below
                // 0x20, so they are made unsigned first.
                const auto b = static_cast<unsigned char>(e[i]);
                // In UTF-8 the C1 controls U+0080 to U+009F are 0xc2 followed by 0x80 to 0x9f;
                // U+009B, for one, is c2 9b. A no-break space, c2 a0, passes, and so does the
                // replacement character, ef bf bd.
                const bool c1 = b == 0xc2 && i + 1 < e.size() && static_cast<unsigned char>(e[i + 1]) <= 0x9f;
                EXPECT_FALSE(b < 0x20 || b == 0x7f || c1) << c.what << ": byte " << i << " of " << e;
            }
            continue;
        }
        ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
        EXPECT_EQ(*r, c.lines) << c.what;
    }
}

TEST(BridgeReply, ChunksAreDecodedAsFarAsTheyAreSound) {
    // The decoder reports no error: it returns the chunks that were complete before the first
    // fault. "3\r\nab" therefore gives nothing rather than "ab". The size of 17 hex digits is 2 to
    // the power of 64, which would wrap round to 0 if the overflow went unnoticed.
    const std::pair<std::string, std::string> cases[] = {
        {"3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", "abcde"},
        {"3\r\nabc\r\n\r\n\r\n2\r\nde", "abcde"}, // extra line ends between chunks
        {" +3 ; x=y \r\nabc\r\nzz\r\nde", "abc"}, // a size line that is not hex stops
        {"A\r\n0123456789\r\n", "0123456789"},
        {"3\r\nab", ""},                  // shorter than declared
        {"10000000000000000\r\nabc", ""}, // does not fit in 64 bits
        {"3abc", ""},                     // no line end at all
        {"\r\nabc", ""},
    };
    for (const auto& [body, decoded] : cases) EXPECT_EQ(moat::decode_chunks_leniently(body), decoded) << body;
}

TEST_F(BridgeFetch, WhatTheServiceDoesOnTheWireDecidesTheAnswer) {
    // One certificate serves both halves of the test: the service's name for the requests through
    // the proxy, and localhost for the direct one.
    const auto id = ca.issue("DNS:" + kService + ",DNS:localhost");
    // Handlers that wait for the close keep the connection open, so those cases end only when this
    // limit runs out. It is kept short for that reason.
    const auto limit = std::chrono::milliseconds(400);
    struct Case {
        const char* what;
        TlsOrigin::Handler handler;
        std::string error; // "" for the obfs4 line
    };
    const Case cases[] = {
        {"a reply that stalls after part of it is used as it stands",
         [](testing_support::TlsSession& s) {
             s.read_request();
             // Without a Content-Length the client cannot tell that this reply is already
             // complete. It waits until the limit and then has to use what it holds.
             s.write(kOk + kObfs4);
             s.wait_for_close();
         },
         ""},
        {"nothing before the stall",
         [](testing_support::TlsSession& s) {
             s.read_request();
             s.wait_for_close();
         },
         "the bridge service did not answer: the read timed out"},
        {"a close without a byte", [](testing_support::TlsSession& s) { s.read_request(); },
         "the bridge service sent an incomplete reply"},
        {"more than 1 MiB",
         [](testing_support::TlsSession& s) {
             s.read_request();
             // The body alone is one byte over 1 MiB, so the case holds whether or not the head is
             // counted.
             s.write(kOk + std::string((1 << 20) + 1, ' '));
         },
         "the bridge service sent more than 1 MiB, which is no list of bridges"},
    };
    for (const auto& c : cases) {
        TlsOrigin origin(id, c.handler);
        // Each case has an origin of its own with its own address, so the route is set anew before
        // the fetch.
        socks.route(kService, origin.address());
        auto r = moat::fetch_from(kService, 443, "ir", socks.address(), limit);
        if (c.error.empty()) {
            ASSERT_TRUE(r.ok()) << c.what << ": " << r.error();
            EXPECT_EQ(r->size(), 1u) << c.what;
        } else {
            ASSERT_FALSE(r.ok()) << c.what;
            EXPECT_EQ(r.error(), c.error) << c.what;
        }
    }

    // Straight out, without an upstream: the service's own name is looked
    // up, and a service on this machine is reached by its name.
    TlsOrigin local(id, answer_with(kOk + kObfs4));
    // With no proxy to map the port, the origin's own port has to be passed. The long limit is not
    // waited out, because this origin answers in full.
    auto direct = moat::fetch_from("localhost", local.address().port, "ir", std::nullopt, std::chrono::seconds(20));
    ASSERT_TRUE(direct.ok()) << direct.error();
    // The name also has to reach the server in the TLS handshake, not just serve for the lookup.
    EXPECT_EQ(local.server_names(), Lines{"localhost"});
    auto unreachable = moat::fetch_moat_bridges("ir", std::nullopt);
    ASSERT_FALSE(unreachable.ok());
    // A search from position 0 backwards can match only at the start, so this is a prefix test and
    // the cause after the colon stays open.
    EXPECT_EQ(unreachable.error().rfind("cannot reach " + kService + ": ", 0), 0u) << unreachable.error();
}

} // namespace
