#pragma once
// The shell's built-in commands that the page uses, kept apart from the
// WebKit code: the table of page event listeners ("plugin:event|listen" and
// "plugin:event|unlisten") and the checks of "plugin:opener|open_url". Every
// other granted built-in answers that it is not available in this build.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "app_context/command_grant.hpp"
#include "commands/dispatcher.hpp"
#include "shell/page_bridge.hpp"

namespace shell {

class EventListeners {
public:
    // "plugin:event|listen" {event, target, handler}: answers the new
    // listener's id.
    commands::Answer listen(const commands::Call& call);
    // "plugin:event|unlisten" {event, eventId}: answers null.
    commands::Answer unlisten(const commands::Call& call);

    const std::vector<EventListener>& of(const std::string& event) const;
    // A new document starts with no listeners.
    void clear() { by_event_.clear(); }

private:
    std::map<std::string, std::vector<EventListener>> by_event_;
    std::uint64_t next_id_ = 1;
};

// The URL "plugin:opener|open_url" {url, with} may open, or the refusal.
platform::Result<std::string> url_to_open(const app_context::CommandGrant& grant, const commands::Call& call);

// The answer of a granted built-in that this build does not back.
std::string not_available(const std::string& name);

} // namespace shell
