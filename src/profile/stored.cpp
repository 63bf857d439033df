// The route memory and the proxy backup: their pretty JSON files, read
// strictly (a key given twice, a wrong type or a missing required key makes
// the whole text unreadable).
#include "profile/stored.hpp"

#include <algorithm>
#include <cstring>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/stored_file.hpp"
#include "profile/json_reader_internal.hpp"
#include "profile/records.hpp"

using json_reader::Field;
using json_reader::Json;
using json_reader::read_member;
using json_reader::RecordForm;
using json_reader::Status;
using json_reader::write_member;

namespace {
constexpr std::array<std::string_view, 2> kRemedyForms = {"ech", "fragment"};
constexpr std::array<std::string_view, 4> kPlatformForms = {"windows", "macos", "gnome", "kde"};
} // namespace

// Readers and writers of the kinds the records hold, found by the table
// readers through the records' own namespace.
static Status read_value(const Json& v, std::optional<Remedy>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    // The word alone, or an object holding the word as its one member with null.
    std::string text;
    if (v.is_string()) {
        text = v.get<std::string>();
    } else if (v.is_object() && v.size() == 1) {
        if (!v.begin().value().is_null()) return json_reader::invalid_type(v.begin().value(), "unit variant");
        text = v.begin().key();
    } else {
        return json_reader::invalid_type(v, "a string");
    }
    for (std::size_t i = 0; i < kRemedyForms.size(); ++i)
        if (kRemedyForms[i] == text) {
            out = static_cast<Remedy>(i);
            return {};
        }
    return json_reader::unknown_variant(text, {"ech", "fragment"});
}
static Json to_value(const std::optional<Remedy>& r) {
    return r ? Json(std::string(kRemedyForms[static_cast<std::size_t>(*r)])) : Json(nullptr);
}
static Status read_value(const Json& v, std::optional<Route>& out);
static Json to_value(const std::optional<Route>& r);
static Status read_value(const Json& v, std::vector<MacProxyService>& out);
static Json to_value(const std::vector<MacProxyService>& services);

