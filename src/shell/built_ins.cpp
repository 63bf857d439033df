/*
 * Keeps the page's event handlers by event name and decides whether a link may be opened. listen
 * and unlisten read both arguments before they change anything, so a bad call leaves the lists as
 * they were. url_to_open opens nothing itself: it answers the checked url or the reason for
 * refusing it.
 */
#include "shell/built_ins.hpp"

#include <algorithm>

#include "commands/args.hpp"

namespace shell {

commands::Answer EventListeners::listen(const commands::Call& call) {
    auto event = commands::read_string_arg(call, "event");
    if (!event) return std::move(event).take_error();
    auto handler = commands::read_u32_arg(call, "handler");
    if (!handler) return std::move(handler).take_error();
    // Each call gets its own id, so one handler registered twice makes two entries that are ended
    // one by one.
    EventListener listener{next_id_++, *handler};
    by_event_[*event].push_back(listener);
    return app::Json(listener.event_id);
}

commands::Answer EventListeners::unlisten(const commands::Call& call) {
    auto event = commands::read_string_arg(call, "event");
    if (!event) return std::move(event).take_error();
    auto id = commands::read_u32_arg(call, "eventId");
    if (!id) return std::move(id).take_error();
    // An unknown event or id changes nothing and gets the same answer as a removal.
    if (auto it = by_event_.find(*event); it != by_event_.end()) {
        auto& list = it->second;
        list.erase(std::remove_if(list.begin(), list.end(), [&](const EventListener& l) { return l.event_id == *id; }),
                   list.end());
        if (list.empty()) by_event_.erase(it);
    }
    return app::Json();
}

// The reference points into the map, so don't hold it across a listen or unlisten for that event.
const std::vector<EventListener>& EventListeners::of(const std::string& event) const {
    static const std::vector<EventListener> none;
    auto it = by_event_.find(event);
    return it == by_event_.end() ? none : it->second;
}

platform::Result<std::string> url_to_open(const app_context::CommandGrant& grant, const commands::Call& call) {
    auto url = commands::read_string_arg(call, "url");
    if (!url) return url;
    // The link goes to the user's default handler for its kind; the page
    // does not get to choose the program.
    if (auto with = call.args.find("with"); with != call.args.end() && !with->is_null())
        return platform::fail("choosing the program that opens a link is not available in this build");
    std::string refusal = app_context::open_url_refusal(grant, *url);
    if (!refusal.empty()) return platform::fail(std::move(refusal));
    return url;
}

std::string not_available(const std::string& name) { return name + " is not available in this build"; }

} // namespace shell
