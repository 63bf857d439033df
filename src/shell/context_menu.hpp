#pragma once
// The window's context menu: the program's own items only. The web view's
// own (Back, Forward, Stop, Reload, Open Link, Inspect…) act on a page the
// user never navigates, so they go; the editing items stay, since a pasted
// bridge line or config is the user's own text.

#include <webkit2/webkit2.h>

namespace shell {

// Drops every item of `menu` but the editing ones, then adds `quit` as
// "Quit Corbellane".
void keep_own_items(WebKitContextMenu* menu, GAction* quit);

} // namespace shell
