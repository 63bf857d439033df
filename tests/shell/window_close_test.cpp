// The real program on a virtual display and a private session bus (the test
// runs under xvfb-run and dbus-run-session): closing the window leaves it
// reachable where no tray shows the indicator, hides it where one does, a
// middle click on the indicator hides the shown window and brings the hidden
// one back, and without a display the program says so in a sentence.
// GoogleTest before Xlib, whose macros (Bool, None, Status) would break it.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gio/gio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const fs::path kProgram = fs::path(CORBELLANE_TEST_BIN_DIR) / "corbellane";

bool eventually(const std::function<bool()>& condition, std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (condition()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return condition();
}

// The program with folders of its own, its standard error in a file.
class Program {
public:
    explicit Program(const std::vector<std::string>& unset = {}) {
        home_ = fs::temp_directory_path() /
                ("corbellane-close-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(home_);
        for (const char* d : {"config", "state", "data", "cache", "runtime"}) fs::create_directories(home_ / d);
        fs::permissions(home_ / "runtime", fs::perms::owner_all);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
            ::setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
            ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
            ::setenv("XDG_CACHE_HOME", (home_ / "cache").c_str(), 1);
            ::setenv("XDG_RUNTIME_DIR", (home_ / "runtime").c_str(), 1);
            ::setenv("GSETTINGS_BACKEND", "keyfile", 1);
            ::setenv("NO_AT_BRIDGE", "1", 1);
            for (const auto& name : unset) ::unsetenv(name.c_str());
            std::FILE* err = std::fopen((home_ / "stderr").c_str(), "w");
            if (err) ::dup2(fileno(err), 2);
            ::execl(kProgram.c_str(), kProgram.c_str(), static_cast<char*>(nullptr));
            ::_exit(127);
        }
    }
    ~Program() {
        if (pid_ > 0 && !exited_) {
            ::kill(pid_, SIGTERM);
            if (!wait_exit(30s)) {
                ::kill(pid_, SIGKILL);
                ::waitpid(pid_, nullptr, 0);
            }
        }
        std::error_code ec;
        fs::remove_all(home_, ec);
    }
    int pid() const { return pid_; }
    bool wait_exit(std::chrono::seconds limit) {
        return eventually(
            [&] {
                if (exited_) return true;
                int status = 0;
                if (::waitpid(pid_, &status, WNOHANG) == pid_) {
                    exited_ = true;
                    code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                }
                return exited_;
            },
            limit);
    }
    int code() const { return code_; }
    std::string stderr_text() const {
        std::ifstream in(home_ / "stderr");
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }

private:
    static inline int counter_ = 0;
    fs::path home_;
    int pid_ = -1;
    bool exited_ = false;
    int code_ = -1;
};

// The program's shown top-level window on the display, found by its process id.
class Display {
public:
    Display() : display_(XOpenDisplay(nullptr)) {}
    ~Display() {
        if (display_) XCloseDisplay(display_);
    }
    bool open() const { return display_ != nullptr; }

    Window window_of(int pid) {
        const Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", False);
        Window root = DefaultRootWindow(display_), parent = 0, *children = nullptr;
        unsigned count = 0;
        Window found = 0;
        if (!XQueryTree(display_, root, &root, &parent, &children, &count)) return 0;
        for (unsigned i = 0; i < count && !found; ++i) {
            Atom type = 0;
            int format = 0;
            unsigned long items = 0, after = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(display_, children[i], pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                                   &after, &data) == Success &&
                data && items == 1 && static_cast<int>(*reinterpret_cast<unsigned long*>(data)) == pid) {
                XTextProperty name{};
                // GDK's unmapped group leader carries the same name and pid.
                if (XGetWMName(display_, children[i], &name) && name.value &&
                    std::string(reinterpret_cast<char*>(name.value)) == "Corbellane" && viewable(children[i]))
                    found = children[i];
                if (name.value) XFree(name.value);
            }
            if (data) XFree(data);
        }
        if (children) XFree(children);
        return found;
    }

    bool viewable(Window w) {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, w, &attributes) && attributes.map_state == IsViewable;
    }

    // What the title bar's close button sends.
    void ask_to_close(Window w) {
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = static_cast<long>(XInternAtom(display_, "WM_DELETE_WINDOW", False));
        event.xclient.data.l[1] = CurrentTime;
        XSendEvent(display_, w, False, NoEventMask, &event);
        XFlush(display_);
    }

    // Whether the program asked to be minimised (what a window manager acts on).
    bool asked_to_iconify() { return iconify_requested_; }
    void watch_root_for_iconify() { XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask); }
    void read_events() {
        const Atom change_state = XInternAtom(display_, "WM_CHANGE_STATE", False);
        while (XPending(display_)) {
            XEvent event{};
            XNextEvent(display_, &event);
            if (event.type == ClientMessage && event.xclient.message_type == change_state &&
                event.xclient.data.l[0] == IconicState)
                iconify_requested_ = true;
        }
    }

