// Figures of the real window: the time from starting the program until its
// page shows (the page's background with something drawn on it), on a new
// user's empty home and on a home an earlier start has used; and the memory
// (PSS) of the program and all its helper processes once it has settled; and
// the CPU the shown, focused window takes once settled, not connected and then
// connected (Ctrl+Enter pressed, with the Velcor double beside the bench as the
// core, until the program's log says connected; the connected figure is -1
// without it), each over 20 s. CORBELLANE_BENCH_BREAKDOWN=1
// prints the CPU ticks of each process measured, to stderr.
// Needs an X display and a session bus: without DISPLAY it runs itself again
// under xvfb-run and dbus-run-session.
// usage: bench_window [PROGRAM] [RUNS]
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.hpp"

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// A window showing a page with text on it has many colours (the edges of its
// letters); a blank view or a bare background has one or two.
constexpr std::size_t kColoursOfAPage = 32;

fs::path own_folder() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// Every process below `root`, itself included.
std::vector<int> process_tree(int root) {
    std::map<int, std::vector<int>> children;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const auto name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream status(entry.path() / "status");
        for (std::string line; std::getline(status, line);)
            if (line.rfind("PPid:", 0) == 0) {
                children[std::atoi(line.c_str() + 5)].push_back(std::atoi(name.c_str()));
                break;
            }
    }
    std::vector<int> out{root};
    for (std::size_t i = 0; i < out.size(); ++i)
        for (int c : children[out[i]]) out.push_back(c);
    return out;
}

// PSS and private (unshared) memory in kB of one process; 0 when it is gone.
// PSS shares each library among every process on the machine that maps it, so
// it falls while other WebKit programs run; the private part does not.
struct Memory {
    long pss_kb = 0;
    long private_kb = 0;
};
Memory memory_of(int pid) {
    Memory m;
    std::ifstream in("/proc/" + std::to_string(pid) + "/smaps_rollup");
    for (std::string line; std::getline(in, line);) {
        if (line.rfind("Pss:", 0) == 0) m.pss_kb = std::atol(line.c_str() + 4);
        if (line.rfind("Private_Clean:", 0) == 0 || line.rfind("Private_Dirty:", 0) == 0)
            m.private_kb += std::atol(line.c_str() + line.find(':') + 1);
    }
    return m;
}

// User and system clock ticks of one process.
long cpu_ticks(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos) return 0;
    std::istringstream rest(text.substr(close + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; rest >> field; ++i) {
        if (i == 14) utime = std::atol(field.c_str());
        if (i == 15) {
            stime = std::atol(field.c_str());
            break;
        }
    }
    return utime + stime;
}

struct TreeFigures {
    long pss_kb = 0;
    long private_kb = 0;
    long ticks = 0;
    std::size_t processes = 0;
};
TreeFigures tree_figures(int root) {
    TreeFigures f;
    for (int pid : process_tree(root)) {
        const auto m = memory_of(pid);
        f.pss_kb += m.pss_kb;
        f.private_kb += m.private_kb;
        f.ticks += cpu_ticks(pid);
        ++f.processes;
    }
    return f;
}

// The largest mapped top-level window: the program's only one.
std::optional<XWindowAttributes> main_window(Display* display, Window& found) {
    Window root_return, parent;
    Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(display, DefaultRootWindow(display), &root_return, &parent, &children, &count)) return std::nullopt;
    std::optional<XWindowAttributes> best;
    for (unsigned i = 0; i < count; ++i) {
        XWindowAttributes a;
        if (!XGetWindowAttributes(display, children[i], &a) || a.map_state != IsViewable) continue;
        if (a.width < 200 || a.height < 200) continue;
        if (!best || a.width * a.height > best->width * best->height) {
            best = a;
            found = children[i];
        }
    }
    if (children) XFree(children);
    return best;
}

// Writes the picture as a binary PPM (CORBELLANE_BENCH_PICTURE names the file).
void save_picture(XImage* image) {
    const char* path = std::getenv("CORBELLANE_BENCH_PICTURE");
    if (!path) return;
    std::ofstream out(path, std::ios::binary);
    out << "P6\n" << image->width << " " << image->height << "\n255\n";
    for (int y = 0; y < image->height; ++y)
        for (int x = 0; x < image->width; ++x) {
            const unsigned long p = XGetPixel(image, x, y);
            const char rgb[3] = {static_cast<char>((p >> 16) & 0xff), static_cast<char>((p >> 8) & 0xff),
                                 static_cast<char>(p & 0xff)};
            out.write(rgb, 3);
        }
}

