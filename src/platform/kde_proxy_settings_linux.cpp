#include "platform/kde_proxy_settings.hpp"

#include <gio/gio.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "platform/atomic_file.hpp"
#include "platform/stored_file.hpp"
#include "platform/text.hpp"

namespace platform {
namespace {

constexpr std::string_view kGroupHeader = "[Proxy Settings]";

// The file's lines, each with its line end ("" for none at the end of the file).
std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const auto size = end == std::string_view::npos ? text.size() : end + 1;
        lines.emplace_back(text.substr(0, size));
        text.remove_prefix(size);
    }
    return lines;
}

bool is_header(std::string_view line) { return trim_ascii(line).substr(0, 1) == "["; }

// "[Proxy Settings]", or with options of the group such as "[$i]" after it.
bool is_group_header(std::string_view line) {
    auto rest = trim_ascii(line);
    if (rest.substr(0, kGroupHeader.size()) != kGroupHeader) return false;
    rest.remove_prefix(kGroupHeader.size());
    while (!rest.empty()) {
        if (rest.substr(0, 2) != "[$") return false;
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return false;
        rest.remove_prefix(close + 1);
    }
    return true;
}

// The key of an entry line without its options ("ProxyType[$e]" is
// ProxyType); "" for comments, blank lines and lines without "=".
std::string key_of(std::string_view line) {
    const auto t = trim_ascii(line);
    if (t.empty() || t.front() == '#') return {};
    const auto eq = t.find('=');
    if (eq == std::string_view::npos) return {};
    auto key = trim_ascii(t.substr(0, eq));
    while (!key.empty() && key.back() == ']') {
        const auto open = key.rfind('[');
        if (open == std::string_view::npos) break;
        key = trim_ascii(key.substr(0, open));
    }
    return std::string(key);
}

// Where the group stands among the lines: [begin, end), the header first.
struct Span {
    std::size_t begin = 0, end = 0;
};

struct Parsed {
    std::vector<std::string> lines;
    std::vector<Span> groups; // every place the group stands
    std::size_t first_header; // where a new group goes: before the first group of any name
};

Parsed parse(std::string_view text) {
    Parsed p{lines_of(text), {}, 0};
    p.first_header = p.lines.size();
    for (std::size_t i = 0; i < p.lines.size(); ++i) {
        if (!is_header(p.lines[i])) continue;
        p.first_header = std::min(p.first_header, i);
        if (!is_group_header(p.lines[i])) continue;
        std::size_t end = i + 1;
        while (end < p.lines.size() && !is_header(p.lines[end])) ++end;
        p.groups.push_back(Span{i, end});
    }
    return p;
}

std::string joined(const std::vector<std::string>& lines, std::size_t begin, std::size_t end) {
    std::string out;
    for (std::size_t i = begin; i < end; ++i) out += lines[i];
    return out;
}

// The lines with [begin, end) replaced by `text`; before `begin`, a line
// without its line end gets one.
std::string spliced(const Parsed& p, std::size_t begin, std::size_t end, std::string text) {
    std::string before = joined(p.lines, 0, begin);
    if (!text.empty() && !before.empty() && before.back() != '\n') before += '\n';
    return before + text + joined(p.lines, end, p.lines.size());
}

// Where a group that is not there goes, and the text it is put in with: a
// new group stands before the first group of the file (after the entries
// that belong to no group), followed by a blank line when another follows.
std::string with_new_group(const Parsed& p, std::string group) {
    if (p.first_header < p.lines.size()) {
        if (!group.empty() && group.back() != '\n') group += '\n';
        group += '\n';
    }
    return spliced(p, p.first_header, p.first_header, std::move(group));
}

// KDE's own kioslaverc is a few kilobytes; this is far past any.
constexpr std::size_t kLargestKioslaverc = 4 * 1024 * 1024;

Result<std::string> read_text(const std::filesystem::path& file, bool& existed) {
    auto stored = read_stored_file(file, kLargestKioslaverc);
    if (!stored) return fail("cannot read " + file.string() + ": " + stored.error());
    existed = stored->state != StoredFile::State::absent;
    if (stored->state == StoredFile::State::refused)
        return fail("cannot read " + file.string() + ": " + stored->refusal);
    return std::move(stored->bytes);
}

// The system's own kioslaverc can make the group immutable: "[$i]" on the
// group's header, or alone before its first group for the whole file. KDE
// then ignores what the user's file says.
bool locked_by(const std::filesystem::path& system_file) {
    bool existed = false;
    auto text = read_text(system_file, existed);
    if (!text || !existed) return false;
    bool before_groups = true;
    for (const auto& line : lines_of(*text)) {
        const auto t = trim_ascii(line);
        if (before_groups && t == "[$i]") return true;
        if (!is_header(t)) continue;
        before_groups = false;
        if (is_group_header(t) && t.find("[$i]") != std::string_view::npos) return true;
    }
    return false;
}

