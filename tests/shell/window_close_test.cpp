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
#include <fcntl.h>
#include <gio/gio.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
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
    // `set` is added to the environment; `prepare` writes into the home
    // (its folder given) before the program starts.
    explicit Program(const std::vector<std::string>& unset = {},
                     const std::vector<std::pair<std::string, std::string>>& set = {},
                     const std::function<void(const fs::path&)>& prepare = {},
                     const std::vector<std::string>& args = {}) {
        home_ = fs::temp_directory_path() /
                ("corbellane-close-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
        fs::create_directories(home_);
        for (const char* d : {"config", "state", "data", "cache", "runtime"}) fs::create_directories(home_ / d);
        fs::permissions(home_ / "runtime", fs::perms::owner_all);
        if (prepare) prepare(home_);
        std::vector<std::string> argv_text{kProgram.string()};
        argv_text.insert(argv_text.end(), args.begin(), args.end());
        std::vector<char*> argv;
        for (auto& a : argv_text) argv.push_back(a.data());
        argv.push_back(nullptr);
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
            for (const auto& [name, value] : set) ::setenv(name.c_str(), value.c_str(), 1);
            std::FILE* err = std::fopen((home_ / "stderr").c_str(), "w");
            if (err) ::dup2(fileno(err), 2);
            ::execv(kProgram.c_str(), argv.data());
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
    const fs::path& home() const { return home_; }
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
    // A window can go away between the tree's listing and the read of its
    // properties; that read then fails and the window is simply not the one
    // looked for, instead of Xlib's default handler ending the test.
    Display() : display_(XOpenDisplay(nullptr)) {
        XSetErrorHandler([](::Display*, XErrorEvent*) { return 0; });
    }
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

    // The width and height of the largest picture in the window's icon.
    std::pair<long, long> icon_size(Window w) {
        const Atom icon_atom = XInternAtom(display_, "_NET_WM_ICON", False);
        Atom type = 0;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        std::pair<long, long> largest{0, 0};
        if (XGetWindowProperty(display_, w, icon_atom, 0, 1 << 20, False, XA_CARDINAL, &type, &format, &items, &after,
                               &data) == Success &&
            data) {
            const auto* values = reinterpret_cast<const unsigned long*>(data);
            for (unsigned long i = 0; i + 2 <= items;) {
                const long width = static_cast<long>(values[i]), height = static_cast<long>(values[i + 1]);
                if (width * height > largest.first * largest.second) largest = {width, height};
                i += 2 + static_cast<unsigned long>(width * height);
            }
        }
        if (data) XFree(data);
        return largest;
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

// Whether `name` is ours on `bus` now (as its primary owner, none waiting).
bool own_name(GDBusConnection* bus, const char* name) {
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
        g_variant_new("(su)", name, 4u), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, nullptr);
    guint32 result = 0;
    if (reply) {
        g_variant_get(reply, "(u)", &result);
        g_variant_unref(reply);
    }
    return result == 1;
}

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
        owned_ = own_name(bus, "org.kde.StatusNotifierWatcher");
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

TEST_F(WindowClose, TheWindowAndTheTrayShowTheProgramsOwnIcon) {
    Program program;
    const Window w = shown_window(program);
    ASSERT_NE(w, 0u);
    // The hicolor icon at 128 pixels, not a 16-pixel stand-in.
    EXPECT_TRUE(eventually([&] { return display.icon_size(w) == std::make_pair(128L, 128L); }))
        << display.icon_size(w).first << "x" << display.icon_size(w).second;
    // The indicator takes its picture from this file: a PNG's width and height stand at bytes 16 to 23.
    const fs::path tray = program.home() / "runtime" / "com.ostrelmark.corbellane" / "corbellane-tray.png";
    ASSERT_TRUE(eventually([&] { return fs::exists(tray); })) << program.stderr_text();
    std::ifstream in(tray, std::ios::binary);
    unsigned char head[24] = {};
    in.read(reinterpret_cast<char*>(head), sizeof head);
    EXPECT_EQ((head[16] << 24 | head[17] << 16 | head[18] << 8 | head[19]), 128);
    EXPECT_EQ((head[20] << 24 | head[21] << 16 | head[22] << 8 | head[23]), 128);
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

// ---- the ways out while connected ------------------------------------

const fs::path kVelcorDouble =
    fs::path(CORBELLANE_TEST_BIN_DIR) / "tests" / "doubles" / "velcor-double" / "velcor-double";
constexpr const char* kIdentifier = "com.ostrelmark.corbellane";
constexpr const char* kTrayMenuPath = "/org/ayatana/NotificationItem/corbellane/Menu";

// A program of the test's own (Xvfb, a session bus), started with a
// descriptor it writes its name to once it is ready, and ended as a
// session's end ends it.
class Server {
public:
    Server(std::vector<std::string> args, const std::string& fd_option) {
        int fds[2];
        EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
        args.insert(args.begin() + 1, {fd_option, std::to_string(fds[1])});
        start(args, fds[1], {});
        ::close(fds[1]);
        pollfd ready{fds[0], POLLIN, 0};
        char buf[512];
        while (::poll(&ready, 1, 30000) == 1) {
            const ssize_t got = ::read(fds[0], buf, sizeof buf);
            if (got <= 0) break;
            name_.append(buf, static_cast<std::size_t>(got));
            if (name_.find('\n') != std::string::npos) break;
        }
        ::close(fds[0]);
        while (!name_.empty() && (name_.back() == '\n' || name_.back() == '\0')) name_.pop_back();
    }
    // A server that says nothing when it is ready: `ready` answers its name
    // once it is, "" until then. `env` is added to its environment.
    Server(std::vector<std::string> args, const std::vector<std::pair<std::string, std::string>>& env,
           const std::function<std::string()>& ready) {
        start(args, -1, env);
        eventually([&] { return !(name_ = ready()).empty(); }, 30s);
    }
    ~Server() { end(); }
    const std::string& name() const { return name_; }
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    void start(std::vector<std::string>& args, int keep_fd,
               const std::vector<std::pair<std::string, std::string>>& env) {
        pid_ = ::fork();
        if (pid_ == 0) {
            if (keep_fd >= 0) ::fcntl(keep_fd, F_SETFD, 0);
            for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> argv;
            for (auto& a : args) argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execvp(argv[0], argv.data());
            ::_exit(127);
        }
    }

    int pid_ = -1;
    std::string name_;
};

// Whether `program` is found on the PATH.
bool on_path(const std::string& program) {
    return std::system(("command -v '" + program + "' >/dev/null 2>&1").c_str()) == 0;
}

// GNOME's proxy settings of a home, through gsettings on its keyfile.
std::string gsettings(const fs::path& home, const std::string& args) {
    const std::string command = "GSETTINGS_BACKEND=keyfile XDG_CONFIG_HOME='" + (home / "config").string() +
                                "' /usr/bin/gsettings " + args + " 2>&1";
    std::string out;
    if (std::FILE* p = ::popen(command.c_str(), "r")) {
        char buf[512];
        for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, got);
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Clicks the tray menu's item of that label, on the program's connection.
bool click_tray_item(GDBusConnection* bus, const char* label) {
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kIdentifier, kTrayMenuPath, "com.canonical.dbusmenu", "GetLayout",
                                    g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), nullptr,
                                    G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (!reply) return false;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    gint32 found = -1;
    for (gsize i = 0; i < g_variant_n_children(children) && found < 0; ++i) {
        GVariant* boxed = g_variant_get_child_value(children, i);
        GVariant* item = g_variant_get_variant(boxed);
        gint32 id = 0;
        GVariant* props = nullptr;
        g_variant_get_child(item, 0, "i", &id);
        props = g_variant_get_child_value(item, 1);
        const gchar* text = nullptr;
        if (g_variant_lookup(props, "label", "&s", &text) && g_strcmp0(text, label) == 0) found = id;
        g_variant_unref(props);
        g_variant_unref(item);
        g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    if (found < 0) return false;
    GVariant* done = g_dbus_connection_call_sync(bus, kIdentifier, kTrayMenuPath, "com.canonical.dbusmenu", "Event",
                                                 g_variant_new("(isvu)", found, "clicked", g_variant_new_int32(0), 0u),
                                                 nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (done) g_variant_unref(done);
    return done != nullptr;
}

// The names of the actions the application exports (org.gtk.Actions.List).
std::vector<std::string> exported_actions(GDBusConnection* bus) {
    GVariant* reply =
        g_dbus_connection_call_sync(bus, kIdentifier, "/com/ostrelmark/corbellane", "org.gtk.Actions", "List", nullptr,
                                    G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    std::vector<std::string> names;
    if (!reply) return names;
    GVariantIter* iter = nullptr;
    const gchar* name = nullptr;
    g_variant_get(reply, "(as)", &iter);
    while (g_variant_iter_next(iter, "&s", &name)) names.emplace_back(name);
    g_variant_iter_free(iter);
    g_variant_unref(reply);
    return names;
}

enum class WayOut { display_ends, compositor_ends, bus_ends, sighup, quit_option };

struct WayOutCase {
    const char* what;
    WayOut way;
    const char* said; // on standard error; "" for nothing
};

// The window's display for one run: a virtual X display, or a headless
// Wayland compositor with a socket of its own; what the program is given to
// reach it, and what it is not.
struct SessionDisplay {
    explicit SessionDisplay(WayOut way) {
        if (way != WayOut::compositor_ends) {
            server.emplace(
                std::vector<std::string>{"Xvfb", "-screen", "0", "1280x900x24", "-nolisten", "tcp", "-noreset"},
                "-displayfd");
            if (!server->name().empty()) env = {{"DISPLAY", ":" + server->name()}};
            unset = {"WAYLAND_DISPLAY"};
            return;
        }
        runtime = fs::temp_directory_path() / ("corbellane-compositor-" + std::to_string(::getpid()));
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
        const fs::path socket = runtime / "wayland-corbellane";
        server.emplace(std::vector<std::string>{"weston", "--backend=headless-backend.so",
                                                "--socket=" + socket.filename().string(), "--idle-time=0"},
                       std::vector<std::pair<std::string, std::string>>{{"XDG_RUNTIME_DIR", runtime.string()}},
                       [socket] { return fs::exists(socket) ? socket.string() : std::string(); });
        if (!server->name().empty()) env = {{"WAYLAND_DISPLAY", server->name()}, {"GDK_BACKEND", "wayland"}};
        unset = {"DISPLAY"};
    }
    ~SessionDisplay() {
        server.reset();
        std::error_code ec;
        if (!runtime.empty()) fs::remove_all(runtime, ec);
    }
    std::optional<Server> server;
    fs::path runtime;
    std::vector<std::pair<std::string, std::string>> env;
    std::vector<std::string> unset;
};

// Connected with "Whole machine" on (GNOME's proxy at the program's bridge),
// the program is ended one way a desktop session ends it, or as a user
// without a tray quits it: the user's own GNOME values are back, no backup
// is left, the exit status is 0, and the way it ended is said.
void leave_while_connected(const WayOutCase& c, int run) {
    SCOPED_TRACE(c.what);
    SessionDisplay display(c.way);
    ASSERT_FALSE(display.env.empty()) << "the display server did not start";
    std::optional<Server> own_bus;
    if (c.way == WayOut::bus_ends) {
        own_bus.emplace(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile"},
                        "--print-address");
        ASSERT_FALSE(own_bus->name().empty()) << "dbus-daemon did not start";
    }
    const std::string bus_address = own_bus ? own_bus->name() : std::string(std::getenv("DBUS_SESSION_BUS_ADDRESS"));
    GDBusConnection* bus =
        g_dbus_connection_new_for_address_sync(bus_address.c_str(),
                                               GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                               nullptr, nullptr, nullptr);
    ASSERT_NE(bus, nullptr);
    g_dbus_connection_set_exit_on_close(bus, FALSE);

    const auto prepare = [](const fs::path& home) {
        gsettings(home, "set org.gnome.system.proxy mode 'auto'");
        gsettings(home, "set org.gnome.system.proxy autoconfig-url 'http://wpad.corp/proxy.pac'");
        const fs::path profiles = home / "config" / kIdentifier / "profiles";
        fs::create_directories(profiles);
        std::ofstream(profiles / "default.json")
            << R"({"autoRoute": false, "autoReconnect": false, "systemProxy": true})";
    };
    // The core's runs: the first is the page's check of the core, made
    // once the stored profile is loaded.
    const fs::path record = fs::temp_directory_path() / ("corbellane-leaving-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(run) + ".record");
    fs::remove(record);
    std::vector<std::string> unset = display.unset;
    unset.push_back("VELCOR_DOUBLE_SCRIPT");
    std::vector<std::pair<std::string, std::string>> env = display.env;
    env.insert(env.end(), {{"DBUS_SESSION_BUS_ADDRESS", bus_address},
                           {"XDG_CURRENT_DESKTOP", "GNOME"},
                           {"CORBELLANE_CORE_PATH", kVelcorDouble.string()},
                           {"VELCOR_DOUBLE_RECORD", record.string()}});
    Program program(unset, env, prepare);
    const fs::path backup = program.home() / "config" / kIdentifier / "system-proxy-backup.json";
    ASSERT_EQ(gsettings(program.home(), "get org.gnome.system.proxy mode"), "'auto'");

    // Quit is there without a tray host: the application's own action.
    ASSERT_TRUE(eventually([&] {
        const auto names = exported_actions(bus);
        return std::find(names.begin(), names.end(), "quit") != names.end();
    })) << program.stderr_text();
    ASSERT_TRUE(eventually([&] { return fs::exists(record) && fs::file_size(record) > 0; })) << program.stderr_text();
    // The tray's Connect (its menu is on the bus with no host to show it).
    ASSERT_TRUE(eventually([&] { return click_tray_item(bus, "Connect / Disconnect"); })) << program.stderr_text();
    ASSERT_TRUE(eventually([&] {
        return fs::exists(backup) && gsettings(program.home(), "get org.gnome.system.proxy mode") == "'manual'";
    })) << program.stderr_text();

    switch (c.way) {
        case WayOut::display_ends:
        case WayOut::compositor_ends:
            display.server->end();
            break;
        case WayOut::bus_ends:
            own_bus->end();
            break;
        case WayOut::sighup:
            ::kill(program.pid(), SIGHUP);
            break;
        case WayOut::quit_option: {
            Program quit({}, {display.env.front(), {"DBUS_SESSION_BUS_ADDRESS", bus_address}}, {}, {"--quit"});
            ASSERT_TRUE(quit.wait_exit(30s));
            EXPECT_EQ(quit.code(), 0) << quit.stderr_text();
            break;
        }
    }
    ASSERT_TRUE(program.wait_exit(60s)) << program.stderr_text();
    EXPECT_EQ(program.code(), 0) << program.stderr_text();
    const std::string err = program.stderr_text();
    if (*c.said) {
        EXPECT_NE(err.find(c.said), std::string::npos) << err;
    }
    EXPECT_EQ(gsettings(program.home(), "get org.gnome.system.proxy mode"), "'auto'") << err;
    EXPECT_EQ(gsettings(program.home(), "get org.gnome.system.proxy autoconfig-url"), "'http://wpad.corp/proxy.pac'");
    EXPECT_FALSE(fs::exists(backup)) << err;
    // And core.log says so: before, its last lines were lost at every way out.
    std::ifstream log(program.home() / "state" / kIdentifier / "logs" / "core.log");
    const std::string logged((std::istreambuf_iterator<char>(log)), {});
    EXPECT_NE(logged.find("[supervisor/info] system proxy restored"), std::string::npos) << logged;
    fs::remove(record);
    g_object_unref(bus);
}

bool can_leave_while_connected(std::string& why) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) why = "needs dbus-run-session";
    else if (!fs::exists("/usr/share/glib-2.0/schemas/org.gnome.system.proxy.gschema.xml"))
        why = "GNOME's proxy schema is not installed";
    return why.empty();
}

TEST(LeavingWhileConnected, EveryWayOutPutsTheDesktopsProxyBack) {
    std::string why;
    if (!can_leave_while_connected(why)) GTEST_SKIP() << why;
    ASSERT_TRUE(fs::exists(kVelcorDouble)) << kVelcorDouble;
    const WayOutCase cases[] = {
        {"the display ends", WayOut::display_ends, "corbellane: the display closed: stopping everything"},
        {"the session bus ends", WayOut::bus_ends, "corbellane: the session bus closed: stopping everything"},
        {"SIGHUP", WayOut::sighup, "corbellane: ended by SIGHUP: stopping everything"},
        {"corbellane --quit", WayOut::quit_option, ""},
    };
    for (const auto& c : cases) leave_while_connected(c, static_cast<int>(&c - cases));
}

// GDK's Wayland backend ends the process as soon as the compositor goes,
// with no hook of its own; the program still takes Quit's way out first.
TEST(LeavingWhileConnected, TheWaylandCompositorEndingPutsTheDesktopsProxyBack) {
    std::string why;
    if (!can_leave_while_connected(why)) GTEST_SKIP() << why;
    if (!on_path("weston")) GTEST_SKIP() << "needs weston (Debian's package weston) for a headless compositor";
    ASSERT_TRUE(fs::exists(kVelcorDouble)) << kVelcorDouble;
    leave_while_connected(
        {"the compositor ends", WayOut::compositor_ends, "corbellane: the display closed: stopping everything"}, 100);
}

// ---- logging out under GNOME's real settings store ----------------------

// A session manager answering as GNOME's does, on a bus of the test's own: it
// owns org.gnome.SessionManager, gives each client that registers an object
// of its own, and at a logout asks them all first (QueryEndSession), then ends
// the session (EndSession), each time waiting until every client has sent its
// EndSessionResponse. Other clients register beside the program (the
// accessibility bus's launcher, which answers at once): a manager that took
// any one answer as the program's would end the bus under its restore.
class FakeSessionManager {
public:
    explicit FakeSessionManager(const std::string& bus_address) {
        bus_ =
            g_dbus_connection_new_for_address_sync(bus_address.c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        if (!bus_) return;
        g_dbus_connection_set_exit_on_close(bus_, FALSE);
        thread_ = std::thread([this] { run(); });
        eventually([this] { return owned_.load(); }, 20s);
    }
    ~FakeSessionManager() {
        if (loop_) g_main_loop_quit(loop_);
        if (thread_.joinable()) thread_.join();
        if (bus_) g_object_unref(bus_);
    }
    bool owned() const { return owned_; }
    // Whether the program itself (by its application id) has registered.
    bool registered() const { return program_registered_; }
    // The logout: the query, then the end, each waited for until every
    // registered client answers it or the program is gone (`gone`), as
    // GNOME's waits before it ends the session. True when every client
    // answered the query.
    bool log_out(const std::function<bool()>& gone) {
        const int clients = clients_;
        for (int c = 0; c < clients; ++c) emit("QueryEndSession", c);
        if (!eventually([&] { return all_answered(clients, 1); }, 30s)) return false;
        for (int c = 0; c < clients; ++c) emit("EndSession", c);
        eventually([&] { return all_answered(clients, 2) || gone(); }, 30s);
        return true;
    }

private:
    static constexpr int kMostClients = 8;
    static constexpr const char* kManagerInterface =
        "<node><interface name='org.gnome.SessionManager'>"
        "<method name='RegisterClient'><arg type='s' direction='in'/><arg type='s' direction='in'/>"
        "<arg type='o' direction='out'/></method>"
        "<method name='UnregisterClient'><arg type='o' direction='in'/></method>"
        "</interface></node>";
    static constexpr const char* kClientInterface =
        "<node><interface name='org.gnome.SessionManager.ClientPrivate'>"
        "<method name='EndSessionResponse'><arg type='b' direction='in'/><arg type='s' direction='in'/></method>"
        "<signal name='QueryEndSession'><arg type='u'/></signal>"
        "<signal name='EndSession'><arg type='u'/></signal>"
        "<signal name='CancelEndSession'/><signal name='Stop'/>"
        "</interface></node>";

    static std::string client_path(int c) { return "/org/gnome/SessionManager/Client" + std::to_string(c + 1); }

    bool all_answered(int clients, int times) const {
        for (int c = 0; c < clients; ++c)
            if (responses_[c] < times) return false;
        return true;
    }

    void emit(const char* signal, int c) {
        g_dbus_connection_emit_signal(bus_, nullptr, client_path(c).c_str(), "org.gnome.SessionManager.ClientPrivate",
                                      signal, g_variant_new("(u)", 0u), nullptr);
        g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
    }

    static void on_call(GDBusConnection*, const gchar*, const gchar* path, const gchar*, const gchar* method,
                        GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
        auto* self = static_cast<FakeSessionManager*>(data);
        if (g_strcmp0(method, "RegisterClient") == 0) {
            if (self->clients_ >= kMostClients) {
                g_dbus_method_invocation_return_dbus_error(invocation, "org.gnome.SessionManager.Error",
                                                           "too many clients");
                return;
            }
            const gchar* app_id = nullptr;
            g_variant_get(parameters, "(&s&s)", &app_id, nullptr);
            const int c = self->clients_;
            if (g_strcmp0(app_id, kIdentifier) == 0) self->program_registered_ = true;
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(o)", client_path(c).c_str()));
            ++self->clients_;
            return;
        }
        if (g_strcmp0(method, "EndSessionResponse") == 0)
            for (int c = 0; c < kMostClients; ++c)
                if (client_path(c) == path) ++self->responses_[c];
        g_dbus_method_invocation_return_value(invocation, nullptr);
    }

    void run() {
        GMainContext* context = g_main_context_new();
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GDBusNodeInfo* manager = g_dbus_node_info_new_for_xml(kManagerInterface, nullptr);
        GDBusNodeInfo* client = g_dbus_node_info_new_for_xml(kClientInterface, nullptr);
        static const GDBusInterfaceVTable vtable{on_call, nullptr, nullptr, {}};
        g_dbus_connection_register_object(bus_, "/org/gnome/SessionManager", manager->interfaces[0], &vtable, this,
                                          nullptr, nullptr);
        for (int c = 0; c < kMostClients; ++c)
            g_dbus_connection_register_object(bus_, client_path(c).c_str(), client->interfaces[0], &vtable, this,
                                              nullptr, nullptr);
        owned_ = own_name(bus_, "org.gnome.SessionManager");
        g_main_loop_run(loop_);
        g_dbus_node_info_unref(manager);
        g_dbus_node_info_unref(client);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    GDBusConnection* bus_ = nullptr;
    std::thread thread_;
    GMainLoop* loop_ = nullptr;
    std::atomic<bool> owned_{false};
    std::atomic<bool> program_registered_{false};
    std::atomic<int> clients_{0};
    std::array<std::atomic<int>, kMostClients> responses_{};
};

const fs::path kHarness = fs::path(CORBELLANE_TEST_BIN_DIR) / "tools" / "corbellane-harness" / "corbellane-harness";

// One session's bus, its dconf service keeping the settings of `home`.
struct SessionBus {
    explicit SessionBus(const fs::path& home)
        : daemon(std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile"}, "--print-address") {
        connection =
            g_dbus_connection_new_for_address_sync(daemon.name().c_str(),
                                                   GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                                                   nullptr, nullptr, nullptr);
        if (!connection) return;
        g_dbus_connection_set_exit_on_close(connection, FALSE);
        // The dconf service the bus starts writes where the program reads.
        GVariantBuilder vars;
        g_variant_builder_init(&vars, G_VARIANT_TYPE("a{ss}"));
        g_variant_builder_add(&vars, "{ss}", "XDG_CONFIG_HOME", (home / "config").c_str());
        g_variant_builder_add(&vars, "{ss}", "XDG_RUNTIME_DIR", (home / "runtime").c_str());
        GVariant* done = g_dbus_connection_call_sync(connection, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                     "org.freedesktop.DBus", "UpdateActivationEnvironment",
                                                     g_variant_new("(a{ss})", &vars), nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                     10000, nullptr, nullptr);
        if (done) g_variant_unref(done);
    }
    ~SessionBus() {
        if (connection) g_object_unref(connection);
    }
    Server daemon;
    GDBusConnection* connection = nullptr;
};

// A command run with GNOME's settings in dconf, on `bus`, for the folders of
// `home`; its output, both streams, without the last line end.
std::string in_dconf_session(const fs::path& home, const std::string& bus, const std::string& command) {
    const std::string line = "GSETTINGS_BACKEND=dconf XDG_CONFIG_HOME='" + (home / "config").string() +
                             "' XDG_STATE_HOME='" + (home / "state").string() + "' XDG_RUNTIME_DIR='" +
                             (home / "runtime").string() + "' DBUS_SESSION_BUS_ADDRESS='" + bus + "' " + command +
                             " </dev/null 2>&1";
    std::string out;
    if (std::FILE* p = ::popen(line.c_str(), "r")) {
        char buf[512];
        for (std::size_t got; (got = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, got);
        ::pclose(p);
    }
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
}

// Connected with the desktop's proxy set in dconf, the session ends: with a
// session manager that asks first, the program puts the user's values back
// then, while the bus is there; with none, the bus ends first, the values
// cannot be written, and the next start puts them back from the backup.
void log_out_under_dconf(bool with_manager) {
    SCOPED_TRACE(with_manager ? "a session manager asks first" : "the bus ends first");
    SessionDisplay display(WayOut::display_ends);
    ASSERT_FALSE(display.env.empty()) << "the display server did not start";
    std::optional<SessionBus> bus;
    std::string address;
    const auto prepare = [&](const fs::path& home) {
        bus.emplace(home);
        address = bus->daemon.name();
        in_dconf_session(home, address, "/usr/bin/gsettings set org.gnome.system.proxy mode 'auto'");
        in_dconf_session(home, address,
                         "/usr/bin/gsettings set org.gnome.system.proxy autoconfig-url 'http://wpad.corp/proxy.pac'");
        const fs::path profiles = home / "config" / kIdentifier / "profiles";
        fs::create_directories(profiles);
        std::ofstream(profiles / "default.json")
            << R"({"autoRoute": false, "autoReconnect": false, "systemProxy": true})";
    };
    std::optional<FakeSessionManager> manager;
    const fs::path record = fs::temp_directory_path() / ("corbellane-logout-" + std::to_string(::getpid()) + "-" +
                                                         std::to_string(with_manager) + ".record");
    fs::remove(record);
    std::vector<std::string> unset = display.unset;
    unset.push_back("VELCOR_DOUBLE_SCRIPT");
    std::vector<std::pair<std::string, std::string>> env = display.env;
    env.insert(env.end(), {{"GSETTINGS_BACKEND", "dconf"},
                           {"XDG_CURRENT_DESKTOP", "GNOME"},
                           {"CORBELLANE_CORE_PATH", kVelcorDouble.string()},
                           {"VELCOR_DOUBLE_RECORD", record.string()}});
    // The bus is made in the home before the program starts, and named in
    // the environment it is started with.
    Program program(unset, env, [&](const fs::path& home) {
        prepare(home);
        env.emplace_back("DBUS_SESSION_BUS_ADDRESS", address);
        if (with_manager) manager.emplace(address);
    });
    const fs::path& home = program.home();
    const fs::path backup = home / "config" / kIdentifier / "system-proxy-backup.json";
    const auto mode = [&] {
        return in_dconf_session(home, address, "/usr/bin/gsettings get org.gnome.system.proxy mode");
    };
    ASSERT_TRUE(bus && bus->connection) << "dbus-daemon did not start";
    ASSERT_EQ(mode(), "'auto'");
    if (with_manager) {
        ASSERT_TRUE(manager->owned());
        ASSERT_TRUE(eventually([&] { return manager->registered(); })) << program.stderr_text();
    }
    ASSERT_TRUE(eventually([&] { return fs::exists(record) && fs::file_size(record) > 0; })) << program.stderr_text();
    ASSERT_TRUE(eventually([&] { return click_tray_item(bus->connection, "Connect / Disconnect"); }))
        << program.stderr_text();
    ASSERT_TRUE(eventually([&] { return fs::exists(backup) && mode() == "'manual'"; })) << program.stderr_text();

    if (with_manager) {
        ASSERT_TRUE(manager->log_out([&] { return program.wait_exit(0s); })) << program.stderr_text();
    }
    manager.reset();
    bus->daemon.end(); // the session's bus goes, as at the end of every session
    ASSERT_TRUE(program.wait_exit(60s)) << program.stderr_text();
    EXPECT_EQ(program.code(), 0) << program.stderr_text();
    const std::string err = program.stderr_text();
    if (with_manager) {
        EXPECT_NE(err.find("corbellane: the session is ending: stopping everything"), std::string::npos) << err;
        EXPECT_EQ(mode(), "'auto'") << err;
        EXPECT_FALSE(fs::exists(backup)) << err;
    } else {
        // Nothing could be written: the desktop points at a dead port and
        // the backup keeps the user's values for the next start.
        EXPECT_EQ(mode(), "'manual'") << err;
        ASSERT_TRUE(fs::exists(backup)) << err;
        SessionBus next(home);
        const std::string started = in_dconf_session(home, next.daemon.name(), kHarness.string());
        EXPECT_NE(started.find("restored the system proxy left by an earlier run"), std::string::npos) << started;
        EXPECT_EQ(in_dconf_session(home, next.daemon.name(), "/usr/bin/gsettings get org.gnome.system.proxy mode"),
                  "'auto'");
        EXPECT_FALSE(fs::exists(backup));
    }
    EXPECT_EQ(in_dconf_session(home, address, "/usr/bin/gsettings get org.gnome.system.proxy autoconfig-url"),
              "'http://wpad.corp/proxy.pac'");
    fs::remove(record);
}

TEST(LeavingWhileConnected, ALogoutUnderDconfPutsTheProxyBackBeforeTheBusGoesOrAtTheNextStart) {
    std::string why;
    if (!can_leave_while_connected(why)) GTEST_SKIP() << why;
    if (!fs::exists("/usr/libexec/dconf-service"))
        GTEST_SKIP() << "needs dconf-service (Debian's package dconf-service)";
    ASSERT_TRUE(fs::exists(kVelcorDouble)) << kVelcorDouble;
    log_out_under_dconf(true);
    log_out_under_dconf(false);
}

TEST(LeavingWhileConnected, QuitWithNoCopyRunningSaysSo) {
    if (!std::getenv("DBUS_SESSION_BUS_ADDRESS")) GTEST_SKIP() << "needs dbus-run-session";
    Program quit({}, {}, {}, {"--quit"});
    ASSERT_TRUE(quit.wait_exit(30s));
    EXPECT_EQ(quit.code(), 0);
    EXPECT_NE(quit.stderr_text().find("corbellane: Corbellane is not running"), std::string::npos)
        << quit.stderr_text();
}

} // namespace
