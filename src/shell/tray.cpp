// The tray indicator and its menu.
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

#include "shell/shell_internal.hpp"
#include "shell/window_internal.hpp"

namespace shell {

namespace {

// The data key under which each tray menu item keeps its id ("open", "hide", ...).
constexpr const char* kTrayItemId = "tray-id";

constexpr const char* kTrayId = "corbellane";

struct TrayEntry {
    const char* id;
    const char* text;
};
// The tray menu, top to bottom; nullptr marks the separator.
constexpr TrayEntry kTrayMenu[] = {
    {"open", "Open Corbellane"},
    {"toggle-connection", "Connect / Disconnect"},
    {"restore-proxy", "Restore system proxy"},
    {"diagnostics", "Open Diagnostics"},
    {"hide", "Hide Corbellane"},
    {nullptr, nullptr},
    {"quit", "Quit Corbellane"},
};

} // namespace

void add_icon_search_path(GtkIconTheme* theme, const char* folder) {
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &path, &count);
    bool present = false;
    for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(path[i], folder) == 0;
    g_strfreev(path);
    if (!present) gtk_icon_theme_append_search_path(theme, folder);
}

void Shell::Impl::build_tray() {
    // The indicator takes its image from a file: write the default icon
    // into the user's runtime folder.
    std::filesystem::path folder = std::filesystem::path(g_get_user_runtime_dir()) / context.config.identifier;
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    GdkPixbuf* pixbuf = icon_pixbuf();
    const std::string icon_name = "corbellane-tray";
    gdk_pixbuf_save(pixbuf, (folder / (icon_name + ".png")).c_str(), "png", nullptr, nullptr);
    g_object_unref(pixbuf);

    tray_menu = gtk_menu_new();
    GtkWidget* open_item = nullptr;
    GtkWidget* hide_item = nullptr;
    for (const auto& entry : kTrayMenu) {
        GtkWidget* item = entry.id ? gtk_menu_item_new_with_label(entry.text) : gtk_separator_menu_item_new();
        if (entry.id && std::string_view(entry.id) == "open") open_item = item;
        if (entry.id && std::string_view(entry.id) == "hide") hide_item = item;
        if (entry.id) {
            g_object_set_data(G_OBJECT(item), kTrayItemId, const_cast<char*>(entry.id));
            g_signal_connect(item, "activate", callback(on_tray_item), this);
        }
        gtk_menu_shell_append(as<GtkMenuShell>(tray_menu), item);
    }
    gtk_widget_show_all(tray_menu);

    // Without a tray host on the session bus the indicator falls back to
    // a status icon, and looks for its icon folder in the default theme's
    // search path with a loop that reads past the end of that list when
    // the folder is not there (under a memory checker it crashes the
    // program at start-up). With the folder already on the path the loop
    // finds it and stops.
    add_icon_search_path(gtk_icon_theme_get_default(), folder.c_str());

    tray = app_indicator_new_with_path(kTrayId, icon_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS,
                                       folder.c_str());
    const std::string title = context.config.product_name + " " + context.config.version;
    app_indicator_set_title(tray, title.c_str());
    app_indicator_set_menu(tray, as<GtkMenu>(tray_menu));
    if (window) toggle_window_on_secondary_activation(tray, window, open_item, hide_item);
    app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
}

void Shell::Impl::on_tray_item(GtkMenuItem* item, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->tray_action(static_cast<const char*>(g_object_get_data(G_OBJECT(item), kTrayItemId)));
}

void Shell::Impl::tray_action(const std::string& id) {
    if (id == "open") {
        show_main_window();
    } else if (id == "hide") {
        hide_main_window();
    } else if (id == "quit") {
        quit("");
    } else if (id == "diagnostics") {
        show_main_window();
        emit("tray-action", "open-diagnostics");
    } else if (id == "restore-proxy") {
        emit("tray-action", "restore-proxy");
    } else if (id == "toggle-connection") {
        emit("tray-action", "toggle-connection");
    }
}

void Shell::Impl::remove_tray_icon() {
    if (!tray) return;
    app_indicator_set_status(tray, APP_INDICATOR_STATUS_PASSIVE);
    g_object_unref(tray);
    tray = nullptr;
}

} // namespace shell
