// The program's window shell: its start-up, the main window and its exit,
// and the Shell the rest of the program holds. The other concerns of the one
// Impl are in the files beside this one (see shell_internal.hpp). Every GTK,
// WebKit and JavaScriptCore call in here runs on the main thread; other
// threads hand work over with on_main_thread().
#include <glib-unix.h>

#include <cstdio>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "commands/setup.hpp"
#include "commands/startup.hpp"
#include "shell/arguments.hpp"
#include "shell/environment.hpp"
#include "shell/page_bridge.hpp"
#include "shell/shell_internal.hpp"
#include "shell/window_internal.hpp"
#include "speech_stubs/launch.hpp"

namespace shell {

namespace {

constexpr const char* kScheme = "app";
// The size the window and the tray take the program's icon at.
constexpr int kIconSize = 128;

// Opens the display the window will use; where none opens, says so in one
// sentence (GTK's own is a bare "cannot open display: ").
bool display_opens(int& argc, char**& argv) {
    if (gtk_init_check(&argc, &argv)) return true;
    std::fprintf(stderr,
                 "corbellane: no display could be opened (DISPLAY and WAYLAND_DISPLAY name none that answers): "
                 "start Corbellane from your desktop session, or from a terminal inside it.\n");
    return false;
}

bool has_option(int argc, char** argv, const char* option) {
    for (int i = 1; i < argc; ++i)
        if (g_strcmp0(argv[i], option) == 0) return true;
    return false;
}

void tune_environment(int argc, char** argv) {
    // The page runs in JavaScriptCore's interpreter: its scripts are small
    // and mostly wait for answers, and without the JIT compilers the web
    // process holds about 15 MB less and the page shows sooner.
    g_setenv("JSC_useJIT", "0", FALSE);
    // The window is drawn without the GL compositor (see build_window), so
    // the program's own process never needs GL: without these three WebKit
    // and GDK still open it to ask what it could do (the software GL alone
    // maps about 20 MB into the process). The web process keeps the GL
    // display it cannot start without. Under WebDriver the compositor
    // stays, and with it GL.
    if (has_option(argc, argv, "--automation")) {
        // Its tiles are still painted on the CPU, as the window's always are:
        // Skia's GPU painting threads on the software GL have crashed the
        // page's process under load.
        g_setenv("WEBKIT_SKIA_ENABLE_CPU_RENDERING", "1", FALSE);
        return;
    }
    g_setenv("GDK_GL", "disable", FALSE);
    g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", FALSE);
    // Names no device, so WebKit does not open GL to find the display's.
    g_setenv("WEBKIT_WEB_RENDER_DEVICE_FILE", "/nonexistent", FALSE);
}

} // namespace

// Runs `work` on the main thread: at once when called there, else queued for
// the loop (never run on the calling thread, even when no loop runs).
void on_main_thread(std::function<void()> work) {
    if (g_main_context_is_owner(g_main_context_default())) {
        work();
        return;
    }
    auto* task = new std::function<void()>(std::move(work));
    g_idle_add_full(
        G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        task, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void prepare_environment(int argc, char** argv) {
    auto before = environment_names();
    // The library path the launcher set for the speech stubs is the
    // program's own as well.
    if (g_strcmp0(g_getenv(speech_stubs::kStubsMarker), "1") == 0) {
        before.erase("LD_LIBRARY_PATH");
        before.erase(speech_stubs::kStubsMarker);
    }
    tune_environment(argc, argv);
    keep_own_environment(before);
}

// ---- start-up -------------------------------------------------------

void Shell::Impl::on_startup(GApplication*, gpointer data) { static_cast<Impl*>(data)->startup(); }
void Shell::Impl::on_activate(GApplication*, gpointer data) { static_cast<Impl*>(data)->show_main_window(); }
void Shell::Impl::on_shutdown(GApplication*, gpointer data) { static_cast<Impl*>(data)->shutdown(); }

void Shell::Impl::startup() {
    set_default_icon();
    build_web_context();
    build_window();
    commands::run_setup(*handle, states);
    build_tray();
    if (!automation) g_application_hold(as<GApplication>(application));
    add_quit_action();
    watch_ways_out();
}

GdkPixbuf* Shell::Impl::icon_pixbuf() const {
    // The program's own icon as the desktop has it installed (hicolor, under
    // the application id), or as the build tree keeps it beside the program;
    // the context's plain one only where neither is there.
    GtkIconTheme* theme = gtk_icon_theme_get_default();
    add_icon_search_path(theme, (paths.resource_dir / "icons").c_str());
    if (GdkPixbuf* installed = gtk_icon_theme_load_icon(theme, context.config.identifier.c_str(), kIconSize,
                                                        GTK_ICON_LOOKUP_FORCE_SIZE, nullptr))
        return installed;
    const auto& icon = context.default_window_icon;
    GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf =
        gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
    g_bytes_unref(bytes);
    return pixbuf;
}

void Shell::Impl::set_default_icon() {
    GdkPixbuf* pixbuf = icon_pixbuf();
    gtk_window_set_default_icon(pixbuf);
    g_object_unref(pixbuf);
}

void Shell::Impl::build_web_context() {
    web_context = webkit_web_context_new();
    webkit_web_context_register_uri_scheme(web_context, kScheme, on_scheme_request, this, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);
    if (automation) {
        webkit_web_context_set_automation_allowed(web_context, TRUE);
        g_signal_connect(web_context, "automation-started", callback(on_automation_started), this);
    }
}

void Shell::Impl::build_window() {
    const auto& settings = context.main_window();
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    WebKitUserScript* script = webkit_user_script_new(channel_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    const auto& releases = context.config.release_service;
    script = webkit_user_script_new(release_service_script(releases.feed, releases.pages).c_str(),
                                    WEBKIT_USER_CONTENT_INJECT_TOP_FRAME, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
                                    nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
    webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
    g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                     callback(on_page_message), this);

    view = as<WebKitWebView>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                          content, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(content);
    WebKitSettings* view_settings = webkit_web_view_get_settings(view);
    webkit_settings_set_enable_developer_extras(view_settings, FALSE);
    webkit_settings_set_enable_javascript(view_settings, TRUE);
    // Drawn without the GL compositor: on the software GL this window
    // usually gets, its first start compiles shaders into an empty cache
    // (over a second on a new user's first start), and the three processes
    // hold about 100 MB more. The page needs none of it. Under WebDriver
    // the compositor stays, as this WebKit never answers a screenshot of a
    // view drawn without it.
    if (!automation)
        webkit_settings_set_hardware_acceleration_policy(view_settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    g_signal_connect(view, "decide-policy", callback(on_decide_policy), this);
    g_signal_connect(view, "load-changed", callback(on_load_changed), this);
    g_signal_connect(view, "close", callback(on_view_close), this);
    g_signal_connect(view, "context-menu", callback(on_context_menu), this);
    g_signal_connect(view, "web-process-terminated", callback(on_web_process_terminated), this);

    window = gtk_application_window_new(application);
    gtk_window_set_title(as<GtkWindow>(window), settings.title.c_str());
    gtk_window_set_default_size(as<GtkWindow>(window), settings.width, settings.height);
    GdkGeometry hints{};
    hints.min_width = settings.min_width;
    hints.min_height = settings.min_height;
    gtk_window_set_geometry_hints(as<GtkWindow>(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
    if (settings.centred) gtk_window_set_position(as<GtkWindow>(window), GTK_WIN_POS_CENTER);
    gtk_container_add(as<GtkContainer>(window), as<GtkWidget>(view));
    g_signal_connect(window, "delete-event", callback(on_window_delete), this);
    follow_window_sight();
    g_signal_connect(window, "destroy", callback(on_window_destroy), this);

    std::string address = std::string(kPageOrigin) + "/" + settings.address;
    webkit_web_view_load_uri(view, address.c_str());
    gtk_widget_show_all(window);
}

// ---- the main window --------------------------------------------------

gboolean Shell::Impl::on_window_delete(GtkWidget* widget, GdkEvent*, gpointer) {
    // Closing only hides the window; the program goes on in the tray.
    // Where no tray shows the indicator, a hidden window could not be
    // reached again while the program may still hold the desktop's
    // proxy: it is minimised instead.
    if (tray_host_present()) hide_window(as<GtkWindow>(widget));
    else gtk_window_iconify(as<GtkWindow>(widget));
    return TRUE;
}

// Whether a tray that shows indicators (a StatusNotifier host) is on the
// session bus: asked of the watcher the hosts register with.
bool Shell::Impl::tray_host_present() {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
        g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"), G_VARIANT_TYPE("(v)"),
        G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return false;
    GVariant* value = nullptr;
    g_variant_get(reply, "(v)", &value);
    const bool present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
    g_variant_unref(value);
    g_variant_unref(reply);
    return present;
}

void Shell::Impl::on_window_destroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->view = nullptr;
    commands::stop_everything(self->states);
}

// Hidden or shown, the window is fitted to the monitor it is on (or the
// nearest one, when the one it was hidden on has gone) before it shows.
void Shell::Impl::show_main_window() {
    if (!window) return;
    GtkWindow* w = as<GtkWindow>(window);
    place_for_showing(w);
    gtk_widget_show(window);
    gtk_window_deiconify(w);
    gtk_window_present(w);
}

void Shell::Impl::hide_main_window() {
    if (window) hide_window(as<GtkWindow>(window));
}

// ---- exit -------------------------------------------------------------

void Shell::Impl::request_exit(int code) {
    on_main_thread([this, code] {
        if (!exit_code) exit_code = code;
        g_application_quit(as<GApplication>(application));
    });
}

void Shell::Impl::shutdown() { close_for_exit(); }

void Shell::Impl::close_for_exit() {
    // The loop is ending: stop everything once more (harmless after Quit)
    // and let no worker wait for a dialog that will never be shown.
    shut_down = true;
    if (page_reload_source != 0) g_source_remove(std::exchange(page_reload_source, 0));
    commands::stop_everything(states);
    remove_tray_icon();
    std::lock_guard lock(dialogs_mutex);
    dialogs_closed = true;
    for (auto& answer : pending_dialogs) answer->set_value(std::nullopt);
    pending_dialogs.clear();
}

Shell::Shell(app_context::AppContext context, commands::AppStates& states, app::Paths paths)
    : impl_(std::make_unique<Impl>(std::move(context), states, std::move(paths))) {
    impl_->handle = this;
}

Shell::~Shell() {
    if (impl_->web_context) g_object_unref(impl_->web_context);
    if (impl_->application) g_object_unref(impl_->application);
}

const app::Paths& Shell::paths() const { return impl_->paths; }
const app::Timings& Shell::timings() const { return impl_->timings; }
void Shell::emit(const std::string& event, const app::Json& payload) { impl_->emit(event, payload); }
std::optional<std::filesystem::path> Shell::ask_save_path(const app::FileDialog& d) { return impl_->ask_path(d, true); }
std::optional<std::filesystem::path> Shell::ask_open_path(const app::FileDialog& d) {
    return impl_->ask_path(d, false);
}
void Shell::request_exit(int code) { impl_->request_exit(code); }

int Shell::run(int argc, char** argv, commands::Dispatcher& dispatcher) {
    Impl& s = *impl_;
    if (has_option(argc, argv, "--quit")) return quit_running_copy(s.context.config.identifier);
    if (!display_opens(argc, argv)) return 1;
    s.dispatcher = &dispatcher;
    s.automation = has_option(argc, argv, "--automation");
    // Under WebDriver the program runs beside any other copy.
    GApplicationFlags flags = s.automation ? G_APPLICATION_NON_UNIQUE : G_APPLICATION_DEFAULT_FLAGS;
    s.application = gtk_application_new(s.context.config.identifier.c_str(), flags);
    g_set_application_name(s.context.config.product_name.c_str());
    GApplication* app = as<GApplication>(s.application);
    g_application_add_main_option(app, "automation", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE,
                                  "Let WebKitWebDriver drive the window", nullptr);
    g_application_add_main_option(app, "resume-full-tunnel", 0, G_OPTION_FLAG_NONE, G_OPTION_ARG_NONE,
                                  "Accepted for older launchers; changes nothing", nullptr);
    g_signal_connect(app, "startup", callback(Impl::on_startup), &s);
    g_signal_connect(app, "activate", callback(Impl::on_activate), &s);
    g_signal_connect(app, "shutdown", callback(Impl::on_shutdown), &s);
    s.hear_of_session_end();
    // GApplication ends the program on an option it was not told of.
    std::vector<std::string> kept = known_arguments(argc, argv);
    std::vector<char*> kept_argv;
    for (auto& a : kept) kept_argv.push_back(a.data());
    kept_argv.push_back(nullptr);
    int status = g_application_run(app, static_cast<int>(kept.size()), kept_argv.data());
    return s.exit_code.value_or(status);
}

} // namespace shell
