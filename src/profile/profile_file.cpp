#include "profile/profile_file.hpp"

#include <algorithm>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/data_protection.hpp"
#include "platform/stored_file.hpp"
#include "platform/utf8.hpp"
#include "profile/json_reader_internal.hpp"
#include "profile/records.hpp"
#include "profile/validation.hpp"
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
        if (peer != object.end() && peer->is_string() &&
            !platform::trim_white_space(peer->get_ref<const std::string&>()).empty())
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

namespace {

// Far more than a profile ever holds (a few kilobytes): the load refuses a
// file past it, and so the save never writes one.
constexpr std::size_t kLargestProfile = 4 * 1024 * 1024;

// A password that cannot be turned back is said at the first load that
// meets it in this run, not at every load until the next save.
bool first_to_meet(const std::string& protected_text) {
    static std::mutex m;
    static std::set<std::string> met;
    std::lock_guard lock(m);
    return met.insert(protected_text).second;
}

// What the file holds as a profile, or why it cannot be one; the file is
// not touched.
platform::Result<CoreProfile> read_profile_text(const std::string& text, const app::AppHandle& app,
                                                const ProfileNotice& notice) {
    auto parsed = json_reader::parse_later_key_wins(text);
    if (!parsed) return platform::fail("profile is invalid: " + json_reader::not_json(text).value_or("it is not JSON"));
    Json value = std::move(parsed).value();
    if (value.is_object()) upgrade(value);

    auto profile = CoreProfile::from_json(value);
    if (!profile) return platform::fail("profile is invalid: " + profile.error());
    // A password that cannot be turned back (the key lost or damaged, the
    // file brought from another machine) costs the password alone.
    auto& password = profile->lanShare.password;
    if (platform::is_protected(password)) {
        auto plain = platform::unprotect_secret(protection_key_path(app), password);
        const bool say = !plain && notice && first_to_meet(password);
        password = plain ? std::move(plain).value() : std::string();
        if (say)
            notice("the LAN share's password could not be read back (" + plain.error() +
                   "), so it is empty until you set it again");
    }

    if (auto valid = validate_profile(*profile); !valid) return std::move(valid).take_error();
    return profile;
}

// Where a save writes: the profile's path, or for a profile kept elsewhere
// behind a link, the file the link leads to, so that the link stays.
platform::Result<std::filesystem::path> file_written(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_symlink(std::filesystem::symlink_status(path, ec))) return path;
    auto target = std::filesystem::canonical(path, ec);
    if (ec) {
        const std::string why = ec.message();
        return platform::fail("cannot save profile: " + path.string() + " is a link to " +
                              std::filesystem::read_symlink(path, ec).string() + ", which cannot be reached (" + why +
                              ")");
    }
    return target;
}

} // namespace

platform::Result<CoreProfile> load_profile(const app::AppHandle& app, const ProfileNotice& notice) {
    auto path = profile_path(app);
    if (!path) return std::move(path).take_error();

    // One at a time with saves: what goes aside is the file that was read.
    std::lock_guard lock(save_mutex());
    auto file = platform::read_stored_file(*path, kLargestProfile);
    if (!file) return platform::fail("cannot read profile: " + file.error());
    // No file yet: the built-in profile.
    if (file->state == platform::StoredFile::State::absent) return CoreProfile::defaults();
    auto profile = file->state == platform::StoredFile::State::refused
                       ? platform::Result<CoreProfile>(platform::fail("profile is invalid: " + file->refusal))
                       : read_profile_text(file->bytes, app, notice);
    if (profile) return profile;

    // The next save would write over a profile that cannot be loaded: it
    // goes aside first, and the sentence says where.
    auto aside = platform::set_aside_damaged(*path);
    if (!aside) return platform::fail(profile.error() + "; it cannot be set aside: " + aside.error());
    return platform::fail(profile.error() + "; it is kept as " + aside->string());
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

    if (bytes.size() > kLargestProfile)
        return platform::fail("cannot save profile: it would be " + platform::size_text(bytes.size()) +
                              ", more than a stored profile may hold (" + platform::size_text(kLargestProfile) + ")");

    std::lock_guard lock(save_mutex());
    auto target = file_written(*path);
    if (!target) return std::move(target).take_error();
    remove_stale_temporaries(*target);
    if (auto written = platform::write_file_atomically(*target, bytes); !written)
        return platform::fail("cannot save profile: " + written.error());
    return profile;
}