// Whether the window shows the page: enough colours that text or pictures are
// drawn, whatever the page's theme. `picture`: save what was seen.
bool page_shown(Display* display, bool picture = false) {
    Window window = 0;
    const auto attributes = main_window(display, window);
    if (!attributes) return false;
    XImage* image = XGetImage(display, window, 0, 0, static_cast<unsigned>(attributes->width),
                              static_cast<unsigned>(attributes->height), AllPlanes, ZPixmap);
    if (!image) return false;
    std::set<unsigned long> colours;
    for (int y = 0; y < image->height && colours.size() < kColoursOfAPage; y += 2)
        for (int x = 0; x < image->width && colours.size() < kColoursOfAPage; x += 2)
            colours.insert(XGetPixel(image, x, y) & 0xffffff);
    const bool shown = colours.size() >= kColoursOfAPage;
    if (picture || shown) save_picture(image);
    XDestroyImage(image);
    return shown;
}

struct RunFigures {
    double shown_ms = -1;
    long settled_pss_kb = 0;
    long settled_private_kb = 0;
    std::size_t processes = 0;
    double settled_cpu_percent = 0;
    double connected_cpu_percent = -1;
};

// The CPU the program's own processes take over `span`, in % of one core: the
// window and its web processes, not a core beside them (`except` names it).
double cpu_percent_over(int root, std::chrono::milliseconds span, const std::string& except = {}) {
    auto own_ticks = [&] {
        std::map<int, long> ticks;
        for (int pid : process_tree(root)) {
            std::error_code ec;
            const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
            if (!except.empty() && !ec && exe.filename() == except) continue;
            ticks[pid] = cpu_ticks(pid);
        }
        return ticks;
    };
    const auto before = own_ticks();
    const auto start = Clock::now();
    std::this_thread::sleep_for(span);
    const auto after = own_ticks();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    long spent = 0;
    for (const auto& [pid, ticks] : after)
        if (auto was = before.find(pid); was != before.end()) {
            spent += ticks - was->second;
            if (std::getenv("CORBELLANE_BENCH_BREAKDOWN")) {
                std::error_code ec;
                std::fprintf(stderr, "  %s: %ld ticks\n",
                             fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).filename().c_str(),
                             ticks - was->second);
            }
        }
    return 100.0 * static_cast<double>(spent) / static_cast<double>(sysconf(_SC_CLK_TCK)) / seconds;
}

// Gives the program's window the keyboard, as a user's click would: a window
// out of focus stands its animations still, which would flatter the figures.
void focus_window(Display* display) {
    Window window = 0;
    if (!main_window(display, window)) return;
    XRaiseWindow(display, window);
    XSetInputFocus(display, window, RevertToParent, CurrentTime);
    XSync(display, False);
}

// Ctrl+Enter into the focused window: the page's connect.
void press_ctrl_enter(Display* display) {
    const KeyCode ctrl = XKeysymToKeycode(display, XK_Control_L);
    const KeyCode enter = XKeysymToKeycode(display, XK_Return);
    XTestFakeKeyEvent(display, ctrl, True, CurrentTime);
    XTestFakeKeyEvent(display, enter, True, CurrentTime);
    XTestFakeKeyEvent(display, enter, False, CurrentTime);
    XTestFakeKeyEvent(display, ctrl, False, CurrentTime);
    XSync(display, False);
}

// Whether a process of the tree runs `name` (the core's double once connected).
bool runs(int root, const std::string& name) {
    for (int pid : process_tree(root)) {
        std::error_code ec;
        const auto exe = fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
        if (!ec && exe.filename() == name) return true;
    }
    return false;
}

// How long the settled window's CPU is measured, connected and not: the
// page's slowest timers (the latency samples, the chain's poll) fire every 4
// to 5 s, so a few seconds could fall between them.
constexpr auto kConnectedSpan = 20s;
constexpr auto kSettledSpan = 20s;

// The machine's load averages (1, 5 and 15 minutes), as /proc/loadavg says.
std::string load_average() {
    std::ifstream in("/proc/loadavg");
    std::string one, five, fifteen;
    in >> one >> five >> fifteen;
    return one + " " + five + " " + fifteen;
}