private:
    ::Display* display_;
    bool iconify_requested_ = false;
};

// A StatusNotifier watcher on the test's bus that says a tray host is there.
class FakeTrayWatcher {
public:
    FakeTrayWatcher() {
        thread_ = std::thread([this] { run(); });
        eventually([this] { return owned_.load(); }, 20s);
    }
    ~FakeTrayWatcher() {
        if (loop_) g_main_loop_quit(loop_);
        thread_.join();
    }
    bool owned() const { return owned_; }

private:
    static constexpr const char* kInterface =
        "<node><interface name='org.kde.StatusNotifierWatcher'>"
        "<method name='RegisterStatusNotifierItem'><arg type='s' direction='in'/></method>"
        "<method name='RegisterStatusNotifierHost'><arg type='s' direction='in'/></method>"
        "<property name='RegisteredStatusNotifierItems' type='as' access='read'/>"
        "<property name='IsStatusNotifierHostRegistered' type='b' access='read'/>"
        "<property name='ProtocolVersion' type='i' access='read'/>"
        "<signal name='StatusNotifierItemRegistered'><arg type='s'/></signal>"
        "<signal name='StatusNotifierHostRegistered'/>"
        "</interface></node>";

    void run() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kInterface, nullptr);
        static const GDBusInterfaceVTable vtable{
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
               GDBusMethodInvocation* invocation,
               gpointer) { g_dbus_method_invocation_return_value(invocation, nullptr); },
            [](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
               gpointer) -> GVariant* {
                if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
                if (g_strcmp0(property, "ProtocolVersion") == 0) return g_variant_new_int32(0);
                return g_variant_new_strv(nullptr, 0);
            },
            nullptr,
            {}};
        g_dbus_connection_register_object(bus, "/StatusNotifierWatcher", node->interfaces[0], &vtable, nullptr, nullptr,
                                          nullptr);
        GVariant* reply =
            g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "RequestName", g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u),
                                        G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
        if (reply) {
            guint32 result = 0;
            g_variant_get(reply, "(u)", &result);
            owned_ = result == 1;
            g_variant_unref(reply);
        }
        g_main_loop_run(loop_);
        g_dbus_node_info_unref(node);
        g_object_unref(bus);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::atomic<bool> owned_{false};
};

// The indicator's bus name (the program's unique connection) and a call on it.
std::string bus_owner(const char* name) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetNameOwner",
        g_variant_new("(s)", name), G_VARIANT_TYPE("(s)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    std::string owner;
    if (reply) {
        const gchar* text = nullptr;
        g_variant_get(reply, "(&s)", &text);
        owner = text;
        g_variant_unref(reply);
    }
    g_object_unref(bus);
    return owner;
}

constexpr const char* kIndicatorPath = "/org/ayatana/NotificationItem/corbellane";

