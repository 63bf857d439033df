// The page's messages: its invoke calls, answered from the program's
// commands or the shell's built-ins, and the events it listens for.
#include <deque>
#include <string>
#include <utility>

#include "shell/built_ins.hpp"
#include "shell/environment.hpp"
#include "shell/page_bridge.hpp"
#include "shell/page_calls.hpp"
#include "shell/shell_internal.hpp"

namespace shell {

namespace {

// Events held for a page that has not listened yet, per event name; the
// oldest go first when more arrive.
constexpr std::size_t kQueuedEventsPerName = 1000;

} // namespace

// Returning TRUE tells WebKit that the reply is taken care of, even if it comes after this handler
// has ended.
gboolean Shell::Impl::on_page_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                      gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // This reference and the one on the context keep both alive until the answer is delivered. The
    // task that delivers it drops them, so the answer function must run exactly once.
    webkit_script_message_reply_ref(reply);
    JSCContext* js = jsc_value_get_context(message);
    g_object_ref(js);
    // The envelope text is made on whichever thread answers; the JavaScript value and the reply
    // are touched on the main thread only.
    auto answer = [reply, js](const commands::Answer& result) {
        std::string text = answer_envelope(result);
        on_main_thread([reply, js, text] {
            JSCValue* value = jsc_value_new_string(js, text.c_str());
            webkit_script_message_reply_return_value(reply, value);
            g_object_unref(value);
            webkit_script_message_reply_unref(reply);
            g_object_unref(js);
        });
    };
    // A null result becomes empty text, which read_page_call refuses like any other unreadable
    // message, so the page still gets an answer.
    char* json_text = jsc_value_to_json(message, 0);
    const std::string text = json_text ? json_text : "";
    g_free(json_text);
    // Only the program's own page, in the program's one window, reaches
    // its commands and the granted built-ins.
    const app_context::Caller caller{self->context.main_window().label,
                                     is_own_page(webkit_web_view_get_uri(self->view))};
    const PageCallRoutes routes{
        [self](PageCall call, commands::Reply respond) {
            self->dispatcher->invoke(call.cmd, std::move(call.args), std::move(respond));
        },
        [self](const app_context::Judgement& judged, PageCall call) {
            return self->built_in(judged, commands::Call{call.cmd, std::move(call.args), *self->handle, self->states});
        },
    };
    take_page_message(text, self->context.grant, caller, routes, answer);
    return TRUE;
}

commands::Answer Shell::Impl::built_in(const app_context::Judgement& judged, const commands::Call& call) {
    if (judged.facility == "event" && judged.command == "listen") {
        auto id = listeners.listen(call);
        // The listener has to be registered before the flush, since deliver looks up the listeners
        // itself; the other way round the held events would go to none. A refused listen leaves
        // them queued.
        if (id) flush_queued(call.args["event"].get<std::string>());
        return id;
    }
    if (judged.facility == "event" && judged.command == "unlisten") return listeners.unlisten(call);
    if (judged.facility == "opener" && judged.command == "open_url") {
        auto url = url_to_open(context.grant, call);
        if (!url) return std::move(url).take_error();
        GdkAppLaunchContext* launch =
            gdk_display_get_app_launch_context(window ? gtk_widget_get_display(window) : gdk_display_get_default());
        gdk_app_launch_context_set_timestamp(launch, GDK_CURRENT_TIME);
        auto opened = open_for_user(*url, G_APP_LAUNCH_CONTEXT(launch));
        g_object_unref(launch);
        if (!opened) return std::move(opened).take_error();
        // A null value is the success answer, as the call has nothing to return.
        return app::Json();
    }
    return platform::fail(not_available(call.cmd));
}

void Shell::Impl::flush_queued(const std::string& event) {
    auto it = queued.find(event);
    if (it == queued.end()) return;
    // The queue is taken out of the map before delivery, so held payloads go out once, oldest
    // first, and a later listener does not get them again.
    std::deque<app::Json> waiting = std::move(it->second);
    queued.erase(it);
    for (const auto& payload : waiting) deliver(event, payload);
}

void Shell::Impl::deliver(const std::string& event, const app::Json& payload) {
    // Without a view the payload is dropped, not queued.
    if (!view) return;
    const std::string script = event_delivery_script(event, listeners.of(event), payload);
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

void Shell::Impl::emit(const std::string& event, const app::Json& payload) {
    // The work is posted with copies of its arguments, so the listeners and the queues are used on
    // the main thread whatever thread emits.
    on_main_thread([this, event, payload] {
        if (shut_down) return;
        if (!listeners.of(event).empty()) {
            deliver(event, payload);
            return;
        }
        auto& queue = queued[event];
        queue.push_back(payload);
        // At 1000 held payloads, the next one makes 1001 and the oldest is dropped, so a name
        // nobody listens for cannot grow without end.
        if (queue.size() > kQueuedEventsPerName) queue.pop_front();
    });
}

} // namespace shell
