/*
 * Sorts a WebKit context menu's items by their stock action in two passes, then puts the given
 * action last.
 */
#include "shell/context_menu.hpp"

#include <vector>

namespace shell {

namespace {

bool is_editing(WebKitContextMenuAction action) {
    switch (action) {
        case WEBKIT_CONTEXT_MENU_ACTION_COPY:
        case WEBKIT_CONTEXT_MENU_ACTION_CUT:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE:
        case WEBKIT_CONTEXT_MENU_ACTION_PASTE_AS_PLAIN_TEXT:
        case WEBKIT_CONTEXT_MENU_ACTION_DELETE:
        case WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL:
            return true;
        default:
            return false;
    }
}

} // namespace

void keep_own_items(WebKitContextMenu* menu, GAction* quit) {
    // Gathered first and removed afterwards, because webkit_context_menu_remove changes the very
    // list the loop above it is walking.
    std::vector<WebKitContextMenuItem*> gone;
    for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
        auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
        if (!is_editing(webkit_context_menu_item_get_stock_action(item))) gone.push_back(item);
    }
    for (auto* item : gone) webkit_context_menu_remove(menu, item);
    // Only a menu that kept some editing item gets the separator; one emptied above ends up with
    // the quit item alone.
    if (webkit_context_menu_get_n_items(menu) > 0)
        webkit_context_menu_append(menu, webkit_context_menu_item_new_separator());
    webkit_context_menu_append(menu, webkit_context_menu_item_new_from_gaction(quit, "Quit Corbellane", nullptr));
}

} // namespace shell