// Whether the program's log says it is connected now: it wrote the line it
// writes as the status turns connected, and no error or stop since.
bool log_says_connected(const fs::path& log) {
    std::ifstream in(log);
    bool connected = false;
    for (std::string line; std::getline(in, line);) {
        if (line.find("[supervisor/info] connected: the proxy at ") != std::string::npos) connected = true;
        else if (line.find("[supervisor/error]") != std::string::npos ||
                 (line.find("[supervisor/") != std::string::npos && line.find("stopped") != std::string::npos))
            connected = false;
    }
    return connected;
}

// The core's double and the profile that connects with it alone (no race, no
// retries), when the double is built beside the bench.
std::optional<fs::path> core_double() {
    const auto path = own_folder().parent_path() / "tests" / "doubles" / "velcor-double" / "velcor-double";
    if (!fs::exists(path)) return std::nullopt;
    return path;
}
void write_connect_profile(const fs::path& home) {
    const auto folder = home / "config" / "com.ostrelmark.corbellane" / "profiles";
    fs::create_directories(folder);
    std::ofstream(folder / "default.json") << R"({"autoRoute": false, "autoReconnect": false})";
}

// One start of the program with `home` as the user's folders: the time until
// the page shows, then the memory once it stopped growing, then a clean exit.
RunFigures run_once(Display* display, const fs::path& program, const fs::path& home, bool connect) {
    platform::ProcessSpec command;
    command.program = program;
    command.pipe_output = false;
    for (const char* sub : {"config", "cache", "data", "state", "runtime"}) fs::create_directories(home / sub);
    fs::permissions(home / "runtime", fs::perms::owner_all);
    command.set_env = {{"HOME", home.string()},
                       {"XDG_CONFIG_HOME", (home / "config").string()},
                       {"XDG_CACHE_HOME", (home / "cache").string()},
                       {"XDG_DATA_HOME", (home / "data").string()},
                       {"XDG_STATE_HOME", (home / "state").string()},
                       {"XDG_RUNTIME_DIR", (home / "runtime").string()},
                       {"NO_AT_BRIDGE", "1"}};
    const auto double_path = connect ? core_double() : std::nullopt;
    if (double_path) {
        command.set_env["CORBELLANE_CORE_PATH"] = double_path->string();
        write_connect_profile(home);
    }
    RunFigures figures;
    const auto started = Clock::now();
    auto spawned = platform::spawn(command);
    if (!spawned) {
        std::fprintf(stderr, "cannot start %s: %s\n", program.c_str(), spawned.error().c_str());
        std::exit(1);
    }
    auto& child = **spawned;
    while (Clock::now() - started < 60s) {
        if (page_shown(display)) {
            figures.shown_ms = std::chrono::duration<double, std::milli>(Clock::now() - started).count();
            break;
        }
        if (child.try_wait()) break;
        std::this_thread::sleep_for(5ms);
    }
    if (figures.shown_ms < 0) (void)page_shown(display, true);
    // Settled: the memory grew by less than 1 MB over a second (at most 20 s).
    long last = tree_figures(child.pid()).pss_kb;
    for (int i = 0; i < 20; ++i) {
        std::this_thread::sleep_for(1s);
        const long now = tree_figures(child.pid()).pss_kb;
        if (now - last < 1024) break;
        last = now;
    }
    focus_window(display);
    std::this_thread::sleep_for(2s);
    figures.settled_cpu_percent = cpu_percent_over(child.pid(), kSettledSpan);
    const auto after = tree_figures(child.pid());
    figures.settled_pss_kb = after.pss_kb;
    figures.settled_private_kb = after.private_kb;
    figures.processes = after.processes;
    if (double_path) {
        // One press: a second one while the connect is under way would stop
        // it. Connected: the program's log says so (the line it writes as the
        // status turns connected), and the core still runs at the end.
        const std::string name = double_path->filename().string();
        const fs::path log = home / "state" / "com.ostrelmark.corbellane" / "logs" / "core.log";
        focus_window(display);
        press_ctrl_enter(display);
        const auto asked = Clock::now();
        bool connected = false;
        while (!connected && Clock::now() - asked < 60s && !child.try_wait()) {
            connected = log_says_connected(log);
            if (!connected) std::this_thread::sleep_for(50ms);
        }
        if (connected) {
            // The first round trips drawn: then settled, and measured over a
            // span that holds several rounds of the page's slowest timers.
            std::this_thread::sleep_for(5s);
            focus_window(display);
            const double percent = cpu_percent_over(child.pid(), kConnectedSpan, name);
            if (runs(child.pid(), name) && log_says_connected(log)) figures.connected_cpu_percent = percent;
            else std::fprintf(stderr, "the connection ended while it was measured\n");
        } else {
            std::fprintf(stderr, "the program's log never said connected (%s)\n", log.c_str());
        }
    }
    ::kill(child.pid(), SIGTERM);
    if (!child.wait_for(20s)) child.terminate();
    return figures;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? -1 : v[v.size() / 2];
}

} // namespace

