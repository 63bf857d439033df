#pragma once
// What the shell says to the page, as script text: the channel injected at
// document start, and the call that hands one event to it. Kept apart from
// the WebKit code so it can be read (and checked) on its own.
#include <string>

#include "app_handle/app_handle.hpp"
#include "platform/result.hpp"

namespace shell {

// The name of the script-message handler the channel posts to.
inline constexpr const char* kMessageHandler = "corbellane";

// Defines window.corbellane.invoke(cmd, args) and .listen(event, handler).
const std::string& channel_script();

// A script that delivers one event to the page's listeners.
std::string event_delivery_script(const std::string& event, const app::Json& payload);

// The text an invoke call is answered with: {"ok": value} or {"error": text}.
std::string answer_envelope(const platform::Result<app::Json>& answer);

}  // namespace shell
