/*
 * Checks an application context from its asset table up to its build on a thread of its own. One
 * context, built from the fixture table on first use, is shared read-only. Paths go through
 * serve_asset, and the results are compared with the raw fixture files and with hashes computed
 * here, so a changed fixture changes both sides. Tests of a damaged or an empty table build their
 * own context. The parsers, content_type_for and release_service are called directly, without a
 * context.
 */
#include <pthread.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "app_context/app_context.hpp"

// Declared outside the unnamed namespace because it is defined in another translation unit:
// inside, it would have internal linkage and not link with that definition.
app_context::AssetTable fixture_assets();

namespace {

using app_context::AppContext;
using app_context::serve_asset;

// `key` starts with "/", so it is joined to the folder as it stands. A file that cannot be opened
// gives an empty string, which then shows up as a mismatch in the comparing test.
std::string fixture_bytes(const std::string& key) {
    std::ifstream in(std::string(CORBELLANE_SOURCE_DIR) + "/tests/app_context/page" + key, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The form a script hash takes in a policy: the base64 of the raw digest, with the single quotes
// as part of the source.
std::string sha256_source(const std::string& bytes) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d);
    // 32 digest bytes encode to 44 characters, and EVP_EncodeBlock adds a NUL, so 45 of the 64
    // bytes are used. That NUL is what ends the string built below.
    unsigned char b64[64];
    EVP_EncodeBlock(b64, d, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<char*>(b64)) + "'";
}

// A local static, so the table is asked for when a test first runs and not during static
// initialisation, whose order across translation units is not fixed.
const AppContext& context() {
    static const AppContext c = app_context::build_app_context(fixture_assets());
    return c;
}

// The configured policy, without a script-src and without a closing ";", so the tests can append
// "; script-src ..." and compare the whole served header exactly.
const std::string kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; font-src 'self'; img-src 'self' asset: app://localhost "
    "data:; connect-src ipc: app://localhost https://api.github.com";

// The page hashes are read with at(), which throws for an absent key: a page without inline
// scripts still needs an entry, an empty one.
TEST(AssetTable, GeneratedTableHoldsEveryFileCompressedAndHashesOnlyScripts) {
    const auto& t = context().assets;
    EXPECT_EQ(t.files.size(), 11u);
    EXPECT_TRUE(t.files.count("/assets/app-Fx1.js"));
    EXPECT_TRUE(t.files.count("/docs/index.html"));
    EXPECT_THAT(t.global_script_hashes, testing::ElementsAre(sha256_source(fixture_bytes("/assets/app-Fx1.js"))));
    // Inline scripts only: the document's module script is an outside file.
    EXPECT_THAT(t.page_script_hashes.at("/index.html"), testing::IsEmpty());
    // The hash covers the script's text alone, without its tags; a single changed space would give
    // another hash.
    EXPECT_THAT(t.page_script_hashes.at("/about.html"), testing::ElementsAre(sha256_source("window.inlined = 1;")));
    // What is stored is a Brotli stream, not the file itself.
    EXPECT_NE(std::string(t.files.at("/index.html")), fixture_bytes("/index.html"));
}

// A path as asked for, and the key expected to answer it. The key also names the fixture file
// holding the expected bytes.
struct Request {
    std::string path;
    std::string key;
};

TEST(ServeAsset, RequestPathsAndLookupOrder) {
    // "/docs/" shows the whole order: the slash is dropped, "/docs" and "/docs.html" are no keys,
    // and "/docs/index.html" answers. The query is cut off before the lookup, and an escaped "/"
    // counts as a plain one. A malformed escape is no error; it ends at the document like an
    // unknown name.
    const Request cases[] = {
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/index.html", "/index.html"},
        {"/assets/app-Fx1.js", "/assets/app-Fx1.js"},
        {"/settings", "/index.html"},     // no /settings, /settings.html or /settings/index.html
        {"/about", "/about.html"},        // the name followed by ".html"
        {"/docs", "/docs/index.html"},    // the name followed by "/index.html"
        {"/docs/", "/docs/index.html"},   // a trailing "/" is dropped first
        {"/%61bout.html", "/about.html"}, // percent-escapes are decoded
        {"/assets/app-Fx1.js?v=2", "/assets/app-Fx1.js"},
        {"/assets%2Fapp-Fx1.js", "/assets/app-Fx1.js"},
        {"/../index.html", "/index.html"}, // a name that is no key falls back to the document
        {"/bad%zz", "/index.html"},
    };
    for (const auto& c : cases) {
        auto served = serve_asset(context(), c.path);
        ASSERT_TRUE(served.ok()) << c.path << ": " << served.error();
        EXPECT_EQ(served->key, c.key) << c.path;
        // The table holds compressed streams, so equality with the raw file also proves the
        // decompression.
        EXPECT_EQ(served->bytes, fixture_bytes(c.key)) << c.path;
    }
}

TEST(ServeAsset, DocumentCarriesPolicyWithScriptSourcesAndOtherFilesNone) {
    auto root = serve_asset(context(), "/");
    ASSERT_TRUE(root.ok());
    EXPECT_EQ(root->content_type, "text/html");
    const std::string script_hash = sha256_source(fixture_bytes("/assets/app-Fx1.js"));
    // An exact comparison, so the order and spacing of the sources count. This page has no inline
    // script and gets just the hash shared by all pages.
    EXPECT_EQ(root->content_security_policy, kPolicy + "; script-src 'self' " + script_hash);

    auto about = serve_asset(context(), "/about.html");
    ASSERT_TRUE(about.ok());
    // The page's own hashes follow the shared ones.
    EXPECT_EQ(about->content_security_policy,
              kPolicy + "; script-src 'self' " + script_hash + " " + sha256_source("window.inlined = 1;"));

    auto script = serve_asset(context(), "/assets/app-Fx1.js");
    ASSERT_TRUE(script.ok());
    EXPECT_EQ(script->content_type, "text/javascript");
    // The policy is absent, not an empty string.
    EXPECT_FALSE(script->content_security_policy.has_value());
}

TEST(ServeAsset, ContentTypesOfServedFiles) {
    // An unknown extension and a missing one differ: "/notes.weird" is served as text/html,
    // "/LICENSE" as application/octet-stream.
    const std::pair<std::string, std::string> cases[] = {
        {"/favicon.svg", "image/svg+xml"}, // by its name, though its bytes start like a PNG
        {"/logo.png", "image/png"},
        {"/assets/mono-latin-400-normal.woff2", "application/font-woff"},
        {"/assets/mono-latin-400-normal.woff", "application/font-woff"},
        {"/assets/app-Fx1.css", "text/css"},
        {"/notes.weird", "text/html"},
        {"/LICENSE", "application/octet-stream"},
    };
    for (const auto& [path, type] : cases) {
        auto served = serve_asset(context(), path);
        ASSERT_TRUE(served.ok()) << path;
        EXPECT_EQ(served->content_type, type) << path;
    }
}

TEST(ContentType, ExtensionsWhenTheBytesSayNothing) {
    // The bytes given below, "plain text", match no known signature, so the name decides. Letter
    // case in the extension is ignored, and the dot in "/dir.d/file" belongs to a folder, so that
    // name has no extension.
    const std::pair<std::string, std::string> cases[] = {
        {"/a.less", "text/css"},
        {"/a.sass", "text/css"},
        {"/a.styl", "text/css"},
        {"/a.csv", "text/csv"},
        {"/a.ico", "image/vnd.microsoft.icon"},
        {"/a.mjs", "text/javascript"},
        {"/a.json", "application/json"},
        {"/a.jsonld", "application/ld+json"},
        {"/a.mp4", "video/mp4"},
        {"/a.bin", "application/octet-stream"},
        {"/a.rtf", "application/rtf"},
        {"/a.txt", "text/plain"},
        {"/a.JS", "text/javascript"},
        {"/dir.d/file", "application/octet-stream"},
    };
    for (const auto& [key, type] : cases) EXPECT_EQ(app_context::content_type_for(key, "plain text"), type) << key;
    // The leading bytes win over the name for everything but SVG.
    EXPECT_EQ(app_context::content_type_for("/a.txt", "\x89PNG\r\n\x1a\nrest"), "image/png");
}

TEST(ServeAsset, DamagedStreamIsAnErrorNotGarbage) {
    app_context::AssetTable t;
    static const char garbage[] = "this is not brotli at all";
    // The table stores a view, not a copy, so the array is static and outlives the table and the
    // context. The "- 1" leaves out the terminating NUL.
    t.files.emplace("/index.html", std::string_view(garbage, sizeof garbage - 1));
    AppContext c = app_context::build_app_context(std::move(t));
    auto served = serve_asset(c, "/");
    ASSERT_FALSE(served.ok());
    EXPECT_THAT(served.error(), testing::HasSubstr("damaged"));

    // An empty table still builds a context, but the fallback document is missing too, so "/" has
    // nothing to end at and must give an error.
    AppContext empty = app_context::build_app_context({});
    EXPECT_FALSE(serve_asset(empty, "/").ok());
}

TEST(AppContext, FixedDescription) {
    const AppContext& c = context();
    EXPECT_EQ(c.config.product_name, "Corbellane");
    EXPECT_EQ(c.config.version, "1.10.3");
    EXPECT_EQ(c.config.identifier, "com.ostrelmark.corbellane");
    ASSERT_EQ(c.config.windows.size(), 1u);
    const auto& w = c.main_window();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.address, "index.html");
    EXPECT_EQ(w.title, "Corbellane");
    EXPECT_EQ(std::tie(w.width, w.height, w.min_width, w.min_height), std::make_tuple(1340, 860, 640, 560));
    EXPECT_TRUE(w.centred);
    EXPECT_EQ(c.config.content_security_policy, kPolicy);
    EXPECT_EQ(c.config.development_server.port, 1420u);
    EXPECT_EQ(std::tie(c.package.version.major, c.package.version.minor, c.package.version.patch),
              std::make_tuple(1u, 10u, 3u));
    EXPECT_TRUE(c.package.version.pre_release.empty());

