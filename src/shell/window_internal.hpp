#pragma once
// What window_shell.cpp hands to the files beside it: placing the main window
// as it is hidden and shown. Main thread only.
#include <gtk/gtk.h>

namespace shell {

// Hides the main window, remembering where its frame was while it still shows.
void hide_window(GtkWindow* window);

// Before the main window is shown (hidden or not): fitted to its monitor (see
// window_fit.hpp), and a hidden one goes back where it was hidden unless it
// lies wholly off every monitor now.
void place_for_showing(GtkWindow* window);

}  // namespace shell
