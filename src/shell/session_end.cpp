// Logging out. The desktop ends its session bus with the session, and GNOME's
// settings under dconf are written through that bus: a program that hears of
// the end only when the bus closes can no longer put the desktop's proxy
// back (the next start does it). A session manager that speaks GNOME's
// interface asks its registered clients first whether the session may end;
// GtkApplication answers for us and raises "query-end" before it does, and
// there the program takes Quit's way out, with the bus still there.
#include "shell/shell_internal.hpp"

namespace shell {

namespace {

constexpr const char* kSessionManager = "org.gnome.SessionManager";

// Whether such a session manager owns its name on the session bus. Without
// one, GtkApplication's registration would fail with a warning at each start.
bool session_manager_present() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
        g_variant_new("(s)", kSessionManager), G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    g_object_unref(bus);
    gboolean owned = FALSE;
    if (reply) {
        g_variant_get(reply, "(b)", &owned);
        g_variant_unref(reply);
    }
    return owned;
}

} // namespace

void Shell::Impl::hear_of_session_end() {
    // A copy driven by WebDriver runs beside the user's own and is not theirs
    // to log out with.
    if (automation || !session_manager_present()) return;
    g_object_set(application, "register-session", TRUE, nullptr);
    g_signal_connect(application, "query-end", callback(+[](GtkApplication*, gpointer data) {
                         static_cast<Impl*>(data)->quit("the session is ending");
                     }),
                     this);
}

} // namespace shell