// KIO's signal that makes running KDE programs read their settings again,
// on the session bus when there is one. Without one nobody is listening, and
// the file alone is what the next program reads.
void tell_running_programs() {
    std::string address;
    if (const char* named = std::getenv("DBUS_SESSION_BUS_ADDRESS"); named && *named) {
        address = named;
    } else if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && *runtime) {
        const auto socket = std::filesystem::path(runtime) / "bus";
        std::error_code ec;
        if (!std::filesystem::exists(socket, ec)) return;
        address = "unix:path=" + socket.string();
    } else {
        return;
    }
    // What the connection makes answers to a context of its own that goes with it.
    GMainContext* context = g_main_context_new();
    g_main_context_push_thread_default(context);
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus) {
        g_dbus_connection_emit_signal(bus, nullptr, "/KIO/Scheduler", "org.kde.KIO.Scheduler",
                                      "reparseSlaveConfiguration", g_variant_new("(s)", ""), nullptr);
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_dbus_connection_close_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    while (g_main_context_iteration(context, FALSE)) {}
    g_main_context_pop_thread_default(context);
    g_main_context_unref(context);
}

class KioslaveFile final : public KdeProxySettings {
public:
    KioslaveFile(std::filesystem::path file, std::vector<std::filesystem::path> system_dirs)
        : file_(std::move(file)), system_dirs_(std::move(system_dirs)) {}

    Result<KdeProxyGroup> read() override {
        KdeProxyGroup group;
        auto text = read_text(target(), group.file_existed);
        if (!text) return std::move(text).take_error();
        const Parsed p = parse(*text);
        if (auto once = stands_once(p); !once) return std::move(once).take_error();
        if (!p.groups.empty()) group.text = joined(p.lines, p.groups[0].begin, p.groups[0].end);
        return group;
    }

    Result<void> write(const KdeProxyChange& change) override {
        for (const auto& [key, value] : change)
            if (value && (value->find_first_of("\r\n") != std::string::npos || trim_ascii(*value) != *value))
                return fail("KDE's proxy setting " + key + " cannot hold the value " + *value);
        for (const auto& dir : system_dirs_)
            if (locked_by(dir / "kioslaverc"))
                return fail("KDE's proxy settings are locked by " + (dir / "kioslaverc").string());
        bool existed = false;
        auto text = read_text(target(), existed);
        if (!text) return std::move(text).take_error();
        const Parsed p = parse(*text);
        if (auto once = stands_once(p); !once) return once;

        std::vector<std::string> group;
        if (p.groups.empty()) {
            group.emplace_back(std::string(kGroupHeader) + "\n");
        } else {
            group.assign(p.lines.begin() + static_cast<std::ptrdiff_t>(p.groups[0].begin),
                         p.lines.begin() + static_cast<std::ptrdiff_t>(p.groups[0].end));
        }
        // Each named key: its first line takes the new value, its other lines go.
        std::vector<bool> placed(change.size(), false);
        std::vector<std::string> kept{group[0]};
        for (std::size_t i = 1; i < group.size(); ++i) {
            const auto key = key_of(group[i]);
            const auto named =
                std::find_if(change.begin(), change.end(), [&](const auto& c) { return c.first == key; });
            if (key.empty() || named == change.end()) {
                kept.push_back(group[i]);
                continue;
            }
            const auto n = static_cast<std::size_t>(named - change.begin());
            if (named->second && !placed[n]) kept.push_back(key + "=" + *named->second + "\n");
            placed[n] = true;
        }
        // The rest after the group's last entry, before the blank lines that part it from the next.
        std::size_t at = kept.size();
        while (at > 1 && trim_ascii(kept[at - 1]).empty()) --at;
        if (at == kept.size() && !kept.back().empty() && kept.back().back() != '\n') kept.back() += '\n';
        std::vector<std::string> added;
        for (std::size_t n = 0; n < change.size(); ++n)
            if (!placed[n] && change[n].second) added.push_back(change[n].first + "=" + *change[n].second + "\n");
        kept.insert(kept.begin() + static_cast<std::ptrdiff_t>(at), added.begin(), added.end());

        const std::string new_group = joined(kept, 0, kept.size());
        const std::string out =
            p.groups.empty() ? with_new_group(p, new_group) : spliced(p, p.groups[0].begin, p.groups[0].end, new_group);
        return land(out);
    }

