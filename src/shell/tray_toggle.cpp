// The indicator has no click of its own apart from opening its menu. The
// hosts' secondary activation (a middle click) activates a menu item as
// though it were chosen from the menu: it is pointed at "Hide Corbellane"
// while the window is in view and at "Open Corbellane" while it is not, so a
// middle click toggles the window and the menu keeps the entries it has.
#include "shell/window_internal.hpp"

namespace shell {

namespace {

constexpr const char* kOpenItem = "toggle-open-item";
constexpr const char* kHideItem = "toggle-hide-item";

void retarget(GtkWidget* window, AppIndicator* tray) {
    auto* target =
        static_cast<GtkWidget*>(g_object_get_data(G_OBJECT(tray), window_shown(window) ? kHideItem : kOpenItem));
    if (target && target != app_indicator_get_secondary_activate_target(tray))
        app_indicator_set_secondary_activate_target(tray, target);
}

void on_mapped_or_not(GtkWidget* window, gpointer tray) { retarget(window, static_cast<AppIndicator*>(tray)); }

gboolean on_window_state(GtkWidget* window, GdkEvent*, gpointer tray) {
    retarget(window, static_cast<AppIndicator*>(tray));
    return FALSE; // let others see the event
}

} // namespace

bool window_shown(GtkWidget* window) {
    if (!gtk_widget_get_mapped(window)) return false;
    GdkWindow* surface = gtk_widget_get_window(window);
    return !surface || !(gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED);
}

void toggle_window_on_secondary_activation(AppIndicator* tray, GtkWidget* window, GtkWidget* open_item,
                                           GtkWidget* hide_item) {
    // The items belong to the indicator's menu, which lives as long as it.
    g_object_set_data(G_OBJECT(tray), kOpenItem, open_item);
    g_object_set_data(G_OBJECT(tray), kHideItem, hide_item);
    // Connected for as long as the indicator lives: the tray goes at Quit,
    // before the window does.
    g_signal_connect_object(window, "map", G_CALLBACK(on_mapped_or_not), tray, GConnectFlags{});
    g_signal_connect_object(window, "unmap", G_CALLBACK(on_mapped_or_not), tray, GConnectFlags{});
    g_signal_connect_object(window, "window-state-event", G_CALLBACK(on_window_state), tray, GConnectFlags{});
    retarget(window, tray);
}

} // namespace shell
