/*
 * Assembles the start-up description of the program and holds the two strict parsers, for versions
 * and for addresses, that it relies on. build_app_context settles the release service first,
 * because the content security policy is written from its feed origin and the command grant from
 * its page origin. The parsers report bad text by throwing std::logic_error; only the loopback
 * test for a feed override catches it, which leaves the built-in feed in place.
 */
#include "app_context/app_context.hpp"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <stdexcept>

namespace app_context {

namespace {

// The page files and the IPC channel both live on the shell's own scheme.
constexpr const char* kShellOrigin = "app://localhost";

constexpr const char* kReleaseFeed = "https://api.github.com/repos/ostrelmark/corbellane/releases/latest";
constexpr const char* kReleasePages = "https://github.com/ostrelmark/corbellane/releases/tag/";

std::string origin_of(std::string_view address) {
    Url url = parse_url(address);
    bool usual = (url.scheme == "https" && url.port == 443) || (url.scheme == "http" && url.port == 80);
    return url.scheme + "://" + url.host + (usual ? "" : ":" + std::to_string(url.port));
}

// The start alone would not do: "127.0.0.1.example.com" also begins with "127.", but fails on its
// dot count and its letters.
bool loopback_ipv4(const std::string& host) {
    return host.rfind("127.", 0) == 0 && std::count(host.begin(), host.end(), '.') == 3 &&
           host.find_first_not_of("0123456789.") == std::string::npos;
}

bool loopback_http(std::string_view address) {
    try {
        Url url = parse_url(address);
        // The IPv6 name is compared with its brackets because parse_url cuts off only the port:
        // "[::1]:8080" leaves "[::1]".
        return url.scheme == "http" && (url.host == "localhost" || url.host == "[::1]" || loopback_ipv4(url.host));
    } catch (const std::logic_error&) {
        return false;
    }
}

// Names no script-src, so default-src governs scripts until policy_for_html adds one for a page
// that has script hashes. The feed origin must stand in connect-src, or the page's update check is
// blocked.
std::string content_security_policy(const ReleaseService& releases) {
    return std::string("default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; ") +
           "img-src 'self' asset: " + kShellOrigin + " data:; " + "connect-src ipc: " + kShellOrigin + " " +
           releases.feed_origin;
}

// A grey disc on a transparent ground, its edge softened over one pixel.
WindowIcon grey_disc() {
    WindowIcon icon{16, 16, std::vector<std::uint8_t>(16 * 16 * 4, 0)};
    // 7.5 is the midpoint of the pixel indices 0 to 15, so the disc sits evenly in the square.
    const double centre = 7.5, radius = 7.0;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            double d = std::hypot(x - centre, y - centre);
            // Coverage is full up to a distance of 6.5 and gone from 7.5 on. Pixel (1, 7) lies
            // about 6.52 from the centre, giving a cover of 0.98 and an alpha of 250.
            double cover = std::clamp(radius + 0.5 - d, 0.0, 1.0);
            auto* p = &icon.rgba[static_cast<std::size_t>((y * 16 + x) * 4)];
            p[0] = p[1] = p[2] = 0x80;
            p[3] = static_cast<std::uint8_t>(std::lround(cover * 255.0));
        }
    }
    return icon;
}

// Nine digits at most keep the sum below the 32-bit limit, so the loop cannot overflow. "0" passes
// but "01" does not; `whole` serves only the error text.
unsigned parse_number(std::string_view part, std::string_view whole) {
    if (part.empty() || part.size() > 9 || (part.size() > 1 && part[0] == '0'))
        throw std::logic_error("not a semantic version: " + std::string(whole));
    unsigned n = 0;
    for (char c : part) {
        if (c < '0' || c > '9') throw std::logic_error("not a semantic version: " + std::string(whole));
        n = n * 10 + static_cast<unsigned>(c - '0');
    }
    return n;
}

} // namespace

ReleaseService release_service(const char* feed_override) {
    // The null test must come first: an unset variable arrives as null, from which no string_view
    // may be made. An accepted override changes the feed and its origin, while the release pages
    // stay fixed.
    std::string feed = feed_override && loopback_http(feed_override) ? feed_override : kReleaseFeed;
    return {feed, origin_of(feed), kReleasePages, origin_of(kReleasePages)};
}

SemanticVersion parse_semantic_version(std::string_view text) {
    SemanticVersion v;
    std::string_view core = text;
    // The build part is cut off before the pre-release is looked for, because it may itself hold a
    // dash: "1.2.3+a-b" has the build "a-b" and no pre-release.
    if (auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (v.build.empty()) throw std::logic_error("not a semantic version: " + std::string(text));
    }
    if (auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre_release = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (v.pre_release.empty()) throw std::logic_error("not a semantic version: " + std::string(text));
    }
    auto first = core.find('.');
    auto second = first == std::string_view::npos ? first : core.find('.', first + 1);
    if (second == std::string_view::npos) throw std::logic_error("not a semantic version: " + std::string(text));
    v.major = parse_number(core.substr(0, first), text);
    v.minor = parse_number(core.substr(first + 1, second - first - 1), text);
    v.patch = parse_number(core.substr(second + 1), text);
    return v;
}

Url parse_url(std::string_view text) {
    Url url;
    auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) throw std::logic_error("not a URL: " + std::string(text));
    url.scheme = std::string(text.substr(0, sep));
    std::string_view rest = text.substr(sep + 3);
    auto slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    url.path = slash == std::string_view::npos ? "/" : std::string(rest.substr(slash));
    // Searching from the right finds the port's colon after a bracketed IPv6 host, whose own
    // colons come earlier.
    auto colon = authority.rfind(':');
    if (colon != std::string_view::npos) {
        std::string_view port = authority.substr(colon + 1);
        // Five digits bound the number at 99999, so it cannot overflow before the range test
        // below.
        if (port.empty() || port.size() > 5) throw std::logic_error("not a URL: " + std::string(text));
        unsigned n = 0;
        for (char c : port) {
            if (c < '0' || c > '9') throw std::logic_error("not a URL: " + std::string(text));
            n = n * 10 + static_cast<unsigned>(c - '0');
        }
        if (n == 0 || n > 65535) throw std::logic_error("not a URL: " + std::string(text));
        url.port = n;
        authority = authority.substr(0, colon);
    } else {
        url.port = url.scheme == "https" ? 443 : 80;
    }
    if (authority.empty()) throw std::logic_error("not a URL: " + std::string(text));
    url.host = std::string(authority);
    return url;
}

AppContext build_app_context(AssetTable assets) {
    AppContext c;
    ShellConfig& s = c.config;
    s.product_name = "Corbellane";
    s.version = "1.10.3";
    s.identifier = "com.ostrelmark.corbellane";
    s.windows.push_back(WindowSettings{"main", "index.html", s.product_name, 1340, 860, 640, 560, true});
    s.release_service = release_service(std::getenv(kReleaseFeedVariable));
    s.content_security_policy = content_security_policy(s.release_service);
    s.development_server = parse_url("http://localhost:1420");
    s.page_build_folder = "../dist";
    s.installer_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};
    s.installer_programs = {"binaries/velcor", "binaries/mihomo", "binaries/psiphon-tunnel-core"};

    c.assets = std::move(assets);
    c.package = AppPackage{"Corbellane", parse_semantic_version(s.version), "Ostrelmark",
                           "Cross-platform desktop client for the Velcor connection core", "corbellane"};
    c.default_window_icon = grey_disc();
    // main_window() reads the front of the window list, so the window must have been added by now.
    c.grant = resolved_grant(c.main_window().label, s.release_service.page_origin);
    return c;
}

} // namespace app_context