    const auto& icon = c.default_window_icon;
    // 16 x 16 pixels of 4 bytes make 1024. An ASSERT, because the lookups below index into the
    // buffer.
    ASSERT_EQ(icon.rgba.size(), 1024u);
    // Rows run one after another, four bytes a pixel with alpha last: pixel (7, 7) starts at (7 *
    // 16 + 7) * 4 = 476.
    auto pixel = [&](int x, int y) { return &icon.rgba[static_cast<std::size_t>((y * 16 + x) * 4)]; };
    EXPECT_EQ(pixel(0, 0)[3], 0); // transparent ground
    EXPECT_EQ(pixel(7, 7)[3], 255);
    EXPECT_EQ(pixel(7, 7)[0], pixel(7, 7)[1]); // grey
    EXPECT_EQ(pixel(7, 7)[1], pixel(7, 7)[2]);
}

// An override counts when its scheme is http and its whole host is a loopback name or address;
// "127.0.0.1.evil.example" merely begins like one. Otherwise the built-in feed is used without an
// error. The origin is the feed cut before its path, with the port kept when one is given.
TEST(AppContext, ReleaseServiceTakesOnlyALoopbackFeedFromOutside) {
    const std::string github = "https://api.github.com/repos/ostrelmark/corbellane/releases/latest";
    struct Case {
        const char* override_;
        std::string feed, origin;
    } cases[] = {
        {nullptr, github, "https://api.github.com"},
        {"http://127.0.0.1:4711/latest", "http://127.0.0.1:4711/latest", "http://127.0.0.1:4711"},
        {"http://localhost/latest", "http://localhost/latest", "http://localhost"},
        {"http://[::1]:8080/x", "http://[::1]:8080/x", "http://[::1]:8080"},
        {"https://127.0.0.1:4711/latest", github, "https://api.github.com"},
        {"http://evil.example/latest", github, "https://api.github.com"},
        {"http://127.0.0.1.evil.example/x", github, "https://api.github.com"},
        {"not an address", github, "https://api.github.com"},
    };
    for (const auto& c : cases) {
        auto r = app_context::release_service(c.override_);
        EXPECT_EQ(r.feed, c.feed) << (c.override_ ? c.override_ : "none");
        EXPECT_EQ(r.feed_origin, c.origin) << (c.override_ ? c.override_ : "none");
        // The release pages stay the same whichever feed is chosen.
        EXPECT_EQ(r.pages, "https://github.com/ostrelmark/corbellane/releases/tag/");
        EXPECT_EQ(r.page_origin, "https://github.com");
    }
}

