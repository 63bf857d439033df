// Where the main window shows again. GTK keeps the last position it asked
// the display for and sends a new one only when it differs; a move it did not
// make itself (the user's, the window manager's) leaves that record standing.
// A window hidden off every monitor and centred again may land on the very
// position GTK last asked for, so that GTK sends nothing and the window shows
// where it was hidden: the hidden window itself is moved as well. And GTK
// centres the window (it opens centred) each time it is shown again, which
// moves it once its size has changed: a window hidden on its monitor is told
// the place it was hidden at, and stays there.
#include <algorithm>
#include <memory>

#include "shell/window_fit.hpp"
#include "shell/window_internal.hpp"

namespace shell {

namespace {

constexpr const char* kHiddenFrame = "corbellane-hidden-frame";

PixelRect physical(const GdkRectangle& r, int scale) {
    return PixelRect{r.x * scale, r.y * scale, r.width * scale, r.height * scale};
}

// The frame as it was when the window was hidden, else as it is now.
GdkRectangle frame_of(GtkWindow* window, GdkWindow* surface) {
    if (const auto* hidden = static_cast<const GdkRectangle*>(g_object_get_data(G_OBJECT(window), kHiddenFrame)))
        return *hidden;
    GdkRectangle frame{};
    gdk_window_get_frame_extents(surface, &frame);
    return frame;
}

} // namespace

void hide_window(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    if (GdkWindow* surface = gtk_widget_get_window(widget); surface && gtk_widget_get_mapped(widget)) {
        auto frame = std::make_unique<GdkRectangle>();
        gdk_window_get_frame_extents(surface, frame.get());
        g_object_set_data_full(G_OBJECT(window), kHiddenFrame, frame.release(),
                               [](gpointer p) { delete static_cast<GdkRectangle*>(p); });
    }
    gtk_widget_hide(widget);
}

void place_for_showing(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    GdkWindow* surface = gtk_widget_get_window(widget);
    if (!surface) return; // never shown: GTK places it the first time
    const bool hidden = !gtk_widget_get_mapped(widget);
    const GdkRectangle frame = frame_of(window, surface);
    g_object_set_data(G_OBJECT(window), kHiddenFrame, nullptr);
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(surface), surface);
    if (!monitor) return;
    const int scale = gdk_window_get_scale_factor(surface);
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const auto placed = placement_on_monitor(physical(frame, scale), physical(area, scale));
    if (!placed) {
        if (hidden) gtk_window_move(window, frame.x, frame.y);
        return;
    }
    if (placed->inner)
        gtk_window_resize(window, std::max(1, placed->inner->width / scale),
                          std::max(1, placed->inner->height / scale));
    gtk_window_move(window, placed->x / scale, placed->y / scale);
    if (hidden) gdk_window_move(surface, placed->x / scale, placed->y / scale);
}

} // namespace shell
