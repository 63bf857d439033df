// The window driven by WebKitWebDriver (the program started with
// --automation): the session is told which program it drives and is handed
// the one view there is.
#include "shell/shell_internal.hpp"

namespace shell {

void Shell::Impl::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, self->context.config.product_name.c_str());
    const auto& v = self->context.package.version;
    webkit_application_info_set_version(info, v.major, v.minor, v.patch);
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", callback(on_create_web_view), self);
}

WebKitWebView* Shell::Impl::on_create_web_view(WebKitAutomationSession*, gpointer data) {
    return static_cast<Impl*>(data)->view;
}

void Shell::Impl::on_view_close(WebKitWebView*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    if (self->window) gtk_widget_destroy(self->window);
}

} // namespace shell