int main(int argc, char** argv) {
    if (!std::getenv("DISPLAY")) {
        const std::string self = fs::read_symlink("/proc/self/exe").string();
        std::vector<std::string> args = {"xvfb-run",         "-a", "-s", "-screen 0 1600x1000x24",
                                         "dbus-run-session", "--", self};
        for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
        std::vector<char*> c_args;
        for (auto& a : args) c_args.push_back(a.data());
        c_args.push_back(nullptr);
        ::execvp("xvfb-run", c_args.data());
        std::perror("xvfb-run");
        return 1;
    }
    const fs::path program = argc > 1 ? fs::path(argv[1]) : own_folder().parent_path() / "corbellane";
    const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "no X display\n");
        return 1;
    }
    // A window that goes away between the question and the picture is no
    // reason to stop.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    const fs::path scratch = fs::temp_directory_path() / ("bench-window-" + std::to_string(::getpid()));
    std::vector<double> fresh, used, fresh_pss, used_pss, fresh_private, used_private, fresh_cpu, used_cpu,
        connected_cpu;
    std::size_t processes = 0;
    const std::string load_before = load_average();
    for (int i = 0; i < runs; ++i) {
        const fs::path home = scratch / std::to_string(i);
        const auto first = run_once(display, program, home, false);
        const auto again = run_once(display, program, home, true);
        fresh.push_back(first.shown_ms);
        used.push_back(again.shown_ms);
        fresh_pss.push_back(static_cast<double>(first.settled_pss_kb) / 1024.0);
        used_pss.push_back(static_cast<double>(again.settled_pss_kb) / 1024.0);
        fresh_private.push_back(static_cast<double>(first.settled_private_kb) / 1024.0);
        used_private.push_back(static_cast<double>(again.settled_private_kb) / 1024.0);
        fresh_cpu.push_back(first.settled_cpu_percent);
        used_cpu.push_back(again.settled_cpu_percent);
        connected_cpu.push_back(again.connected_cpu_percent);
        processes = std::max(processes, again.processes);
        std::printf(
            "run %d: page shown after %7.0f ms on a new home, %7.0f ms on a used one; "
            "settled PSS %6.1f / %6.1f MB\n",
            i + 1, first.shown_ms, again.shown_ms, fresh_pss.back(), used_pss.back());
    }
    std::printf("\n%-40s %10s %10s %10s\n", "window (median of runs)", "new home", "used home", "worst");
    std::printf("%-40s %10.0f %10.0f %10.0f\n", "page shown after start, ms", median(fresh), median(used),
                std::max(*std::max_element(fresh.begin(), fresh.end()), *std::max_element(used.begin(), used.end())));
    std::printf("%-40s %10.1f %10.1f %10.1f\n", "PSS once settled, MB (all processes)", median(fresh_pss),
                median(used_pss),
                std::max(*std::max_element(fresh_pss.begin(), fresh_pss.end()),
                         *std::max_element(used_pss.begin(), used_pss.end())));
    std::printf("%-40s %10.1f %10.1f %10.1f\n", "of it private to the program, MB", median(fresh_private),
                median(used_private),
                std::max(*std::max_element(fresh_private.begin(), fresh_private.end()),
                         *std::max_element(used_private.begin(), used_private.end())));
    std::printf("%-40s %10.1f %10.1f\n", "CPU once settled, % of one core", median(fresh_cpu), median(used_cpu));
    std::printf("%-40s %10s %10.1f %10.1f\n", "CPU connected and settled, % of one core", "", median(connected_cpu),
                *std::max_element(connected_cpu.begin(), connected_cpu.end()));
    std::printf("processes: %zu; a run that never showed the page counts as -1\n", processes);
    std::printf("machine load (1, 5, 15 min): %s before, %s after\n", load_before.c_str(), load_average().c_str());
    XCloseDisplay(display);
    std::error_code ec;
    fs::remove_all(scratch, ec);
    return 0;
}
