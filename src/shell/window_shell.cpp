// The GTK and WebKit side of the program. Every GTK, WebKit and JavaScriptCore
// call in here runs on the main thread; other threads hand work over with
// on_main_thread().
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <deque>
#include <functional>
#include <future>
#include <iostream>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "lib/setup.hpp"
#include "shell/arguments.hpp"
#include "shell/built_ins.hpp"
#include "shell/environment.hpp"
#include "lib/startup.hpp"
#include "shell/page_bridge.hpp"
#include "shell/shell.hpp"
#include "shell/window_internal.hpp"
#include "speech_stubs/launch.hpp"

namespace shell {

namespace {

constexpr const char* kScheme = "app";
constexpr const char* kPageOrigin = "app://localhost";
constexpr const char* kTrayId = "corbellane";
// Events held for a page that has not listened yet, per event name; the
// oldest go first when more arrive.
constexpr std::size_t kQueuedEventsPerName = 1000;

// GLib's type-checking cast macros are C casts; these say the same thing.
template <class To, class From>
To* as(From* object) {
    return reinterpret_cast<To*>(object);
}
template <class F>
GCallback callback(F* function) {
    return reinterpret_cast<GCallback>(function);
}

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

// Appends `folder` to the theme's search path unless it is on it already.
void add_icon_search_path(GtkIconTheme* theme, const char* folder) {
    gchar** path = nullptr;
    gint count = 0;
    gtk_icon_theme_get_search_path(theme, &path, &count);
    bool present = false;
    for (gint i = 0; i < count && !present; ++i) present = g_strcmp0(path[i], folder) == 0;
    g_strfreev(path);
    if (!present) gtk_icon_theme_append_search_path(theme, folder);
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

}  // namespace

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

struct Shell::Impl {
    const app_context::AppContext context;
    lib::AppStates& states;
    app::Paths paths;
    app::Timings timings;
    Shell* handle = nullptr;
    lib::Dispatcher* dispatcher = nullptr;

    GtkApplication* application = nullptr;
    bool automation = false;
    WebKitWebContext* web_context = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
    AppIndicator* tray = nullptr;
    GtkWidget* tray_menu = nullptr;
    std::optional<int> exit_code;
    bool shut_down = false;  // main thread only
    std::optional<std::chrono::steady_clock::time_point> page_reloaded;  // after a crash; main thread only
    guint page_reload_source = 0;  // a reload waiting out the spacing; main thread only
    std::optional<bool> page_still;  // what the page was last told; main thread only

    // Events: only touched on the main thread. An event with no page
    // listener waits in `queued` until one registers.
    EventListeners listeners;
    std::map<std::string, std::deque<app::Json>> queued;

    // File dialogs waiting on worker threads; answered with nothing at shutdown.
    std::mutex dialogs_mutex;
    std::list<std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>> pending_dialogs;
    bool dialogs_closed = false;

    Impl(app_context::AppContext c, lib::AppStates& s, app::Paths p)
        : context(std::move(c)), states(s), paths(std::move(p)) {}

    // ---- start-up -------------------------------------------------------

    static void on_startup(GApplication*, gpointer data) { static_cast<Impl*>(data)->startup(); }
    static void on_activate(GApplication*, gpointer data) { static_cast<Impl*>(data)->show_main_window(); }
    static void on_shutdown(GApplication*, gpointer data) { static_cast<Impl*>(data)->shutdown(); }

    void startup() {
        set_default_icon();
        build_web_context();
        build_window();
        lib::run_setup(*handle, states);
        build_tray();
        if (!automation) g_application_hold(as<GApplication>(application));
        g_unix_signal_add(SIGTERM, on_terminate_signal, this);
        g_unix_signal_add(SIGINT, on_terminate_signal, this);
    }

    static gboolean on_terminate_signal(gpointer data) {
        g_application_quit(as<GApplication>(static_cast<Impl*>(data)->application));
        return G_SOURCE_REMOVE;
    }

    GdkPixbuf* icon_pixbuf() const {
        const auto& icon = context.default_window_icon;
        GBytes* bytes = g_bytes_new(icon.rgba.data(), icon.rgba.size());
        GdkPixbuf* pixbuf =
            gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, icon.width, icon.height, icon.width * 4);
        g_bytes_unref(bytes);
        return pixbuf;
    }

    void set_default_icon() {
        GdkPixbuf* pixbuf = icon_pixbuf();
        gtk_window_set_default_icon(pixbuf);
        g_object_unref(pixbuf);
    }

