// The page's endless motion (the connect orb) is painted on the CPU frame
// by frame. While the window is hidden, minimised or not the focused one,
// the page gets the class "corbellane-still" on its root element, and its
// style sheet holds the motion there.
#include <string>

#include "shell/shell_internal.hpp"
#include "shell/window_internal.hpp"

namespace shell {

void Shell::Impl::follow_window_sight() {
    auto changed = callback(on_window_sight_changed);
    g_signal_connect_swapped(window, "notify::is-active", changed, this);
    g_signal_connect_swapped(window, "map", changed, this);
    g_signal_connect_swapped(window, "unmap", changed, this);
    g_signal_connect_swapped(window, "window-state-event", changed, this);
}

gboolean Shell::Impl::on_window_sight_changed(gpointer data) {
    static_cast<Impl*>(data)->mark_page_still();
    return FALSE; // as a window-state handler: let others see the event
}

bool Shell::Impl::window_in_sight() const {
    return window && window_shown(window) && gtk_window_is_active(as<GtkWindow>(window));
}

void Shell::Impl::mark_page_still() {
    if (!view || shut_down) return;
    const bool still = !window_in_sight();
    if (page_still == still) return;
    page_still = still;
    const std::string script = std::string("document.documentElement.classList.toggle(\"corbellane-still\", ") +
                               (still ? "true" : "false") + ");";
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

} // namespace shell
