#pragma once
// What the shell shares without WebKit: placing the main window as it is
// hidden and shown (window_placement.cpp), and the tray's middle click
// (tray_toggle.cpp), and the icon theme's search path (tray.cpp). Main
// thread only.
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

namespace shell {

// Appends `folder` to the theme's search path unless it is on it already.
void add_icon_search_path(GtkIconTheme* theme, const char* folder);

// Hides the main window, remembering where its frame was while it still shows.
void hide_window(GtkWindow* window);

// Before the main window is shown (hidden or not): fitted to its monitor (see
// window_fit.hpp), and a hidden one goes back where it was hidden unless it
// lies wholly off every monitor now.
void place_for_showing(GtkWindow* window);

// Mapped and not minimised.
bool window_shown(GtkWidget* window);

// Points the indicator's secondary activation (a middle click) at `hide_item`
// while the window is shown and at `open_item` while it is hidden or
// minimised, from now on, for as long as both live.
void toggle_window_on_secondary_activation(AppIndicator* tray, GtkWidget* window, GtkWidget* open_item,
                                           GtkWidget* hide_item);

} // namespace shell
