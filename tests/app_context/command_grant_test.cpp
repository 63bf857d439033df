/*
 * Checks which calls from a page the built-in grant lets through, and which addresses may be
 * opened. judge_call takes a command name and its caller and answers built_in, program or refused;
 * open_url_refusal answers with an empty string or the refusal's text. The tests share one grant,
 * taken from a context built on an empty asset table, so no fixture files are needed.
 */
#include <gtest/gtest.h>

#include "app_context/app_context.hpp"

namespace {

using app_context::Caller;
using app_context::Judgement;

// `g` is an object, not a reference: the grant is moved out of the temporary context, which is
// gone after this statement.
const app_context::CommandGrant& grant() {
    static const auto g = app_context::build_app_context({}).grant;
    return g;
}

// A window's label, and whether its page is one of the program's own.
const Caller kMainWindow{"main", true};

TEST(CommandGrant, HoldsTheDefaultSetsAndNothingElse) {
    EXPECT_EQ(grant().allowed.size(), 94u);
    EXPECT_TRUE(grant().denied.empty());
    EXPECT_FALSE(grant().application_permissions);
    for (const auto& [name, entries] : grant().allowed) {
        // An ASSERT, because entries[0] is read next. One entry a name means one rule decides each
        // granted command: window "main", local page.
        ASSERT_EQ(entries.size(), 1u) << name;
        EXPECT_EQ(entries[0].windows, std::vector<std::string>{"main"}) << name;
        EXPECT_TRUE(entries[0].local_pages_only) << name;
        EXPECT_NE(name.find("plugin:"), std::string::npos);
    }
}

TEST(CommandGrant, JudgesEachCallByNameWindowAndPage) {
    struct Case {
        const char* name;
        Caller caller;
        Judgement::Kind kind;
    };
    const Caller other_window{"settings", true};
    const Caller remote_page{"main", false};
    // A name starting with "plugin:" must be in the grant, and its entry must fit both window and
    // page: "plugin:event|listen" passes from "main", but not from "settings" or a remote page.
    // Without that prefix the grant's list is not needed; a local page in either window gets
    // `program`, a remote page is refused.
    const Case cases[] = {
        {"plugin:event|listen", kMainWindow, Judgement::built_in},
        {"plugin:event|unlisten", kMainWindow, Judgement::built_in},
        {"plugin:opener|open_url", kMainWindow, Judgement::built_in},
        {"plugin:window|internal_toggle_maximize", kMainWindow, Judgement::built_in},
        {"plugin:window|title", kMainWindow, Judgement::built_in},
        {"plugin:event|listen", other_window, Judgement::refused},
        {"plugin:event|listen", remote_page, Judgement::refused},
        {"plugin:event|Listen", kMainWindow, Judgement::refused}, // case counts
        {"Plugin:event|listen", kMainWindow, Judgement::program}, // not the prefix: a program name
        {"plugin:opener|open_path", kMainWindow, Judgement::refused},
        {"plugin:dialog|message", kMainWindow, Judgement::refused},
        {"plugin:dialog|confirm", kMainWindow, Judgement::refused},
        {"plugin:window|start_dragging", kMainWindow, Judgement::refused},
        {"plugin:window|close", kMainWindow, Judgement::refused},
        {"plugin:webview|create_webview_window", kMainWindow, Judgement::refused},
        {"plugin:event", kMainWindow, Judgement::refused},
        {"start_core", kMainWindow, Judgement::program},
        {"start_core", other_window, Judgement::program}, // the program's own page answers for itself
        {"start_core", remote_page, Judgement::refused},
    };
    for (const auto& c : cases) {
        auto j = app_context::judge_call(grant(), c.name, c.caller);
        EXPECT_EQ(j.kind, c.kind) << c.name << " from " << c.caller.window_label
                                  << (c.caller.local_page ? "" : " (remote)");
        if (j.kind == Judgement::refused) {
            // The refusal repeats the name just as it was sent.
            EXPECT_EQ(j.refusal, std::string("Command ") + c.name + " not allowed by ACL");
        }
    }
    auto listen = app_context::judge_call(grant(), "plugin:event|listen", kMainWindow);
    // The name without its "plugin:" is split at the "|", giving the facility and the command.
    EXPECT_EQ(listen.facility, "event");
    EXPECT_EQ(listen.command, "listen");
}

TEST(CommandGrant, OpensMailPhoneAndTheReleasePagesOnly) {
    const struct {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://github.com/ostrelmark/corbellane/releases/tag/v1.11.0", true},
        {"mailto:someone@example.org", true},
        {"tel:+982100000000", true},
        {"https://github.com", false},               // not a page on the origin
        {"https://github.com.example.org/x", false}, // a longer host
        {"https://github.com@example.org/x", false}, // user info in front of another host
        {"https://example.org/", false},
        {"http://github.com/ostrelmark/corbellane", false},
        {"HTTPS://github.com/x", false},
        {"file:///etc/passwd", false},
        {"javascript:alert(1)", false},
        {"", false},
    };
    for (const auto& c : cases) {
        std::string refusal = app_context::open_url_refusal(grant(), c.url);
        if (c.allowed) {
            EXPECT_EQ(refusal, "") << c.url;
        } else {
            // The empty address is refused like the others; its message simply ends after the
            // space.
            EXPECT_EQ(refusal, std::string("Not allowed to open url ") + c.url) << c.url;
        }
    }
}

// A star may stand for nothing, so "a*" takes "a". In "a*c*e" against "abcde" the stars take "b"
// and "d". The pattern must cover the whole text: "a*c" fails on "abcd" because "d" is left over.
TEST(CommandGrant, UrlPatternsMatchAnyRunAtEachStar) {
    EXPECT_TRUE(app_context::url_pattern_matches("a*c*e", "abcde"));
    EXPECT_TRUE(app_context::url_pattern_matches("a*", "a"));
    EXPECT_FALSE(app_context::url_pattern_matches("a*c", "abcd"));
    EXPECT_TRUE(app_context::url_pattern_matches("*", ""));
    EXPECT_FALSE(app_context::url_pattern_matches("", "x"));
}

} // namespace