    Result<void> put_back(const KdeProxyGroup& saved) override {
        if (!is_kde_proxy_group(saved.text)) return fail("the saved text is not the [Proxy Settings] group alone");
        bool existed = false;
        auto text = read_text(target(), existed);
        if (!text) return std::move(text).take_error();
        const Parsed p = parse(*text);
        // Every place the group stands now gives way; the saved one takes the first.
        std::string out;
        if (p.groups.empty()) {
            out = saved.text.empty() ? *text : with_new_group(p, saved.text);
        } else {
            std::size_t next = 0;
            for (std::size_t g = 0; g < p.groups.size(); ++g) {
                out += joined(p.lines, next, p.groups[g].begin);
                if (g == 0 && !saved.text.empty()) {
                    if (!out.empty() && out.back() != '\n') out += '\n';
                    out += saved.text;
                }
                next = p.groups[g].end;
            }
            const std::string rest = joined(p.lines, next, p.lines.size());
            if (!rest.empty() && !out.empty() && out.back() != '\n') out += '\n';
            out += rest;
        }
        if (!saved.file_existed && out.empty()) {
            std::error_code ec;
            if (existed && !std::filesystem::remove(target(), ec) && ec)
                return fail("cannot remove " + target().string() + ": " + ec.message());
            if (existed) tell_running_programs();
            return {};
        }
        if (existed && out == *text) return {};
        return land(out);
    }

private:
    // KDE reads a group that stands twice as one, the later lines winning:
    // a change to the first would be ignored, and a backup of the first
    // alone would lose the second on restore. Such a file is the user's to mend.
    Result<void> stands_once(const Parsed& p) const {
        if (p.groups.size() > 1) return fail(target().string() + " holds its [Proxy Settings] group more than once");
        return {};
    }

    // The file itself where kioslaverc is a link to it, so the link stays.
    std::filesystem::path target() const {
        std::error_code ec;
        if (std::filesystem::is_symlink(file_, ec)) {
            auto resolved = std::filesystem::canonical(file_, ec);
            if (!ec) return resolved;
        }
        return file_;
    }

    Result<void> land(const std::string& text) {
        const auto path = target();
        std::error_code ec;
        std::filesystem::create_directories(path.parent_path(), ec);
        if (ec) return fail("cannot create " + path.parent_path().string() + ": " + ec.message());
        // A file that was there keeps its permissions; a new one is the user's alone.
        auto perms = std::filesystem::perms::owner_read | std::filesystem::perms::owner_write;
        const auto st = std::filesystem::status(path, ec);
        if (!ec && std::filesystem::exists(st)) perms = st.permissions() & std::filesystem::perms::mask;
        if (auto w = write_file_atomically(path, text, perms); !w)
            return fail("cannot write " + path.string() + ": " + w.error());
        tell_running_programs();
        return {};
    }

    std::filesystem::path file_;
    std::vector<std::filesystem::path> system_dirs_;
};

std::vector<std::filesystem::path> system_config_dirs() {
    std::vector<std::filesystem::path> dirs;
    const char* named = std::getenv("XDG_CONFIG_DIRS");
    std::string_view list = named && *named ? named : "/etc/xdg";
    while (!list.empty()) {
        const auto end = list.find(':');
        const auto dir = list.substr(0, end);
        if (!dir.empty()) dirs.emplace_back(dir);
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    }
    return dirs;
}

} // namespace

std::map<std::string, std::string> kde_group_entries(std::string_view group_text) {
    std::map<std::string, std::string> entries;
    for (const auto& line : lines_of(group_text)) {
        if (is_header(line)) continue;
        auto key = key_of(line);
        if (key.empty()) continue;
        const auto t = trim_ascii(line);
        entries[std::move(key)] = std::string(trim_ascii(t.substr(t.find('=') + 1)));
    }
    return entries;
}

bool is_kde_proxy_group(std::string_view text) {
    if (text.empty()) return true;
    if (text.find('\0') != std::string_view::npos) return false;
    const auto lines = lines_of(text);
    if (!is_group_header(lines[0])) return false;
    return std::none_of(lines.begin() + 1, lines.end(), [](const std::string& l) { return is_header(l); });
}

bool is_kde_session() {
    const char* desktop = std::getenv("XDG_CURRENT_DESKTOP");
    std::string_view list = desktop ? desktop : "";
    while (!list.empty()) {
        const auto end = list.find(':');
        const auto name = list.substr(0, end);
        if (ascii_iequals(name, "kde")) return true;
        list = end == std::string_view::npos ? std::string_view() : list.substr(end + 1);
    }
    return false;
}

std::shared_ptr<KdeProxySettings> kde_proxy_settings() {
    if (!is_kde_session()) return nullptr;
    return std::make_shared<KioslaveFile>(std::filesystem::path(g_get_user_config_dir()) / "kioslaverc",
                                          system_config_dirs());
}

std::shared_ptr<KdeProxySettings> kde_proxy_settings_outside_session() {
    if (is_kde_session()) return nullptr;
    return std::make_shared<KioslaveFile>(std::filesystem::path(g_get_user_config_dir()) / "kioslaverc",
                                          system_config_dirs());
}

std::shared_ptr<KdeProxySettings> kde_proxy_settings_in(std::filesystem::path file,
                                                        std::vector<std::filesystem::path> system_dirs) {
    return std::make_shared<KioslaveFile>(std::move(file), std::move(system_dirs));
}

} // namespace platform
