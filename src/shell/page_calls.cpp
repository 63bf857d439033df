/*
 * Turns a page message into a call and sends it where the grant's judgement says. read_page_call
 * checks the shape; take_page_message then answers a refusal itself, or passes the call to one of
 * two routes.
 */
#include "shell/page_calls.hpp"

#include <utility>

namespace shell {

platform::Result<PageCall> read_page_call(std::string_view json_text) {
    // With exceptions off, bad or empty text gives a discarded value, which is not an object and
    // so fails the next check.
    app::Json message = app::Json::parse(json_text.begin(), json_text.end(), nullptr, false);
    if (!message.is_object()) return platform::fail(kMessageNotUnderstood);
    const auto kind = message.find("kind");
    const auto cmd = message.find("cmd");
    if (kind == message.end() || *kind != "invoke" || cmd == message.end() || !cmd->is_string())
        return platform::fail(kMessageNotUnderstood);
    PageCall call{cmd->get<std::string>(), app::Json::object()};
    if (auto args = message.find("args"); args != message.end() && args->is_object()) call.args = std::move(*args);
    return call;
}

void take_page_message(std::string_view json_text, const app_context::CommandGrant& grant,
                       const app_context::Caller& caller, const PageCallRoutes& routes, commands::Reply reply) {
    auto call = read_page_call(json_text);
    if (!call) {
        reply(std::move(call).take_error());
        return;
    }
    auto judged = app_context::judge_call(grant, call->cmd, caller);
    switch (judged.kind) {
        case app_context::Judgement::refused:
            reply(platform::fail(judged.refusal));
            return;
        case app_context::Judgement::program:
            // The reply moves into this route, which may answer later; a built-in's answer is
            // returned and replied here.
            routes.program(std::move(*call), std::move(reply));
            return;
        case app_context::Judgement::built_in:
            reply(routes.built_in(judged, std::move(*call)));
            return;
    }
}

} // namespace shell
