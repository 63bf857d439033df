#pragma once
// Which of the window shell's built-in commands ("plugin:event|listen") the
// page may call, from which window and which page, and with which URL scopes.
// Fixed when the program is built; the shell judges every call by it.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace app_context {

struct GrantEntry {
    std::vector<std::string> windows; // window labels the call may come from
    bool local_pages_only = true;     // pages served from the program's own files
};

struct CommandGrant {
    // On only when a catalogue covers the program's own commands; none does.
    bool application_permissions = false;
    // Full built-in command name -> its grant entries.
    std::map<std::string, std::vector<GrantEntry>> allowed;
    std::map<std::string, std::vector<GrantEntry>> denied;
    // Facility -> the URL patterns its commands may use ("*" matches any run).
    std::map<std::string, std::vector<std::string>> url_scopes;
};

// The grant for the program's one window: the default sets of the shell's
// facilities, and for the opener mailto:, tel: and https on
// `release_page_origin` ("https://host") only.
CommandGrant resolved_grant(const std::string& window_label, const std::string& release_page_origin);

// Who sent a call.
struct Caller {
    std::string window_label;
    bool local_page = false; // the program's own page on its own scheme
};

struct Judgement {
    enum Kind { program, built_in, refused } kind = refused;
    std::string facility, command; // for built_in: "event", "listen"
    std::string refusal;           // for refused: the text the call fails with
};

// Names are compared exactly, case included. The program's own commands (no
// "plugin:" prefix) go to the program for its own page and are refused for
// any other; a built-in runs only when granted for the caller.
Judgement judge_call(const CommandGrant& grant, std::string_view name, const Caller& caller);

// "*" in `pattern` matches any run of characters; everything else exactly.
bool url_pattern_matches(std::string_view pattern, std::string_view url);

// The opener's check: empty when `url` may be opened, else the refusal.
std::string open_url_refusal(const CommandGrant& grant, std::string_view url);

} // namespace app_context
