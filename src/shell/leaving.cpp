// The ways out of the window program that are not the tray's Quit: the
// application's own "quit" action (the desktop entry's Quit, Ctrl+Q, the
// page's context menu), SIGTERM, SIGINT and SIGHUP, the end of the session
// bus, and the end of the display (the X server's or the Wayland
// compositor's). Each takes the way Quit takes: the desktop's proxy is put
// back, the children are ended, and a line on standard error says why the
// program ended.
#include <gdk/gdkx.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#include <wayland-client.h>
#endif
#include <glib-unix.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <utility>

#include "commands/leaving.hpp"
#include "platform/event_loop.hpp"
#include "shell/context_menu.hpp"
#include "shell/shell_internal.hpp"

namespace shell {

namespace {

// The one shell whose display the X connection's handler and the log writer
// stand for (neither takes user data). Set at start-up on the main thread.
Shell::Impl* display_owner = nullptr;

struct SignalWay {
    int number;
    const char* name;
};
constexpr SignalWay kSignals[] = {{SIGTERM, "SIGTERM"}, {SIGINT, "SIGINT"}, {SIGHUP, "SIGHUP"}};

// Xlib calls this when the connection to the X server is lost (the server
// ended, as at the end of a session) and ends the process if it returns;
// GDK's own handler ends it at once, before anything is put back. Nothing
// may be drawn any more, so the loop is not returned to: everything is
// stopped here, on the main thread, and the process ends.
int on_display_lost(Display*) {
    Shell::Impl* self = display_owner;
    if (!self) std::_Exit(1);
    self->leave_without_display();
    return 0;
}

#ifdef GDK_WINDOWING_WAYLAND
// Whether the compositor's connection is over: the client library saw a
// fatal error, or the socket says the other end hung up.
bool wayland_connection_lost(GdkDisplay* display) {
    wl_display* connection = gdk_wayland_display_get_wl_display(display);
    if (!connection) return false;
    if (wl_display_get_error(connection) != 0) return true;
    return platform::hung_up_now(wl_display_get_fd(connection));
}

// GDK's Wayland backend has no hook for the compositor going away (as at the
// end of a session): it logs a message in its own domain and ends the
// process at once. That message is the last thing that runs before the end,
// so every log line passes through here; one from GDK, on the main thread,
// once the connection is confirmed lost, takes the display's way out instead.
// Everything else goes on to GLib's own writer.
GLogWriterOutput write_log(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer) {
    static bool leaving = false; // read and written on the main thread alone
    Shell::Impl* self = display_owner;
    if (self && g_main_context_is_owner(g_main_context_default()) && !leaving) {
        const char* domain = nullptr;
        for (gsize i = 0; i < count; ++i)
            if (std::strcmp(fields[i].key, "GLIB_DOMAIN") == 0) domain = static_cast<const char*>(fields[i].value);
        GdkDisplay* display = gdk_display_get_default();
        if (domain && std::strcmp(domain, "Gdk") == 0 && display && GDK_IS_WAYLAND_DISPLAY(display) &&
            wayland_connection_lost(display)) {
            // A second message from GDK while leaving ends the process as
            // GDK means it to.
            leaving = true;
            self->leave_without_display();
        }
    }
    return g_log_writer_default(level, fields, count, nullptr);
}
#endif

} // namespace

void Shell::Impl::watch_ways_out() {
    struct Way {
        Impl* self;
        const char* name;
    };
    for (const auto& way : kSignals)
        g_unix_signal_add_full(
            G_PRIORITY_DEFAULT, way.number,
            [](gpointer data) -> gboolean {
                const auto* w = static_cast<const Way*>(data);
                w->self->quit(std::string("ended by ") + w->name);
                return G_SOURCE_CONTINUE;
            },
            new Way{this, way.name}, [](gpointer data) { delete static_cast<Way*>(data); });
    GdkDisplay* display = gdk_display_get_default();
    if (display && GDK_IS_X11_DISPLAY(display)) {
        display_owner = this;
        XSetIOErrorHandler(on_display_lost);
    }
#ifdef GDK_WINDOWING_WAYLAND
    // GLib takes a writer once in a process's life.
    static bool writer_set = false;
    if (display && GDK_IS_WAYLAND_DISPLAY(display)) {
        display_owner = this;
        if (!std::exchange(writer_set, true)) g_log_set_writer_func(write_log, nullptr, nullptr);
    }
#endif
    if (GDBusConnection* bus = g_application_get_dbus_connection(as<GApplication>(application))) {
        // GDBus would raise SIGTERM when the bus goes; said here in words.
        g_dbus_connection_set_exit_on_close(bus, FALSE);
        g_signal_connect(bus, "closed", callback(+[](GDBusConnection*, gboolean, GError*, gpointer data) {
                             static_cast<Impl*>(data)->quit("the session bus closed");
                         }),
                         this);
    }
}

void Shell::Impl::add_quit_action() {
    GSimpleAction* action = g_simple_action_new("quit", nullptr);
    g_signal_connect(action, "activate",
                     callback(+[](GSimpleAction*, GVariant*, gpointer data) { static_cast<Impl*>(data)->quit(""); }),
                     this);
    g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
    g_object_unref(action);
    const char* accels[] = {"<Primary>q", nullptr};
    gtk_application_set_accels_for_action(application, "app.quit", accels);
}

int quit_running_copy(const std::string& identifier) {
    GError* error = nullptr;
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!bus) {
        std::fprintf(stderr, "corbellane: cannot reach the session bus to quit Corbellane: %s\n", error->message);
        g_error_free(error);
        return 1;
    }
    // GApplication's object path: the identifier with its dots as slashes.
    std::string path = "/" + identifier;
    for (char& c : path)
        if (c == '.') c = '/';
    GVariant* reply = g_dbus_connection_call_sync(bus, identifier.c_str(), path.c_str(), "org.gtk.Actions", "Activate",
                                                  g_variant_new("(sava{sv})", "quit", nullptr, nullptr), nullptr,
                                                  G_DBUS_CALL_FLAGS_NO_AUTO_START, 10000, nullptr, &error);
    g_object_unref(bus);
    if (reply) {
        g_variant_unref(reply);
        return 0;
    }
    const bool none = g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_SERVICE_UNKNOWN) ||
                      g_error_matches(error, G_DBUS_ERROR, G_DBUS_ERROR_NAME_HAS_NO_OWNER);
    if (none) std::fprintf(stderr, "corbellane: Corbellane is not running\n");
    else std::fprintf(stderr, "corbellane: the running Corbellane did not quit: %s\n", error->message);
    g_error_free(error);
    return none ? 0 : 1;
}

// Where no tray shows the indicator, the page's context menu is the
// window's way to Quit.
gboolean Shell::Impl::on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                      gpointer data) {
    GAction* action = g_action_map_lookup_action(G_ACTION_MAP(static_cast<Impl*>(data)->application), "quit");
    if (!action) return FALSE;
    keep_own_items(menu, action);
    return FALSE;
}

void Shell::Impl::quit(const std::string& reason) {
    if (!reason.empty() && !leaving_said) {
        leaving_said = true;
        std::fprintf(stderr, "corbellane: %s: stopping everything and putting the system proxy back\n", reason.c_str());
    }
    commands::stop_everything(states);
    remove_tray_icon();
    request_exit(0);
}

void Shell::Impl::leave_without_display() {
    std::fprintf(stderr, "corbellane: the display closed: stopping everything and putting the system proxy back\n");
    // Nothing reaches the page or the screen from here on.
    view = nullptr;
    window = nullptr;
    tray = nullptr;
    close_for_exit();
    (void)commands::wind_up(states, *dispatcher, commands::kCallsAnswerWithin);
    commands::end_now(0);
}

} // namespace shell
