#pragma once
// The application context: the fixed description of the program that the
// window shell is started with (identity, the one window, the content
// security policy, the embedded page files, the product facts and the default
// window icon). Built once at start-up; read only afterwards.
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app_context/command_grant.hpp"
#include "platform/result.hpp"

namespace app_context {

// The page's build output: every file under its path from the page's root
// ("/index.html"), as one Brotli stream. Filled by the code that embed-assets
// generates at build time.
struct AssetTable {
    std::unordered_map<std::string, std::string_view> files;
    // "'sha256-…'" of each script file, for every page.
    std::vector<std::string> global_script_hashes;
    // HTML file key -> hashes of its inline scripts.
    std::map<std::string, std::vector<std::string>> page_script_hashes;
};

struct WindowSettings {
    std::string label;
    std::string address; // the entry file in the asset table
    std::string title;
    int width = 0, height = 0;         // logical pixels
    int min_width = 0, min_height = 0; // logical pixels
    bool centred = false;
};

struct SemanticVersion {
    unsigned major = 0, minor = 0, patch = 0;
    std::string pre_release, build;
};

struct Url {
    std::string scheme, host;
    unsigned port = 0;
    std::string path;
};

// The public release service the page's update check asks: the feed it
// fetches (its origin allowed by the content security policy) and the
// release pages it may open in the user's browser (a release's page is
// `pages` followed by its tag). The shell hands `feed` and `pages` to the page.
struct ReleaseService {
    std::string feed;
    std::string feed_origin;
    std::string pages;
    std::string page_origin;
};

// Names a loopback http address ("http://127.0.0.1:PORT/...") that replaces
// the release feed, so tests answer the update check themselves.
inline constexpr const char* kReleaseFeedVariable = "CORBELLANE_RELEASE_FEED";

// The release service; a loopback `feed_override` replaces the feed, any
// other value is ignored.
ReleaseService release_service(const char* feed_override);

struct ShellConfig {
    std::string product_name;
    std::string version;
    std::string identifier;
    std::vector<WindowSettings> windows;
    ReleaseService release_service;
    std::string content_security_policy;
    Url development_server; // used only by development builds of the page
    std::string page_build_folder;
    std::vector<std::string> installer_icons;
    std::vector<std::string> installer_programs;
};

struct AppPackage {
    std::string name;
    SemanticVersion version;
    std::string authors;
    std::string description;
    std::string package_name;
};

// 16 x 16, RGBA, 8 bits a channel, rows from the top left.
struct WindowIcon {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgba;
};

struct AppContext {
    ShellConfig config;
    AssetTable assets;
    AppPackage package;
    WindowIcon default_window_icon;
    CommandGrant grant; // which built-in commands the page may call

    const WindowSettings& main_window() const { return config.windows.front(); }
};

// The whole context around the given page files, with the release service
// of kReleaseFeedVariable. Throws std::logic_error when a fixed value does
// not parse (a programming error).
AppContext build_app_context(AssetTable assets);

// Runs `build` on a thread of its own with a stack of `stack_bytes` and waits
// for it. Answers the context, or the reason the thread failed.
platform::Result<AppContext> build_on_own_thread(const std::function<AppContext()>& build,
                                                 std::size_t stack_bytes = 8u << 20);

// One page file as the shell sends it.
struct ServedAsset {
    std::string key;
    std::string content_type;
    std::string bytes;                                  // decompressed for this request
    std::optional<std::string> content_security_policy; // HTML files only
};

// Serves the request path ("/", "/assets/x.js", "/settings") from the table:
// the path itself, then with ".html", then "/index.html", then "index.html".
platform::Result<ServedAsset> serve_asset(const AppContext& context, std::string_view request_path);

// The Content-Type for a key and its bytes.
std::string content_type_for(std::string_view key, std::string_view bytes);

// The configured policy with the script sources for this HTML file added.
std::string policy_for_html(const AppContext& context, const std::string& key);

SemanticVersion parse_semantic_version(std::string_view text); // throws std::logic_error
Url parse_url(std::string_view text);                          // throws std::logic_error

} // namespace app_context