// Whether the indicator's object answers on the bus yet (it comes after the window).
bool indicator_on_bus(const std::string& owner) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GVariant* reply =
        g_dbus_connection_call_sync(bus, owner.c_str(), kIndicatorPath, "org.freedesktop.DBus.Properties", "Get",
                                    g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Id"), G_VARIANT_TYPE("(v)"),
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply) g_variant_unref(reply);
    g_object_unref(bus);
    return reply != nullptr;
}

bool middle_click_indicator(const std::string& owner) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(bus, owner.c_str(), kIndicatorPath, "org.kde.StatusNotifierItem",
                                                  "SecondaryActivate", g_variant_new("(ii)", 0, 0), nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, &error);
    if (error) {
        ADD_FAILURE() << error->message;
        g_error_free(error);
    }
    if (reply) g_variant_unref(reply);
    g_object_unref(bus);
    return reply != nullptr;
}

class WindowClose : public ::testing::Test {
protected:
    void SetUp() override {
        if (!std::getenv("DISPLAY") || !std::getenv("DBUS_SESSION_BUS_ADDRESS"))
            GTEST_SKIP() << "needs xvfb-run and dbus-run-session";
        ASSERT_TRUE(fs::exists(kProgram)) << kProgram;
        ASSERT_TRUE(display.open());
    }
    Window shown_window(Program& program) {
        Window w = 0;
        EXPECT_TRUE(eventually([&] { return (w = display.window_of(program.pid())) != 0 && display.viewable(w); }))
            << program.stderr_text();
        return w;
    }
    Display display;
};

TEST_F(WindowClose, WithoutATrayHostClosingMinimisesAndTheWindowStaysReachable) {
    display.watch_root_for_iconify();
    Program program;
    const Window w = shown_window(program);
    ASSERT_NE(w, 0u);
    display.ask_to_close(w);
    EXPECT_TRUE(eventually([&] {
        display.read_events();
        return display.asked_to_iconify();
    })) << "the program asks to be minimised";
    EXPECT_TRUE(display.viewable(w)) << "the window was hidden";
    EXPECT_FALSE(program.wait_exit(0s)) << "the program goes on";
}

TEST_F(WindowClose, WithATrayHostClosingHidesAndAMiddleClickOnTheIndicatorTogglesTheWindow) {
    FakeTrayWatcher watcher;
    ASSERT_TRUE(watcher.owned());
    Program program;
    const Window w = shown_window(program);
    ASSERT_NE(w, 0u);
    const std::string owner = bus_owner("com.ostrelmark.corbellane");
    ASSERT_FALSE(owner.empty());
    ASSERT_TRUE(eventually([&] { return indicator_on_bus(owner); })) << program.stderr_text();

    ASSERT_TRUE(middle_click_indicator(owner));
    EXPECT_TRUE(eventually([&] { return !display.viewable(w); })) << "a middle click hides the shown window";
    ASSERT_TRUE(middle_click_indicator(owner));
    EXPECT_TRUE(eventually([&] { return display.viewable(w); })) << "the next one shows it again";

    display.ask_to_close(w);
    EXPECT_TRUE(eventually([&] { return !display.viewable(w); })) << "the window is hidden";
    EXPECT_FALSE(program.wait_exit(0s)) << "the program goes on";
    ASSERT_TRUE(middle_click_indicator(owner));
    EXPECT_TRUE(eventually([&] { return display.viewable(w); })) << "a middle click shows the closed window again";
}

TEST(NoDisplay, TheProgramSaysInASentenceWhatIsMissingAndHowToStartIt) {
    Program program({"DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(program.wait_exit(60s));
    EXPECT_NE(program.code(), 0);
    const std::string text = program.stderr_text();
    EXPECT_NE(text.find("corbellane: no display could be opened"), std::string::npos) << text;
    EXPECT_NE(text.find("start Corbellane from your desktop session"), std::string::npos) << text;
    EXPECT_EQ(text.find("cannot open display"), std::string::npos) << text;
}

} // namespace
