/*
 * Decides which of the page's calls may go ahead. resolved_grant expands a table of facilities
 * into full command names, each tied to one window and to local pages. judge_call looks a built-in
 * call up by its exact name, asking the denials before the permissions, and refuses whatever it
 * does not find. The opener's addresses are a separate question, which open_url_refusal answers
 * from the glob patterns in the same grant.
 */
#include "app_context/command_grant.hpp"

namespace app_context {

namespace {

// Used both to build the grant's keys and to recognise built-in calls, so the two sides cannot
// drift apart.
constexpr std::string_view kPrefix = "plugin:";

struct FacilityCommands {
    const char* facility;
    std::vector<const char*> commands;
};

// What the default sets of the shell's facilities allow; the dialog facility
// is not granted at all, and the single-instance one offers no command.
const std::vector<FacilityCommands>& default_commands() {
    // Built on the first call and shared from then on. A name added here is granted to the main
    // window as it stands: "listen" under "event" becomes the key "plugin:event|listen".
    static const std::vector<FacilityCommands> table = {
        {"app",
         {"bundle_type", "identifier", "name", "register_listener", "remove_listener", "supports_multiple_windows",
          "version", "shell_version"}},
        {"event", {"emit", "emit_to", "listen", "unlisten"}},
        {"image", {"from_bytes", "from_path", "new", "rgba", "size"}},
        {"menu",
         {"append",
          "create_default",
          "get",
          "insert",
          "is_checked",
          "is_enabled",
          "items",
          "new",
          "popup",
          "prepend",
          "remove",
          "remove_at",
          "set_accelerator",
          "set_as_app_menu",
          "set_as_help_menu_for_nsapp",
          "set_as_window_menu",
          "set_as_windows_menu_for_nsapp",
          "set_checked",
          "set_enabled",
          "set_icon",
          "set_text",
          "text"}},
        {"opener", {"open_url", "reveal_item_in_dir"}},
        {"path",
         {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve", "resolve_directory"}},
        {"resources", {"close"}},
        {"tray",
         {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template", "set_icon_with_as_template",
          "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path", "set_title", "set_tooltip", "set_visible"}},
        {"webview", {"get_all_webviews", "internal_toggle_devtools", "webview_position", "webview_size"}},
        {"window", {"activity_name",      "available_monitors", "current_monitor", "cursor_position",
                    "get_all_windows",    "inner_position",     "inner_size",      "internal_toggle_maximize",
                    "is_always_on_top",   "is_closable",        "is_decorated",    "is_enabled",
                    "is_focused",         "is_fullscreen",      "is_maximizable",  "is_maximized",
                    "is_minimizable",     "is_minimized",       "is_resizable",    "is_visible",
                    "monitor_from_point", "outer_position",     "outer_size",      "primary_monitor",
                    "scale_factor",       "scene_identifier",   "theme",           "title"}},
    };
    return table;
}

// One entry has to fit both the page and the window; halves of two entries do not add up to a
// match. Window labels are treated as patterns, so a "*" in one covers many windows, and an empty
// list matches nobody.
bool entry_matches(const std::vector<GrantEntry>& entries, const Caller& caller) {
    for (const auto& entry : entries) {
        if (entry.local_pages_only && !caller.local_page) continue;
        for (const auto& window : entry.windows)
            if (url_pattern_matches(window, caller.window_label)) return true;
    }
    return false;
}

// The one wording for every refusal in judge_call: a denied command, an unknown one and one from
// the wrong window read alike.
std::string not_allowed(std::string_view name) { return "Command " + std::string(name) + " not allowed by ACL"; }

} // namespace

CommandGrant resolved_grant(const std::string& window_label, const std::string& release_page_origin) {
    CommandGrant grant;
    const GrantEntry entry{{window_label}, true};
    for (const auto& facility : default_commands())
        for (const char* command : facility.commands)
            grant.allowed[std::string(kPrefix) + facility.facility + "|" + command] = {entry};
    // Links the page may hand to the user's default handler: mail and phone
    // links, and the release page, which is the only one the page opens.
    grant.url_scopes["opener"] = {"mailto:*", "tel:*", release_page_origin + "/*"};
    return grant;
}

bool url_pattern_matches(std::string_view pattern, std::string_view text) {
    // Iterative glob with one backtrack point: linear in practice.
    std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
    // With "a*bc" against "abxbc", the star first takes nothing and "b" matches, then "c" meets
    // "x". The star is widened until "bc" lines up with the end of the text.
    while (t < text.size()) {
        // Tested before the literal comparison, so that a "*" in the pattern stays a wildcard even
        // where the text has a "*" too.
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = t;
        } else if (p < pattern.size() && pattern[p] == text[t]) {
            ++p;
            ++t;
        } else if (star != std::string_view::npos) {
            // Lets the latest star swallow one more character and tries the rest of the pattern
            // again. Earlier stars need no second try, as a later one can absorb whatever they
            // could have.
            p = star + 1;
            t = ++resume;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The text is used up, so only stars, which may match nothing, can be left over: "tel:*"
    // accepts a bare "tel:".
    return p == pattern.size();
}

// The result starts out as refused, so the refusing branches set only the text and a branch that
// allows the call has to change the kind.
Judgement judge_call(const CommandGrant& grant, std::string_view name, const Caller& caller) {
    Judgement j;
    if (name.substr(0, kPrefix.size()) != kPrefix) {
        // The program's own commands: no catalogue covers them, so the grant
        // is not asked for the program's own page, and allows none of them
        // for any other.
        if (!grant.application_permissions && caller.local_page) {
            j.kind = Judgement::program;
            return j;
        }
        j.refusal = not_allowed(name);
        return j;
    }
    const std::string key(name);
    // A denial that fits the caller wins even when the command is also allowed.
    if (auto it = grant.denied.find(key); it != grant.denied.end() && entry_matches(it->second, caller)) {
        j.refusal = not_allowed(name);
        return j;
    }
    auto it = grant.allowed.find(key);
    if (it == grant.allowed.end() || !entry_matches(it->second, caller)) {
        j.refusal = not_allowed(name);
        return j;
    }
    std::string_view rest = name.substr(kPrefix.size());
    // The keys made by resolved_grant hold a bar, so a name found among them splits cleanly:
    // "plugin:event|listen" gives "event" and "listen".
    auto bar = rest.find('|');
    j.kind = Judgement::built_in;
    j.facility = std::string(rest.substr(0, bar));
    j.command = std::string(rest.substr(bar + 1));
    return j;
}

std::string open_url_refusal(const CommandGrant& grant, std::string_view url) {
    if (auto it = grant.url_scopes.find("opener"); it != grant.url_scopes.end())
        for (const auto& pattern : it->second)
            if (url_pattern_matches(pattern, url)) return {};
    return "Not allowed to open url " + std::string(url);
}

} // namespace app_context