    void build_web_context() {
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

    void build_window() {
        const auto& settings = context.main_window();
        WebKitUserContentManager* content = webkit_user_content_manager_new();
        WebKitUserScript* script =
            webkit_user_script_new(channel_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        const auto& releases = context.config.release_service;
        script = webkit_user_script_new(release_service_script(releases.feed, releases.pages).c_str(),
                                        WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                        WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kMessageHandler, nullptr);
        g_signal_connect(content, (std::string("script-message-with-reply-received::") + kMessageHandler).c_str(),
                         callback(on_page_message), this);

        view = as<WebKitWebView>(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context, "user-content-manager",
                                              content, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                              nullptr));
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

    // ---- the app:// scheme ---------------------------------------------

    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        const char* path = webkit_uri_scheme_request_get_path(request);
        auto served = app_context::serve_asset(self->context, path ? path : "/");
        if (!served) {
            GError* error = g_error_new_literal(g_quark_from_static_string("corbellane-page"), 404,
                                                served.error().c_str());
            webkit_uri_scheme_request_finish_error(request, error);
            g_error_free(error);
            return;
        }
        auto* bytes_owner = new std::string(std::move(served->bytes));
        GBytes* bytes = g_bytes_new_with_free_func(bytes_owner->data(), bytes_owner->size(),
                                                   [](gpointer p) { delete static_cast<std::string*>(p); }, bytes_owner);
        const auto length = static_cast<gint64>(g_bytes_get_size(bytes));
        GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, length);
        g_object_unref(stream);
        webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
        // Headers replace the content type, so it goes into them as well.
        SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
        soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
        if (served->content_security_policy)
            soup_message_headers_append(headers, "Content-Security-Policy", served->content_security_policy->c_str());
        webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
        webkit_uri_scheme_request_finish_with_response(request, response);
        g_object_unref(response);
    }

    // Only the program's own page may use the channel, and the view never
    // leaves it.
    static bool is_own_page(const char* uri) {
        return uri && g_str_has_prefix(uri, (std::string(kPageOrigin) + "/").c_str());
    }

    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* navigation = as<WebKitNavigationPolicyDecision>(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(navigation);
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
            (is_own_page(uri) || g_strcmp0(uri, "about:blank") == 0))
            return FALSE;
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }

