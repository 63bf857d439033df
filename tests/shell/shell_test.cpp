/*
 * Checks the parts of the window shell that can be tested without running the program: option
 * filtering, window fitting and placement, the JSON and script texts sent to the page, event
 * listeners, URL opening, the child environment and the context menu. The pure functions are
 * driven by tables of input and expected result, looped over inside one test. The built-in
 * commands run against a fixture holding a fake app. The link test is the one that goes outside
 * the process: it changes process-wide environment variables, registers a handler script in a
 * temporary folder and waits for the file that script writes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app_context/app_context.hpp"
#include "shell/arguments.hpp"
#include "shell/built_ins.hpp"
#include "shell/context_menu.hpp"
#include "shell/environment.hpp"
#include "shell/page_bridge.hpp"
#include "shell/shell.hpp"
#include "shell/window_fit.hpp"
#include "support/fake_app.hpp"

namespace {

using shell::PixelSize;

// GApplication is handed the two options the program knows and nothing else,
// so whatever a launcher adds never stops the program from starting.
TEST(Arguments, OnlyTheKnownOptionsReachTheApplication) {
    // Each pair is the argument list given and the list expected back. The program name in front
    // is kept, and in the last case the dropped --help sits between two known options, which shows
    // that the survivors keep their order.
    const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
        {{"corbellane"}, {"corbellane"}},
        {{"corbellane", "--no-such-option"}, {"corbellane"}},
        {{"corbellane", "%U", "file:///tmp/a.txt", "/tmp/b", "-x", "--", "--gapplication-service"}, {"corbellane"}},
        {{"corbellane", "--resume-full-tunnel", "--help", "--automation"},
         {"corbellane", "--resume-full-tunnel", "--automation"}},
    };
    for (const auto& [given, kept] : cases) {
        std::vector<std::string> copy = given;
        // These pointers lead into the strings of `copy`, so `copy` must stay alive and unresized
        // until the call returns. There is no closing null pointer here, so the count passed
        // alongside is the bound.
        std::vector<char*> argv;
        for (auto& a : copy) argv.push_back(a.data());
        // The given lists have 1, 2, 7 and 4 entries, so the size printed on failure is enough to
        // tell which case broke.
        EXPECT_EQ(shell::known_arguments(static_cast<int>(argv.size()), argv.data()), kept) << given.size();
    }
}

// The margin is 80 pixels on each axis: a monitor of 1920 by 1080 leaves 1840 by 1000. A window
// exactly that size yields no result, while one pixel more in width yields 1840. For a monitor 60
// pixels wide the subtraction would go below zero, and the expected width is 0.
TEST(WindowFit, OnlyAWindowLargerThanItsMonitorLessTheMarginIsResized) {
    struct Case {
        PixelSize outer, monitor;
        std::optional<PixelSize> inner;
    };
    const Case cases[] = {
        {{1356, 899}, {1280, 1024}, PixelSize{1200, 899}}, // the fitting side keeps its outer value
        {{1356, 899}, {1920, 1080}, std::nullopt},
        {{1840, 1000}, {1920, 1080}, std::nullopt}, // exactly at the limits
        {{1841, 1000}, {1920, 1080}, PixelSize{1840, 1000}},
        {{800, 600}, {60, 1080}, PixelSize{0, 600}}, // a monitor narrower than the margin
    };
    for (const auto& c : cases) {
        auto got = shell::fitted_inner_size(c.outer, c.monitor);
        // This has to be an ASSERT: when only one side holds a value, going on would dereference
        // an empty `c.inner`.
        ASSERT_EQ(got.has_value(), c.inner.has_value()) << c.outer.width << "x" << c.outer.height;
        if (got) {
            EXPECT_EQ(got->width, c.inner->width);
            EXPECT_EQ(got->height, c.inner->height);
        }
    }
}

// Every show places the window: only one too large for its monitor or lying
// wholly off it (left on a monitor since unplugged) is moved.
TEST(WindowFit, AShownWindowIsFittedAndBroughtOntoItsMonitor) {
    // `placed` is empty when the window must stay as it is. Inside a placement, an empty `inner`
    // means the window is moved but keeps its size.
    struct Case {
        shell::PixelRect frame, monitor;
        std::optional<shell::Placement> placed;
    };
    const shell::PixelRect full_hd{0, 0, 1920, 1080};
    // A placed window is centred on its monitor, counted from the monitor's own origin. An 800 by
    // 600 window on 1920 by 1080 gets (1920 - 800) / 2 = 560 and (1080 - 600) / 2 = 240, and a
    // monitor starting at x 1920 makes that 2480. A resized window is centred by its new size:
    // 1200 by 899 on 1280 by 1024 gives 40 and 62, the half pixel being dropped.
    const Case cases[] = {
        {{100, 50, 1356, 899}, full_hd, std::nullopt},
        {{100, 50, 1356, 899}, {0, 0, 1280, 1024}, shell::Placement{PixelSize{1200, 899}, 40, 62}},
        {{1800, 900, 800, 600}, full_hd, std::nullopt}, // partly off, still on it: left where the user put it
        {{3000, 100, 800, 600}, full_hd, shell::Placement{std::nullopt, 560, 240}},  // right of it
        {{-900, -700, 800, 600}, full_hd, shell::Placement{std::nullopt, 560, 240}}, // above and left of it
        {{2000, 100, 800, 600}, {1920, 0, 1920, 1080}, std::nullopt},                // on a second monitor
        {{100, 100, 800, 600}, {1920, 0, 1920, 1080}, shell::Placement{std::nullopt, 2480, 240}},
        {{5000, 3000, 2000, 900}, full_hd, shell::Placement{PixelSize{1840, 900}, 40, 90}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.frame.x) + "," + std::to_string(c.frame.y) + " " + std::to_string(c.frame.width) +
                     "x" + std::to_string(c.frame.height));
        const auto got = shell::placement_on_monitor(c.frame, c.monitor);
        ASSERT_EQ(got.has_value(), c.placed.has_value());
        // Both sides are known to be empty here, so there is no size or position left to compare.
        if (!got) continue;
        ASSERT_EQ(got->inner.has_value(), c.placed->inner.has_value());
        if (got->inner) {
            EXPECT_EQ(got->inner->width, c.placed->inner->width);
            EXPECT_EQ(got->inner->height, c.placed->inner->height);
        }
        EXPECT_EQ(got->x, c.placed->x);
        EXPECT_EQ(got->y, c.placed->y);
    }
}

// The bytes are read as unsigned because a signed char above 0x7f would be negative and slip
// through the comparison. Line breaks count as ASCII, so callers must look for those separately.
bool is_ascii(const std::string& s) {
    for (unsigned char c : s)
        if (c > 0x7f) return false;
    return true;
}

TEST(PageBridge, TextsFromChildProcessesNeverBreakWhatThePageIsSent) {
    // Log lines come from outside programs and need not be valid UTF-8.
    const std::string broken = "core said \xff\xfe</script>\"'\n\xe2\x80\xa8 done";
    app::Json payload = app::Json::array({{{"message", broken}}});
    std::string script;
    ASSERT_NO_THROW(script = shell::event_delivery_script("core-logs", {{1, 2}}, payload));
    // Pure ASCII output shows that the invalid bytes and U+2028 were both replaced or escaped.
    EXPECT_TRUE(is_ascii(script));
    EXPECT_EQ(script.find('\n'), std::string::npos);

    std::string envelope;
    ASSERT_NO_THROW(envelope = shell::answer_envelope(platform::fail(broken)));
    EXPECT_TRUE(is_ascii(envelope));
    auto parsed = app::Json::parse(envelope);
    EXPECT_TRUE(parsed.contains("error"));
    // Both sides are parsed before comparing, so spacing and key order in the envelope don't
    // matter.
    EXPECT_EQ(app::Json::parse(shell::answer_envelope(app::Json{{"os", "linux"}})),
              app::Json::parse(R"({"ok":{"os":"linux"}})"));
}

TEST(PageBridge, AnErrorOfAKindCarriesTheKindBesideItsSentence) {
    // Whole objects are compared, so the first case also proves that an error without a kind has
    // no `errorKind` key.
    const struct {
        platform::Error error;
        const char* envelope;
    } cases[] = {
        {platform::fail("the core is not running"), R"({"error":"the core is not running"})"},
        {platform::fail(platform::ErrorKind::permission_refused, "permission was refused"),
         R"({"error":"permission was refused","errorKind":"permission_refused"})"},
        {platform::fail(platform::ErrorKind::scan_cancelled, "the scan was cancelled"),
         R"({"error":"the scan was cancelled","errorKind":"scan_cancelled"})"},
        {platform::fail(platform::ErrorKind::unsupported_pair, "Velcor cannot be chained"),
         R"({"error":"Velcor cannot be chained","errorKind":"unsupported_pair"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.envelope);
        EXPECT_EQ(app::Json::parse(shell::answer_envelope(c.error)), app::Json::parse(c.envelope));
    }
}

// GoogleTest builds a new fixture for each test, so the app and command states start fresh every
// time.
struct BuiltIns : testing::Test {
    testing_support::FakeApp app;
    commands::AppStates states;
    commands::Call call(const std::string& name, app::Json args) {
        return commands::Call{name, std::move(args), app, states};
    }
};

TEST_F(BuiltIns, ListenersAreKeptPerEventUntilRemoved) {
    shell::EventListeners listeners;
    auto first = listeners.listen(
        call("plugin:event|listen", {{"event", "core-status"}, {"target", {{"kind", "Any"}}}, {"handler", 7}}));
    // This listener leaves out `target`, which the first one gave, and must be accepted all the
    // same.
    auto second = listeners.listen(call("plugin:event|listen", {{"event", "core-status"}, {"handler", 9}}));
    ASSERT_TRUE(first.ok() && second.ok());
    // Removal goes by this id, so two listeners of the same event must not share one.
    EXPECT_NE(first.value(), second.value());
    ASSERT_EQ(listeners.of("core-status").size(), 2u);
    // Listeners are listed in the order they were added: handler 9 came second and stands at index
    // 1. Once the first is removed it moves to index 0.
    EXPECT_EQ(listeners.of("core-status")[1].callback_id, 9u);
    EXPECT_TRUE(listeners.of("core-logs").empty());

    ASSERT_TRUE(
        listeners.unlisten(call("plugin:event|unlisten", {{"event", "core-status"}, {"eventId", first.value()}})).ok());
    ASSERT_EQ(listeners.of("core-status").size(), 1u);
    EXPECT_EQ(listeners.of("core-status")[0].callback_id, 9u);

    auto missing = listeners.listen(call("plugin:event|listen", {{"event", "core-status"}}));
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(),
              "invalid args `handler` for command `plugin:event|listen`: command plugin:event|listen missing required "
              "key handler");
    EXPECT_FALSE(listeners.listen(call("plugin:event|listen", {{"event", 3}, {"handler", 1}})).ok());
    // Neither refused call, the one without a handler or the one with a number as its event, may
    // leave a listener behind.
    EXPECT_EQ(listeners.of("core-status").size(), 1u);
}

TEST_F(BuiltIns, TheOpenerTakesOnlyAUrlInItsScopeAndNoProgramOfThePagesChoosing) {
    const auto grant = app_context::build_app_context({}).grant;
    auto ok =
        shell::url_to_open(grant, call("plugin:opener|open_url", {{"url", "https://github.com/o/r/releases/tag/v2"}}));
    ASSERT_TRUE(ok.ok());
    EXPECT_EQ(ok.value(), "https://github.com/o/r/releases/tag/v2");
    // The same host is refused over plain http, so the scheme counts as part of the scope.
    auto plain = shell::url_to_open(grant, call("plugin:opener|open_url", {{"url", "http://github.com/o/r"}}));
    ASSERT_FALSE(plain.ok());
    EXPECT_EQ(plain.error(), "Not allowed to open url http://github.com/o/r");
    auto chosen = shell::url_to_open(grant, call("plugin:opener|open_url", {{"url", "mailto:a@b.c"}, {"with", "sh"}}));
    EXPECT_FALSE(chosen.ok());
    EXPECT_FALSE(shell::url_to_open(grant, call("plugin:opener|open_url", {{"url", 5}})).ok());
    EXPECT_EQ(shell::not_available("plugin:path|join"), "plugin:path|join is not available in this build");
}

// The program the user's links open in starts with the user's environment,
// not with the window's own tuning.
TEST(OpenForUser, TheLinksProgramStartsWithoutTheWindowsOwnVariablesButWithTheUsers) {
    testing_support::TempDir home;
    const auto data = home.path() / "data";
    const auto out = home.path() / "env.txt";
    std::filesystem::create_directories(data / "applications");
    std::filesystem::create_directories(home.path() / "config");
    const auto script = home.path() / "dump.sh";
    // The script writes to a ".part" file and renames it, so the final name appears only once the
    // content is complete; the wait below checks nothing but existence. The temporary stream is
    // closed at the end of this statement, before the script is made executable and run.
    std::ofstream(script) << "#!/bin/sh\nenv > '" << out.string() << ".part' && mv '" << out.string() << ".part' '"
                          << out.string() << "'\n";
    ::chmod(script.c_str(), 0755);
    // The desktop entry claims a URL scheme of the test's own, and the mimeapps.list below makes
    // it the default. With the XDG variables pointing into the temporary home, the lookup finds
    // this handler.
    std::ofstream(data / "applications" / "corbellane-test-dump.desktop")
        << "[Desktop Entry]\nType=Application\nName=Dump\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/corbellane-test;\n";
    std::ofstream(home.path() / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/corbellane-test=corbellane-test-dump.desktop\n";
    ::setenv("XDG_DATA_HOME", data.c_str(), 1);
    ::setenv("XDG_DATA_DIRS", data.c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (home.path() / "config").c_str(), 1);
    ::setenv("XDG_CONFIG_DIRS", (home.path() / "config").c_str(), 1);
    ::unsetenv("JSC_useJIT");
    ::unsetenv("WEBKIT_DISABLE_DMABUF_RENDERER");
    ::setenv("GDK_GL", "gles", 1); // the user's own: kept for both
    // As the launcher leaves it when it pointed the program at the speech stubs.
    ::setenv("LD_LIBRARY_PATH", "/opt/corbellane/speech-stubs", 1);
    ::setenv("CORBELLANE_SPEECH_STUBS", "1", 1);

    char name[] = "corbellane";
    char* argv[] = {name, nullptr};
    // This must come after the variables above are set and cleared, since it works on the
    // environment it finds.
    shell::prepare_environment(1, argv);
    // Without this check the later search for JSC_useJIT in the child's environment would pass
    // even if the variable had never been set here.
    ASSERT_STREQ(std::getenv("JSC_useJIT"), "0");
    ASSERT_STREQ(std::getenv("GDK_GL"), "gles");

    GAppLaunchContext* launch = g_app_launch_context_new();
    auto opened = shell::open_for_user("corbellane-test://x", launch);
    // Released before the assertions, because a failing ASSERT leaves the function at once.
    g_object_unref(launch);
    ASSERT_TRUE(opened.ok()) << opened.error();
    // The handler runs as a separate process, so its output may come some time after the call has
    // returned.
    ASSERT_TRUE(testing_support::eventually([&] { return std::filesystem::exists(out); }));
    std::stringstream env;
    env << std::ifstream(out).rdbuf();
    EXPECT_EQ(env.str().find("JSC_useJIT="), std::string::npos);
    EXPECT_EQ(env.str().find("WEBKIT_DISABLE_DMABUF_RENDERER="), std::string::npos);
    EXPECT_EQ(env.str().find("LD_LIBRARY_PATH="), std::string::npos);
    EXPECT_EQ(env.str().find("CORBELLANE_SPEECH_STUBS="), std::string::npos);
    EXPECT_NE(env.str().find("GDK_GL=gles"), std::string::npos);
    EXPECT_NE(env.str().find("XDG_DATA_HOME="), std::string::npos);
}

} // namespace

namespace {

// The window's context menu keeps the editing items and Quit, never the web
// view's navigation (Back, Forward, Stop, Reload) or its inspector.
TEST(ContextMenu, OnlyTheProgramsOwnItemsAndEditingStay) {
    const std::pair<std::vector<WebKitContextMenuAction>, std::vector<WebKitContextMenuAction>> cases[] = {
        {{WEBKIT_CONTEXT_MENU_ACTION_GO_BACK, WEBKIT_CONTEXT_MENU_ACTION_GO_FORWARD, WEBKIT_CONTEXT_MENU_ACTION_STOP,
          WEBKIT_CONTEXT_MENU_ACTION_RELOAD},
         {}},
        {{WEBKIT_CONTEXT_MENU_ACTION_OPEN_LINK, WEBKIT_CONTEXT_MENU_ACTION_COPY_LINK_TO_CLIPBOARD,
          WEBKIT_CONTEXT_MENU_ACTION_INSPECT_ELEMENT},
         {}},
        {{WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
          WEBKIT_CONTEXT_MENU_ACTION_RELOAD, WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL},
         {WEBKIT_CONTEXT_MENU_ACTION_CUT, WEBKIT_CONTEXT_MENU_ACTION_COPY, WEBKIT_CONTEXT_MENU_ACTION_PASTE,
          WEBKIT_CONTEXT_MENU_ACTION_SELECT_ALL}},
    };
    // One action serves the menus of all cases, so it is released only after the loop.
    GSimpleAction* quit = g_simple_action_new("quit", nullptr);
    for (const auto& [offered, kept] : cases) {
        WebKitContextMenu* menu = webkit_context_menu_new();
        for (auto action : offered)
            webkit_context_menu_append(menu, webkit_context_menu_item_new_from_stock_action(action));
        shell::keep_own_items(menu, G_ACTION(quit));
        std::vector<WebKitContextMenuAction> got;
        std::string last;
        // The list belongs to the menu and is walked without being freed.
        for (GList* i = webkit_context_menu_get_items(menu); i; i = i->next) {
            auto* item = WEBKIT_CONTEXT_MENU_ITEM(i->data);
            const auto action = webkit_context_menu_item_get_stock_action(item);
            // Separators and items built from an application's own action carry no stock action,
            // so `got` holds only WebKit's stock items.
            if (action != WEBKIT_CONTEXT_MENU_ACTION_CUSTOM && action != WEBKIT_CONTEXT_MENU_ACTION_NO_ACTION)
                got.push_back(action);
            // Overwritten on each hit, so it ends as the name of the last item that has an action.
            // Expecting "quit" there checks its place as well as its presence, even where no
            // offered item is kept.
            if (GAction* a = webkit_context_menu_item_get_gaction(item)) last = g_action_get_name(a);
        }
        EXPECT_EQ(got, kept);
        EXPECT_EQ(last, "quit");
        g_object_unref(menu);
    }
    g_object_unref(quit);
}

} // namespace