TEST(AppContext, VersionAndUrlParsing) {
    auto v = app_context::parse_semantic_version("2.0.11-rc.1+abc");
    EXPECT_EQ(std::tie(v.major, v.minor, v.patch, v.pre_release, v.build),
              std::make_tuple(2u, 0u, 11u, std::string("rc.1"), std::string("abc")));
    // Exactly three numbers without leading zeros are accepted, and a "-" or "+" must be followed
    // by something.
    for (const char* bad : {"", "1.10", "1.10.3.4", "01.2.3", "1.x.3", "1.2.3-", "1.2.3+"})
        EXPECT_THROW(app_context::parse_semantic_version(bad), std::logic_error) << bad;
    auto u = app_context::parse_url("http://localhost:1420");
    // An address without a path gets "/".
    EXPECT_EQ(std::tie(u.scheme, u.host, u.port, u.path),
              std::make_tuple(std::string("http"), std::string("localhost"), 1420u, std::string("/")));
    // In order: no "://", an empty host, port zero, a port above 65535, and a port that is no
    // number.
    for (const char* bad : {"localhost:1420", "http://", "http://host:0", "http://host:99999", "http://host:x"})
        EXPECT_THROW(app_context::parse_url(bad), std::logic_error) << bad;
}

TEST(ContextThread, RunsWithTheAskedStackAndReportsAFailure) {
    std::size_t seen = 0;
    // The size is measured inside the callback, on the thread that runs it. `seen` is captured by
    // reference and read after the call has returned the result.
    auto built = app_context::build_on_own_thread([&] {
        pthread_attr_t attr;
        pthread_getattr_np(pthread_self(), &attr);
        pthread_attr_getstacksize(&attr, &seen);
        pthread_attr_destroy(&attr);
        return app_context::build_app_context({});
    });
    ASSERT_TRUE(built.ok());
    // 8 << 20 is 8,388,608 bytes. At least, not exactly, since the system may give more than was
    // asked for.
    EXPECT_GE(seen, std::size_t{8} << 20);
    EXPECT_EQ(built->config.identifier, "com.ostrelmark.corbellane");

    auto failed =
        app_context::build_on_own_thread([]() -> AppContext { throw std::logic_error("not a semantic version: x"); });
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error(), "building the application context failed: not a semantic version: x");
}

} // namespace
