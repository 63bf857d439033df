#pragma once
// The parts of an absolute URL as a web browser's URL parser reads them, for
// the address forms the TLS options accept. Scheme and special hosts are
// lower-cased, internationalised names turned into their ASCII form, a
// scheme's default port dropped.
#include <optional>
#include <string>
#include <string_view>

struct ParsedUrl {
    std::string scheme;
    bool has_credentials = false;    // a user name or a password
    std::optional<std::string> host; // IPv6 in brackets; absent for an opaque path
    std::optional<unsigned> port;    // absent when none or the scheme's default
    std::string path;
    bool has_query = false;
    bool has_fragment = false;
};

std::optional<ParsedUrl> parse_url(std::string_view input);
