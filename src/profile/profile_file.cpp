#include "profile/profile_file.hpp"

#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/data_protection.hpp"
#include "profile/json_reader_internal.hpp"
#include "profile/records.hpp"
#include "profile/validation.hpp"
#include "tls_options/text_forms.hpp"
#include "tls_options/tls_options.hpp"

namespace {

using app::Json;

// Saves of this process never overlap; the program runs as one instance, so
// nothing else writes the folder.
std::mutex& save_mutex() {
    static std::mutex m;
    return m;
}

// Older files, brought up to date in memory before the typed read.
void upgrade(Json& object) {
    if (!object.contains("endpointMode")) {
        auto peer = object.find("peer");
        if (peer != object.end() && peer->is_string() && !trim_white_space(peer->get_ref<const std::string&>()).empty())
            object["endpointMode"] = "custom-only";
    }
    if (!object.contains("carriers")) {
        if (auto carrier = object.find("carrier"); carrier != object.end())
            object["carriers"] = Json{{"first", *carrier}, {"second", nullptr}};
    }
    if (auto keepalive = object.find("keepaliveSecs");
        keepalive != object.end() && keepalive->is_number_integer() && *keepalive == 5)
        *keepalive = 25;
}

// Leftovers of saves cut short by a crash (see write_file_atomically).
void remove_stale_temporaries(const std::filesystem::path& path) {
    const std::string prefix = "." + path.filename().string() + ".tmp-";
    std::error_code ec;
    for (auto it = std::filesystem::directory_iterator(path.parent_path(), ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (it->path().filename().string().rfind(prefix, 0) == 0) {
            std::error_code ignored;
            std::filesystem::remove(it->path(), ignored);
        }
    }
}

} // namespace

platform::Result<std::filesystem::path> profile_path(const app::AppHandle& app) {
    const auto& dir = app.paths().app_dir;
    if (dir.empty()) return platform::fail("cannot resolve app config directory: no folder is known");
    return dir / "profiles" / "default.json";
}

std::filesystem::path protection_key_path(const app::AppHandle& app) {
    return app.paths().app_dir / "data-protection.key";
}

platform::Result<CoreProfile> load_profile(const app::AppHandle& app) {
    auto path = profile_path(app);
    if (!path) return std::move(path).take_error();
    std::error_code ec;
    // No readable metadata, normally no file yet: the built-in profile.
    if (!std::filesystem::exists(std::filesystem::status(*path, ec)) || ec) return CoreProfile::defaults();

    std::ifstream in(*path, std::ios::binary);
    if (!in) return platform::fail("cannot read profile: " + std::error_code(errno, std::generic_category()).message());
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad() || std::filesystem::is_directory(*path, ec))
        return platform::fail("cannot read profile: the file could not be read to its end");

    auto parsed = json_reader::parse_later_key_wins(text.str());
    if (!parsed) return platform::fail("profile is invalid: " + parsed.error());
    Json value = std::move(parsed).value();
    if (value.is_object()) upgrade(value);

    auto profile = CoreProfile::from_json(value);
    if (!profile) return platform::fail("profile is invalid: " + profile.error());
    auto& password = profile->lanShare.password;
    if (platform::is_protected(password)) {
        auto plain = platform::unprotect_secret(protection_key_path(app), password);
        if (!plain) return platform::fail("profile is invalid: " + plain.error());
        password = std::move(plain).value();
    }

    if (auto valid = validate_profile(*profile); !valid) return std::move(valid).take_error();
    return profile;
}

platform::Result<CoreProfile> save_profile(app::AppHandle& app, const CoreProfile& profile,
                                           const OptionCheck& option_check) {
    if (auto valid = validate_profile(profile); !valid) return std::move(valid).take_error();
    if (needs_option_check(profile)) {
        if (!option_check) return platform::fail("cannot save profile: the core cannot check the TLS settings here");
        if (auto checked = option_check(app, profile); !checked) return std::move(checked).take_error();
    }

    auto path = profile_path(app);
    if (!path) return std::move(path).take_error();
    std::error_code ec;
    std::filesystem::create_directories(path->parent_path(), ec);
    if (ec) return platform::fail("cannot create profile directory: " + ec.message());

    CoreProfile stored = profile.clone();
    stored.accessClientSecret.reset();
    stored.accessToken.reset();
    if (!stored.lanShare.password.empty()) {
        auto sealed = platform::protect_secret(protection_key_path(app), stored.lanShare.password);
        if (!sealed) return platform::fail("cannot save profile: " + sealed.error());
        stored.lanShare.password = std::move(sealed).value();
    }

    std::string bytes;
    try {
        bytes = pretty_json(stored.to_json_value());
    } catch (const std::exception& e) {
        return platform::fail(std::string("cannot serialize profile: ") + e.what());
    }

    std::lock_guard lock(save_mutex());
    remove_stale_temporaries(*path);
    if (auto written = platform::write_file_atomically(*path, bytes); !written)
        return platform::fail("cannot save profile: " + written.error());
    return profile;
}