namespace {

using json_reader::read_value;
using json_reader::to_value;

#define RECORD_FIELD(R, m, required) \
    Field<R> { #m, &read_member < &R::m, R>, &write_member < &R::m, R>, required }

const std::array<Field<Route>, 5> kRouteFields = {
    RECORD_FIELD(Route, carrier, true),   RECORD_FIELD(Route, protocol, false), RECORD_FIELD(Route, transport, false),
    RECORD_FIELD(Route, fragment, false), RECORD_FIELD(Route, ech, false),
};
const std::array<Field<Entry>, 5> kEntryFields = {
    RECORD_FIELD(Entry, route, false),  RECORD_FIELD(Entry, wonAt, false),  RECORD_FIELD(Entry, engineFailedAt, false),
    RECORD_FIELD(Entry, remedy, false), RECORD_FIELD(Entry, seenAt, false),
};
const std::array<Field<MacProxyService>, 4> kMacServiceFields = {
    RECORD_FIELD(MacProxyService, name, true),
    RECORD_FIELD(MacProxyService, enabled, true),
    RECORD_FIELD(MacProxyService, host, true),
    RECORD_FIELD(MacProxyService, port, true),
};
const std::array<Field<ProxyBackup::Windows>, 3> kWindowsFields = {
    RECORD_FIELD(ProxyBackup::Windows, enabled, true),
    RECORD_FIELD(ProxyBackup::Windows, server, true),
    RECORD_FIELD(ProxyBackup::Windows, bypass, true),
};
const std::array<Field<ProxyBackup::MacOs>, 1> kMacOsFields = {
    RECORD_FIELD(ProxyBackup::MacOs, services, true),
};
const std::array<Field<ProxyBackup::Gnome>, 3> kGnomeFields = {
    RECORD_FIELD(ProxyBackup::Gnome, mode, true),
    RECORD_FIELD(ProxyBackup::Gnome, host, true),
    RECORD_FIELD(ProxyBackup::Gnome, port, true),
};
const std::array<Field<ProxyBackup::Kde>, 2> kKdeFields = {
    RECORD_FIELD(ProxyBackup::Kde, fileExisted, true),
    RECORD_FIELD(ProxyBackup::Kde, group, true),
};

#undef RECORD_FIELD

constexpr RecordForm kRouteForm{"Route", true};
constexpr RecordForm kEntryForm{"Entry", true};
constexpr RecordForm kMacServiceForm{"MacProxyService", false, true};

platform::Result<RouteMemory> read_route_memory(const Json& v) {
    RouteMemory memory;
    const Json* networks = nullptr;
    if (v.is_object()) {
        auto found = v.find("networks");
        if (found == v.end()) return memory;
        networks = &*found;
    } else if (v.is_array()) {
        if (v.size() > 1) return json_reader::invalid_length(v.size(), "fewer elements in array");
        if (v.empty()) return memory;
        networks = &v[0];
    } else {
        return json_reader::invalid_type(v, "struct RouteMemory");
    }
    if (!networks->is_object()) return json_reader::invalid_type(*networks, "a map");
    for (const auto& [key, value] : networks->items()) {
        auto entry = json_reader::read_record(value, kEntryForm, kEntryFields);
        if (!entry) return std::move(entry).take_error();
        memory.networks[key] = std::move(*entry);
    }
    return memory;
}

} // namespace

static Status read_value(const Json& v, std::optional<Route>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    auto route = json_reader::read_record(v, kRouteForm, kRouteFields);
    if (!route) return std::move(route).take_error();
    out = std::move(*route);
    return {};
}
static Json to_value(const std::optional<Route>& r) {
    return r ? json_reader::write_record(*r, kRouteFields) : Json(nullptr);
}
static Status read_value(const Json& v, std::vector<MacProxyService>& out) {
    if (!v.is_array()) return json_reader::invalid_type(v, "a sequence");
    std::vector<MacProxyService> services;
    for (const auto& e : v) {
        auto s = json_reader::read_record(e, kMacServiceForm, kMacServiceFields);
        if (!s) return std::move(s).take_error();
        services.push_back(std::move(*s));
    }
    out = std::move(services);
    return {};
}
static Json to_value(const std::vector<MacProxyService>& services) {
    Json a = Json::array();
    for (const auto& s : services) a.push_back(json_reader::write_record(s, kMacServiceFields));
    return a;
}

// ---------------------------------------------------------------- route memory

namespace {

// The memory the text holds, or why it holds none, in one clause.
platform::Result<RouteMemory> read_memory_text(std::string_view text) {
    // A network named twice keeps its later entry; any other key given twice
    // makes the text unreadable.
    auto json = json_reader::parse_strict(text, "networks");
    if (!json) {
        if (auto where = json_reader::not_json(text)) return platform::fail(std::move(*where));
        return platform::fail("it is not a route memory: " + json.error());
    }
    auto memory = read_route_memory(*json);
    if (!memory) return platform::fail("it is not a route memory: " + memory.error());
    return memory;
}

} // namespace

RouteMemory RouteMemory::parse(std::string_view text) {
    auto memory = read_memory_text(text);
    return memory ? std::move(*memory) : RouteMemory{};
}

LoadedRouteMemory RouteMemory::load(const std::filesystem::path& path,
                                    const std::function<void(const std::string&)>& say) {
    // 32 networks take a few kilobytes; a file far past that is not one of ours.
    auto file = platform::read_stored_file(path, 1024 * 1024);
    std::string why;
    if (!file) {
        why = file.error();
    } else if (file->state == platform::StoredFile::State::absent) {
        return {};
    } else if (file->state == platform::StoredFile::State::refused) {
        why = file->refusal;
    } else {
        auto memory = read_memory_text(file->bytes);
        if (memory) return {std::move(*memory)};
        why = memory.error();
    }
    // What cannot be read is the user's all the same: it goes aside before
    // anything is written here, and stays if it cannot.
    const std::string sentence = "the route memory " + path.string() + " cannot be used (" + why + ")";
    auto aside = platform::set_aside_damaged(path);
    if (!aside) {
        if (say)
            say(sentence + " and cannot be set aside (" + aside.error() +
                "), so it is left as it is and nothing is remembered there");
        return {{}, false};
    }
    if (say) say(sentence + ", so it starts empty; it is kept as " + aside->string());
    return {};
}

std::string RouteMemory::to_text() const {
    Json networks_json = Json::object();
    for (const auto& [key, entry] : networks) networks_json[key] = json_reader::write_record(entry, kEntryFields);
    Json o = Json::object();
    o["networks"] = std::move(networks_json);
    return pretty_json(o);
}

platform::Result<void> RouteMemory::save(const std::filesystem::path& path) const {
    std::error_code ec;
    if (path.has_parent_path()) {
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return platform::fail(ec.message());
    }
    if (auto written = platform::write_file_atomically(path, to_text()); !written) return written;
    // A temporary file an older version left behind after a failed rename.
    std::filesystem::path stale = path;
    stale.replace_extension(path.extension().string() + ".tmp");
    std::filesystem::remove(stale, ec);
    return {};
}

void RouteMemory::prune(std::uint64_t now) {
    std::erase_if(networks, [now](const auto& item) {
        std::uint64_t seen = item.second.seenAt;
        return (seen > now ? 0 : now - seen) >= kMaxAgeSecs;
    });
    while (networks.size() > kMaxNetworks) {
        // The map walks keys in byte order, so the first smallest seenAt is
        // also the one whose key sorts first.
        auto oldest = std::min_element(networks.begin(), networks.end(),
                                       [](const auto& a, const auto& b) { return a.second.seenAt < b.second.seenAt; });
        networks.erase(oldest);
    }
}

void RouteMemory::record_win(const std::string& network, const Route& route, std::uint64_t now) {
    Entry& entry = networks[network];
    if (route.carrier == "velcor") {
        entry.engineFailedAt.reset();
        entry.remedy.reset();
    }
    entry.route = route;
    entry.wonAt = now;
    entry.seenAt = now;
    prune(now);
}

void RouteMemory::record_engine_failure(const std::string& network, bool mark_failed, std::optional<Remedy> remedy,
                                        std::uint64_t now) {
    Entry& entry = networks[network];
    if (mark_failed) entry.engineFailedAt = now;
    if (remedy) entry.remedy = remedy;
    entry.seenAt = now;
    prune(now);
}

RouteMemory::Recall RouteMemory::recall(const std::string& network, std::uint64_t now) const {
    auto found = networks.find(network);
    if (found == networks.end()) return {};
    const Entry& entry = found->second;
    auto age = [now](std::uint64_t then) { return then > now ? 0 : now - then; };
    Recall answer{std::nullopt, entry.remedy};
    const bool fresh_win = age(entry.wonAt) < kMaxAgeSecs;
    const bool failed_lately = entry.engineFailedAt && age(*entry.engineFailedAt) < kEngineFailureWindowSecs;
    if (entry.route && entry.route->carrier == "velcor" && fresh_win && !failed_lately) answer.route = entry.route;
    return answer;
}

// ---------------------------------------------------------------- proxy backup

platform::Result<ProxyBackup> ProxyBackup::parse(std::string_view text) {
    auto json = json_reader::parse_strict(text);
    if (!json) return std::move(json).take_error();
    const Json& v = *json;
    if (!v.is_object()) return json_reader::invalid_type(v, "internally tagged enum ProxyBackup");
    auto tag = v.find("platform");
    if (tag == v.end()) return json_reader::missing_field("platform");
    if (!tag->is_string()) return json_reader::invalid_type(*tag, "variant identifier");
    const auto& word = tag->get_ref<const std::string&>();
    auto read = [&](const auto& fields, std::string_view name) -> platform::Result<ProxyBackup> {
        auto variant = json_reader::read_record(v, RecordForm{name, false, true}, fields);
        if (!variant) return std::move(variant).take_error();
        ProxyBackup backup{std::move(*variant), {}};
        for (const auto& item : v.items()) {
            const std::string& key = item.key();
            const bool known = key == "platform" ||
                               std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.key == key; });
            if (!known) backup.extra[key] = item.value();
        }
        return backup;
    };
    if (word == kPlatformForms[0]) return read(kWindowsFields, "Windows");
    if (word == kPlatformForms[1]) return read(kMacOsFields, "MacOs");
    if (word == kPlatformForms[2]) return read(kGnomeFields, "Gnome");
    if (word == kPlatformForms[3]) return read(kKdeFields, "Kde");
    return json_reader::unknown_variant(word, {"windows", "macos", "gnome", "kde"});
}

std::string ProxyBackup::to_text() const {
    Json o = Json::object();
    o["platform"] = std::string(kPlatformForms[settings.index()]);
    Json body = std::visit(
        [](const auto& s) -> Json {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, Windows>) return json_reader::write_record(s, kWindowsFields);
            else if constexpr (std::is_same_v<S, MacOs>) return json_reader::write_record(s, kMacOsFields);
            else if constexpr (std::is_same_v<S, Gnome>) return json_reader::write_record(s, kGnomeFields);
            else return json_reader::write_record(s, kKdeFields);
        },
        settings);
    for (auto& [key, value] : body.items()) o[key] = value;
    if (extra.is_object())
        for (const auto& [key, value] : extra.items())
            if (!o.contains(key)) o[key] = value;
    return pretty_json(o);
}