    // A page process that crashed, or that the system ended for its memory,
    // leaves a blank window while the connection goes on without it. The
    // page is loaded again and asks the program for its state afresh. A
    // process that keeps failing is started again at most once in ten
    // seconds, never given up on: memory that ran short may come back.
    static constexpr std::chrono::seconds kPageReloadSpacing{10};

    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
        if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
        auto* self = static_cast<Impl*>(data);
        if (self->shut_down || self->page_reload_source != 0) return;
        const char* why = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT ? "ran out of memory" : "crashed";
        const auto now = std::chrono::steady_clock::now();
        const auto due = self->page_reloaded ? *self->page_reloaded + kPageReloadSpacing : now;
        if (due <= now) {
            std::cerr << "the page's process " << why << "; loading the page again\n";
            self->reload_page();
            return;
        }
        const auto wait = std::chrono::ceil<std::chrono::milliseconds>(due - now);
        std::cerr << "the page's process " << why << " again soon after it was started again; loading the page again in "
                  << std::chrono::ceil<std::chrono::seconds>(wait).count() << " s\n";
        self->page_reload_source = g_timeout_add(static_cast<guint>(wait.count()), on_page_reload_due, self);
    }

    static gboolean on_page_reload_due(gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->page_reload_source = 0;
        if (!self->shut_down) self->reload_page();
        return G_SOURCE_REMOVE;
    }

    void reload_page() {
        page_reloaded = std::chrono::steady_clock::now();
        webkit_web_view_reload(view);
    }

    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        // A new document has no listeners until it registers them again.
        if (event == WEBKIT_LOAD_COMMITTED) {
            self->listeners.clear();
            self->page_still.reset();
        }
        // ... and stands still or moves as the window is seen.
        if (event == WEBKIT_LOAD_FINISHED) self->mark_page_still();
    }

    // ---- motion only where it is seen ----------------------------------------
    // The page's endless motion (the connect orb) is painted on the CPU frame
    // by frame. While the window is hidden, minimised or not the focused one,
    // the page gets the class "corbellane-still" on its root element, and its
    // style sheet holds the motion there.

    void follow_window_sight() {
        auto changed = callback(on_window_sight_changed);
        g_signal_connect_swapped(window, "notify::is-active", changed, this);
        g_signal_connect_swapped(window, "map", changed, this);
        g_signal_connect_swapped(window, "unmap", changed, this);
        g_signal_connect_swapped(window, "window-state-event", changed, this);
    }

    static gboolean on_window_sight_changed(gpointer data) {
        static_cast<Impl*>(data)->mark_page_still();
        return FALSE;  // as a window-state handler: let others see the event
    }

    bool window_in_sight() const {
        if (!window || !gtk_widget_get_mapped(window) || !gtk_window_is_active(as<GtkWindow>(window))) return false;
        GdkWindow* surface = gtk_widget_get_window(window);
        return !surface || !(gdk_window_get_state(surface) & GDK_WINDOW_STATE_ICONIFIED);
    }

    void mark_page_still() {
        if (!view || shut_down) return;
        const bool still = !window_in_sight();
        if (page_still == still) return;
        page_still = still;
        const std::string script = std::string("document.documentElement.classList.toggle(\"corbellane-still\", ") +
                                   (still ? "true" : "false") + ");";
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    // ---- page messages: invoke and listen --------------------------------

    static gboolean on_page_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data) {
        auto* self = static_cast<Impl*>(data);
        webkit_script_message_reply_ref(reply);
        JSCContext* js = jsc_value_get_context(message);
        g_object_ref(js);
        auto answer = [reply, js](const lib::Answer& result) {
            std::string text = answer_envelope(result);
            on_main_thread([reply, js, text] {
                JSCValue* value = jsc_value_new_string(js, text.c_str());
                webkit_script_message_reply_return_value(reply, value);
                g_object_unref(value);
                webkit_script_message_reply_unref(reply);
                g_object_unref(js);
            });
        };
        char* json_text = jsc_value_to_json(message, 0);
        app::Json request = json_text ? app::Json::parse(json_text, nullptr, false) : app::Json();
        g_free(json_text);
        if (!request.is_object() || !request.contains("kind") || request["kind"] != "invoke" ||
            !request.contains("cmd") || !request["cmd"].is_string()) {
            answer(platform::fail("the page sent a message the program does not understand"));
            return TRUE;
        }
        std::string name = request["cmd"].get<std::string>();
        app::Json args = request.contains("args") ? request["args"] : app::Json::object();
        if (!args.is_object()) args = app::Json::object();
        // Only the program's own page, in the program's one window, reaches
        // its commands and the granted built-ins.
        const app_context::Caller caller{self->context.main_window().label,
                                         is_own_page(webkit_web_view_get_uri(self->view))};
        auto judged = app_context::judge_call(self->context.grant, name, caller);
        switch (judged.kind) {
            case app_context::Judgement::refused:
                answer(platform::fail(judged.refusal));
                break;
            case app_context::Judgement::program:
                self->dispatcher->invoke(name, std::move(args), answer);
                break;
            case app_context::Judgement::built_in:
                answer(self->built_in(judged, lib::Call{name, std::move(args), *self->handle, self->states}));
                break;
        }
        return TRUE;
    }

    lib::Answer built_in(const app_context::Judgement& judged, const lib::Call& call) {
        if (judged.facility == "event" && judged.command == "listen") {
            auto id = listeners.listen(call);
            if (id) flush_queued(call.args["event"].get<std::string>());
            return id;
        }
        if (judged.facility == "event" && judged.command == "unlisten") return listeners.unlisten(call);
        if (judged.facility == "opener" && judged.command == "open_url") {
            auto url = url_to_open(context.grant, call);
            if (!url) return std::move(url).take_error();
            GdkAppLaunchContext* launch =
                gdk_display_get_app_launch_context(window ? gtk_widget_get_display(window) : gdk_display_get_default());
            gdk_app_launch_context_set_timestamp(launch, GDK_CURRENT_TIME);
            auto opened = open_for_user(*url, G_APP_LAUNCH_CONTEXT(launch));
            g_object_unref(launch);
            if (!opened) return std::move(opened).take_error();
            return app::Json();
        }
        return platform::fail(not_available(call.cmd));
    }

    void flush_queued(const std::string& event) {
        auto it = queued.find(event);
        if (it == queued.end()) return;
        std::deque<app::Json> waiting = std::move(it->second);
        queued.erase(it);
        for (const auto& payload : waiting) deliver(event, payload);
    }

    void deliver(const std::string& event, const app::Json& payload) {
        if (!view) return;
        const std::string script = event_delivery_script(event, listeners.of(event), payload);
        webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr, nullptr, nullptr);
    }

    void emit(const std::string& event, const app::Json& payload) {
        on_main_thread([this, event, payload] {
            if (shut_down) return;
            if (!listeners.of(event).empty()) {
                deliver(event, payload);
                return;
            }
            auto& queue = queued[event];
            queue.push_back(payload);
            if (queue.size() > kQueuedEventsPerName) queue.pop_front();
        });
    }

    // ---- automation (WebKitWebDriver) ------------------------------------

    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        WebKitApplicationInfo* info = webkit_application_info_new();
        webkit_application_info_set_name(info, self->context.config.product_name.c_str());
        const auto& v = self->context.package.version;
        webkit_application_info_set_version(info, v.major, v.minor, v.patch);
        webkit_automation_session_set_application_info(session, info);
        webkit_application_info_unref(info);
        g_signal_connect(session, "create-web-view", callback(on_create_web_view), self);
    }

    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) {
        return static_cast<Impl*>(data)->view;
    }

    static void on_view_close(WebKitWebView*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        if (self->window) gtk_widget_destroy(self->window);
    }

    // ---- the main window --------------------------------------------------

    static gboolean on_window_delete(GtkWidget* widget, GdkEvent*, gpointer) {
        // Closing only hides the window; the program goes on in the tray.
        // Where no tray shows the indicator, a hidden window could not be
        // reached again while the program may still hold the desktop's
        // proxy: it is minimised instead.
        if (tray_host_present())
            hide_window(as<GtkWindow>(widget));
        else
            gtk_window_iconify(as<GtkWindow>(widget));
        return TRUE;
    }

    // Whether a tray that shows indicators (a StatusNotifier host) is on the
    // session bus: asked of the watcher the hosts register with.
    static bool tray_host_present() {
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        if (!bus) return false;
        GVariant* reply = g_dbus_connection_call_sync(
            bus, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", "org.freedesktop.DBus.Properties", "Get",
            g_variant_new("(ss)", "org.kde.StatusNotifierWatcher", "IsStatusNotifierHostRegistered"),
            G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, 2000, nullptr, nullptr);
        g_object_unref(bus);
        if (!reply) return false;
        GVariant* value = nullptr;
        g_variant_get(reply, "(v)", &value);
        const bool present = g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN) && g_variant_get_boolean(value);
        g_variant_unref(value);
        g_variant_unref(reply);
        return present;
    }

    static void on_window_destroy(GtkWidget*, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->window = nullptr;
        self->view = nullptr;
        lib::stop_everything(self->states);
    }

    // Hidden or shown, the window is fitted to the monitor it is on (or the
    // nearest one, when the one it was hidden on has gone) before it shows.
    void show_main_window() {
        if (!window) return;
        GtkWindow* w = as<GtkWindow>(window);
        place_for_showing(w);
        gtk_widget_show(window);
        gtk_window_deiconify(w);
        gtk_window_present(w);
    }

    void hide_main_window() {
        if (window) hide_window(as<GtkWindow>(window));
    }

    // ---- tray -------------------------------------------------------------

    void build_tray() {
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
        for (const auto& entry : kTrayMenu) {
            GtkWidget* item = entry.id ? gtk_menu_item_new_with_label(entry.text) : gtk_separator_menu_item_new();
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
        if (window) toggle_window_on_secondary_activation(tray, window);
        app_indicator_set_status(tray, APP_INDICATOR_STATUS_ACTIVE);
    }

    static void on_tray_item(GtkMenuItem* item, gpointer data) {
        auto* self = static_cast<Impl*>(data);
        self->tray_action(static_cast<const char*>(g_object_get_data(G_OBJECT(item), kTrayItemId)));
    }

    void tray_action(const std::string& id) {
        if (id == "open") {
            show_main_window();
        } else if (id == "hide") {
            hide_main_window();
        } else if (id == "quit") {
            lib::stop_everything(states);
            remove_tray_icon();
            request_exit(0);
        } else if (id == "diagnostics") {
            show_main_window();
            emit("tray-action", "open-diagnostics");
        } else if (id == "restore-proxy") {
            emit("tray-action", "restore-proxy");
        } else if (id == "toggle-connection") {
            emit("tray-action", "toggle-connection");
        }
    }

    void remove_tray_icon() {
        if (!tray) return;
        app_indicator_set_status(tray, APP_INDICATOR_STATUS_PASSIVE);
        g_object_unref(tray);
        tray = nullptr;
    }

    // ---- dialogs ----------------------------------------------------------

    std::optional<std::filesystem::path> ask_path(const app::FileDialog& dialog, bool save) {
        // Waiting here on the main thread would stop the very loop that shows
        // the dialog; only worker threads may ask.
        if (g_main_context_is_owner(g_main_context_default())) return std::nullopt;
        auto answer = std::make_shared<std::promise<std::optional<std::filesystem::path>>>();
        auto result = answer->get_future();
        {
            std::lock_guard lock(dialogs_mutex);
            if (dialogs_closed) return std::nullopt;
            pending_dialogs.push_back(answer);
        }
        on_main_thread([this, dialog, save, answer] { show_file_dialog(dialog, save, answer); });
        return result.get();
    }

    // Answers a waiting dialog once; false when it was answered already.
    bool settle_dialog(const std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>& answer,
                       std::optional<std::filesystem::path> value) {
        std::lock_guard lock(dialogs_mutex);
        auto it = std::find(pending_dialogs.begin(), pending_dialogs.end(), answer);
        if (it == pending_dialogs.end()) return false;
        pending_dialogs.erase(it);
        answer->set_value(std::move(value));
        return true;
    }

    struct OpenDialog {
        Impl* shell;
        std::shared_ptr<std::promise<std::optional<std::filesystem::path>>> answer;
    };

    void show_file_dialog(const app::FileDialog& dialog, bool save,
                          const std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>& answer) {
        if (shut_down) {
            settle_dialog(answer, std::nullopt);
            return;
        }
        GtkWidget* chooser = gtk_file_chooser_dialog_new(
            dialog.title.c_str(), window ? as<GtkWindow>(window) : nullptr,
            save ? GTK_FILE_CHOOSER_ACTION_SAVE : GTK_FILE_CHOOSER_ACTION_OPEN, "_Cancel", GTK_RESPONSE_CANCEL,
            save ? "_Save" : "_Open", GTK_RESPONSE_ACCEPT, nullptr);
        GtkFileChooser* files = as<GtkFileChooser>(chooser);
        if (!dialog.filter_pattern.empty()) {
            GtkFileFilter* filter = gtk_file_filter_new();
            gtk_file_filter_set_name(filter, dialog.filter_name.c_str());
            gchar** patterns = g_strsplit_set(dialog.filter_pattern.c_str(), "; ", -1);
            for (gchar** p = patterns; *p; ++p)
                if (**p) gtk_file_filter_add_pattern(filter, *p);
            g_strfreev(patterns);
            gtk_file_chooser_add_filter(files, filter);  // takes the filter
        }
        if (save) {
            gtk_file_chooser_set_do_overwrite_confirmation(files, TRUE);
            if (!dialog.proposed_name.empty()) gtk_file_chooser_set_current_name(files, dialog.proposed_name.c_str());
        }
        gtk_window_set_modal(as<GtkWindow>(chooser), TRUE);
        g_signal_connect_data(chooser, "response", callback(on_dialog_response), new OpenDialog{this, answer},
                              [](gpointer p, GClosure*) { delete static_cast<OpenDialog*>(p); }, GConnectFlags{});
        gtk_widget_show(chooser);
    }

    static void on_dialog_response(GtkDialog* chooser, gint response, gpointer data) {
        auto* open = static_cast<OpenDialog*>(data);
        std::optional<std::filesystem::path> path;
        if (response == GTK_RESPONSE_ACCEPT) {
            if (gchar* name = gtk_file_chooser_get_filename(as<GtkFileChooser>(chooser))) {
                path = std::filesystem::path(name);
                g_free(name);
            }
        }
        open->shell->settle_dialog(open->answer, std::move(path));
        gtk_widget_destroy(as<GtkWidget>(chooser));
    }

    // ---- exit -------------------------------------------------------------

    void request_exit(int code) {
        on_main_thread([this, code] {
            if (!exit_code) exit_code = code;
            g_application_quit(as<GApplication>(application));
        });
    }

    void shutdown() {
        // The loop is ending: stop everything once more (harmless after Quit)
        // and let no worker wait for a dialog that will never be shown.
        shut_down = true;
        if (page_reload_source != 0) g_source_remove(std::exchange(page_reload_source, 0));
        lib::stop_everything(states);
        remove_tray_icon();
        std::lock_guard lock(dialogs_mutex);
        dialogs_closed = true;
        for (auto& answer : pending_dialogs) answer->set_value(std::nullopt);
        pending_dialogs.clear();
    }
};

Shell::Shell(app_context::AppContext context, lib::AppStates& states, app::Paths paths)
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

int Shell::run(int argc, char** argv, lib::Dispatcher& dispatcher) {
    Impl& s = *impl_;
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
    // GApplication ends the program on an option it was not told of.
    std::vector<std::string> kept = known_arguments(argc, argv);
    std::vector<char*> kept_argv;
    for (auto& a : kept) kept_argv.push_back(a.data());
    kept_argv.push_back(nullptr);
    int status = g_application_run(app, static_cast<int>(kept.size()), kept_argv.data());
    return s.exit_code.value_or(status);
}

}  // namespace shell
