// The page on the app:// scheme: its files served from the program, the
// navigation the view is kept to, and the page loaded again when its process
// ends under it.
#include <chrono>
#include <iostream>
#include <string>

#include "shell/page_scheme.hpp"
#include "shell/shell_internal.hpp"

namespace shell {

namespace {

// A page process that crashed, or that the system ended for its memory,
// leaves a blank window while the connection goes on without it. The
// page is loaded again and asks the program for its state afresh. A
// process that keeps failing is started again at most once in ten
// seconds, never given up on: memory that ran short may come back.
constexpr std::chrono::seconds kPageReloadSpacing{10};

} // namespace

void Shell::Impl::on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    SchemeAnswer answer = answer_scheme_request(self->context, webkit_uri_scheme_request_get_path(request));
    if (answer.status != 200) {
        GError* error =
            g_error_new_literal(g_quark_from_static_string("corbellane-page"), answer.status, answer.error.c_str());
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    auto* bytes_owner = new std::string(std::move(answer.body));
    GBytes* bytes = g_bytes_new_with_free_func(
        bytes_owner->data(), bytes_owner->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes_owner);
    const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    g_bytes_unref(bytes);
    WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
    g_object_unref(stream);
    webkit_uri_scheme_response_set_content_type(response, answer.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : answer.headers) soup_message_headers_append(headers, name.c_str(), value.c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers); // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
}

// Only the program's own page may use the channel, and the view never
// leaves it.
bool Shell::Impl::is_own_page(const char* uri) {
    return uri && g_str_has_prefix(uri, (std::string(kPageOrigin) + "/").c_str());
}

gboolean Shell::Impl::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                       gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    auto* navigation = as<WebKitNavigationPolicyDecision>(decision);
    WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
        (is_own_page(uri) || g_strcmp0(uri, "about:blank") == 0))
        return FALSE;
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

void Shell::Impl::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
    auto* self = static_cast<Impl*>(data);
    if (self->shut_down || self->page_reload_source != 0) return;
    const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
    const auto now = std::chrono::steady_clock::now();
    const auto due = self->page_reloaded ? *self->page_reloaded + kPageReloadSpacing : now;
    if (due <= now) {
        std::cerr << "the page's process " << why << "; loading the page again\n";
        self->reload_page();
        return;
    }
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
    std::cerr << "the page's process " << why << " again soon after it was started again; loading the page again in "
              << std::chrono::ceil<std::chrono::seconds>(wait).count() << " s\n";
    self->page_reload_source = g_timeout_add(static_cast<guint>(wait.count()), on_page_reload_due, self);
}

gboolean Shell::Impl::on_page_reload_due(gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->page_reload_source = 0;
    if (!self->shut_down) self->reload_page();
    return G_SOURCE_REMOVE;
}

void Shell::Impl::reload_page() {
    page_reloaded = std::chrono::steady_clock::now();
    webkit_web_view_reload(view);
}

void Shell::Impl::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    // A new document has no listeners until it registers them again.
    if (event == WEBKIT_LOAD_COMMITTED) {
        self->listeners.clear();
        self->page_still.reset();
    }
    // ... and stands still or moves as the window is seen.
    if (event == WEBKIT_LOAD_FINISHED) self->mark_page_still();
}

} // namespace shell
