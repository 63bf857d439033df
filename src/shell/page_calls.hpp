#pragma once
// The page's invoke calls as the shell takes them, with no WebKit: the
// message's JSON text read as a call, judged by the command grant and handed
// to the program's commands or to the shell's built-ins.
#include <functional>
#include <string>
#include <string_view>

#include "app_context/command_grant.hpp"
#include "commands/dispatcher.hpp"

namespace shell {

// The answer to a message that is not an invoke call.
inline constexpr const char* kMessageNotUnderstood = "the page sent a message the program does not understand";

// One invoke call: the command's name and its named arguments (an object).
struct PageCall {
    std::string cmd;
    app::Json args;
};

// The message's JSON text, {"kind": "invoke", "cmd": NAME, "args": {...}}:
// arguments that are missing or not an object are read as none.
platform::Result<PageCall> read_page_call(std::string_view json_text);

// Where a judged call goes.
struct PageCallRoutes {
    // The program's own commands: answers through the reply, once.
    std::function<void(PageCall call, commands::Reply reply)> program;
    // A built-in the grant allows the caller, answered on the spot.
    std::function<commands::Answer(const app_context::Judgement& judged, PageCall call)> built_in;
};

// Reads one message, judges it for `caller` and hands it on; `reply` is
// called exactly once, with the command's answer or the refusal.
void take_page_message(std::string_view json_text, const app_context::CommandGrant& grant,
                       const app_context::Caller& caller, const PageCallRoutes& routes, commands::Reply reply);

} // namespace shell
