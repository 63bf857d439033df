#pragma once
// What the shell says to the page, as script text: the channel injected at
// document start, and the call that hands one event to it. Kept apart from
// the WebKit code so it can be read (and checked) on its own.
#include <cstdint>
#include <string>
#include <vector>

#include "app_handle/app_handle.hpp"
#include "platform/result.hpp"

namespace shell {

// The name of the script-message handler the channel posts to.
inline constexpr const char* kMessageHandler = "corbellane";

// Defines window.corbellane: invoke(cmd, args), listen(event, handler), and
// registerCallback(fn) / unregisterCallback(id) for "plugin:event|listen".
const std::string& channel_script();

// Defines window.corbellaneRelease {feed, pages}: where the page's update
// check asks for the newest release, and the prefix of a release's page.
std::string release_service_script(const std::string& feed, const std::string& pages);

// One page listener of an event: the id the program gave it and the page
// callback it runs.
struct EventListener {
    std::uint64_t event_id = 0;
    std::uint64_t callback_id = 0;
};

// A script that delivers one event to the given page listeners.
std::string event_delivery_script(const std::string& event, const std::vector<EventListener>& listeners,
                                  const app::Json& payload);

// The text an invoke call is answered with: {"ok": value} or {"error": text}.
std::string answer_envelope(const platform::Result<app::Json>& answer);

} // namespace shell
