#pragma once
// The window shell's one Impl, whose concerns lie in a file each:
// window_shell.cpp (start-up, the main window, exit), app_scheme.cpp (the
// page on app://), page_motion.cpp (motion only where it is seen),
// page_messages.cpp (invoke and listen), automation.cpp (WebKitWebDriver),
// tray.cpp, dialogs.cpp and leaving.cpp (the ways out but the tray's). Only those files include this header, and with
// it WebKit's. Every GTK, WebKit and JavaScriptCore call they make runs on
// the main thread; other threads hand work over with on_main_thread().
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "shell/built_ins.hpp"
#include "shell/shell.hpp"

namespace shell {

inline constexpr const char* kPageOrigin = "app://localhost";

// GLib's type-checking cast macros are C casts; these say the same thing.
template <class To, class From>
To* as(From* object) {
    return reinterpret_cast<To*>(object);
}
template <class F>
GCallback callback(F* function) {
    return reinterpret_cast<GCallback>(function);
}

// --quit: asks the copy that runs in this session (on the session bus under
// `identifier`) to quit as its Quit does; the exit status of this one.
int quit_running_copy(const std::string& identifier);

// Runs `work` on the main thread: at once when called there, else queued for
// the loop (never run on the calling thread, even when no loop runs).
void on_main_thread(std::function<void()> work);

struct Shell::Impl {
    const app_context::AppContext context;
    commands::AppStates& states;
    app::Paths paths;
    app::Timings timings;
    Shell* handle = nullptr;
    commands::Dispatcher* dispatcher = nullptr;

    GtkApplication* application = nullptr;
    bool automation = false;
    WebKitWebContext* web_context = nullptr;
    WebKitWebView* view = nullptr;
    GtkWidget* window = nullptr;
    AppIndicator* tray = nullptr;
    GtkWidget* tray_menu = nullptr;
    std::optional<int> exit_code;
    bool shut_down = false;                                             // main thread only
    bool leaving_said = false;                                          // main thread only
    std::optional<std::chrono::steady_clock::time_point> page_reloaded; // after a crash; main thread only
    guint page_reload_source = 0;   // a reload waiting out the spacing; main thread only
    std::optional<bool> page_still; // what the page was last told; main thread only

    // Events: only touched on the main thread. An event with no page
    // listener waits in `queued` until one registers.
    EventListeners listeners;
    std::map<std::string, std::deque<app::Json>> queued;

    // File dialogs waiting on worker threads; answered with nothing at shutdown.
    std::mutex dialogs_mutex;
    std::list<std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>> pending_dialogs;
    bool dialogs_closed = false;

    Impl(app_context::AppContext c, commands::AppStates& s, app::Paths p)
        : context(std::move(c)), states(s), paths(std::move(p)) {}

    // start-up (window_shell.cpp)
    static void on_startup(GApplication*, gpointer data);
    static void on_activate(GApplication*, gpointer data);
    static void on_shutdown(GApplication*, gpointer data);
    void startup();
    GdkPixbuf* icon_pixbuf() const;
    void set_default_icon();
    void build_web_context();
    void build_window();

    // the app:// scheme (app_scheme.cpp)
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data);
    static bool is_own_page(const char* uri);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                     gpointer);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data);
    static gboolean on_page_reload_due(gpointer data);
    void reload_page();
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer data);

    // motion only where it is seen (page_motion.cpp)
    void follow_window_sight();
    static gboolean on_window_sight_changed(gpointer data);
    bool window_in_sight() const;
    void mark_page_still();

    // page messages: invoke and listen (page_messages.cpp)
    static gboolean on_page_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                                    gpointer data);
    commands::Answer built_in(const app_context::Judgement& judged, const commands::Call& call);
    void flush_queued(const std::string& event);
    void deliver(const std::string& event, const app::Json& payload);
    void emit(const std::string& event, const app::Json& payload);

    // automation (automation.cpp)
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data);
    static WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data);
    static void on_view_close(WebKitWebView*, gpointer data);

    // the main window (window_shell.cpp)
    static gboolean on_window_delete(GtkWidget* widget, GdkEvent*, gpointer);
    static bool tray_host_present();
    static void on_window_destroy(GtkWidget*, gpointer data);
    void show_main_window();
    void hide_main_window();

    // tray (tray.cpp)
    void build_tray();
    static void on_tray_item(GtkMenuItem* item, gpointer data);
    void tray_action(const std::string& id);
    void remove_tray_icon();

    // dialogs (dialogs.cpp)
    std::optional<std::filesystem::path> ask_path(const app::FileDialog& dialog, bool save);
    bool settle_dialog(const std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>& answer,
                       std::optional<std::filesystem::path> value);
    void show_file_dialog(const app::FileDialog& dialog, bool save,
                          const std::shared_ptr<std::promise<std::optional<std::filesystem::path>>>& answer);
    static void on_dialog_response(GtkDialog* chooser, gint response, gpointer data);

    // exit (window_shell.cpp)
    void request_exit(int code);
    void shutdown();
    void close_for_exit();

    // the other ways out (leaving.cpp): the "quit" action, signals, the end
    // of the session bus and of the display. `reason`, when not empty, is
    // said on standard error.
    void add_quit_action();
    static gboolean on_context_menu(WebKitWebView*, WebKitContextMenu* menu, GdkEvent*, WebKitHitTestResult*,
                                    gpointer data);
    void watch_ways_out();
    void quit(const std::string& reason);
    [[noreturn]] void leave_without_display();

    // logging out (session_end.cpp): registered with the session manager
    // before the application runs, so that its query at the end of the
    // session takes Quit's way out while the session bus is still there.
    void hear_of_session_end();
};

} // namespace shell
