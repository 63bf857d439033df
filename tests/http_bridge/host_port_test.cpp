/*
 * Runs a table of targets through parse_host_port with 443 as the default port and compares each
 * result with the expected host and port, or with nothing where the text must be refused.
 */
#include <gtest/gtest.h>

#include "http_bridge/host_port.hpp"

namespace {

TEST(ParseHostPort, ReadsEveryFormOfTarget) {
    struct Case {
        const char* text;
        std::optional<std::pair<std::string, std::uint16_t>> want;
    };
    // Without brackets the last colon splits, so "a:b:80" gives "a:b" and 80, but a lone colon at
    // the start doesn't: ":80" is all host. A port may have a plus or leading zeros.
    const Case cases[] = {
        {"host:8080", {{"host", 8080}}},
        {"host", {{"host", 443}}},
        {"host:", std::nullopt},
        {"host:+80", {{"host", 80}}},
        {"host:-80", std::nullopt},
        {"host:65536", std::nullopt},
        {"host:00080", {{"host", 80}}},
        {"host:0", {{"host", 0}}},
        {"host:+", std::nullopt},
        {"host:8a", std::nullopt},
        {"[::1]:8443", {{"::1", 8443}}},
        {"[::1]", {{"::1", 443}}},
        {"[::1]junk", std::nullopt},
        {"[::1]:", std::nullopt},
        {"[::1] :80", std::nullopt},
        {"[::1]]", std::nullopt},
        {"[::1", std::nullopt},
        {"[]:80", {{"", 80}}},
        {"a:b:80", {{"a:b", 80}}},
        {"::1", {{":", 1}}},
        {":80", {{":80", 443}}},
        {"", {{"", 443}}},
        {"host:99999999999", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(http_bridge::parse_host_port(c.text, 443), c.want) << c.text;
}

} // namespace
