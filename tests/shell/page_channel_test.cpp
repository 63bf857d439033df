// What the shell decides for the page with no window: which calls reach the
// program's commands, what an odd message is answered, and the headers an
// app:// answer carries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_context/app_context.hpp"
#include "shell/page_calls.hpp"
#include "shell/page_scheme.hpp"
#include "support/fixture_page.hpp"

namespace {

using app_context::Caller;

// Both tests read this one context: the first takes the window label and the grant from it, the
// second asks it for page files, among them /damaged.js, which has to fail to unpack.
const app_context::AppContext& context() { return testing_support::fixture_page_with_a_damaged_file(); }

TEST(PageCalls, OnlyTheOwnPageReachesTheCommandsAndAnOddMessageGetsOneSentence) {
    const std::string window = context().main_window().label;
    struct Case {
        const char* message;
        bool own_page;
        // Null means neither route may run. The check below turns it into an empty list, since a
        // std::string can't be built from a null pointer.
        const char* reached; // "program", "built-in" or nothing
        // A value is compared as dumped JSON, so a string keeps its quotes ("event listen" with
        // them), while a sentence is compared bare.
        std::string answer;  // the value's text, or the sentence
    };
    const std::string odd = shell::kMessageNotUnderstood;
    const Case cases[] = {
        {R"({"kind":"invoke","cmd":"start_core","args":{"profile":{}}})", true, "program", R"({"profile":{}})"},
        {R"({"kind":"invoke","cmd":"start_core","args":{"profile":{}}})", false, nullptr,
         "Command start_core not allowed by ACL"},
        {R"({"kind":"invoke","cmd":"stop_core","args":[1]})", true, "program", "{}"},
        {R"({"kind":"invoke","cmd":"stop_core"})", true, "program", "{}"},
        {R"({"kind":"invoke","cmd":"plugin:event|listen","args":{"event":"core-status"}})", true, "built-in",
         R"("event listen")"},
        {R"({"kind":"invoke","cmd":"plugin:fs|read_file","args":{}})", true, nullptr,
         "Command plugin:fs|read_file not allowed by ACL"},
        {R"({"kind":"listen","cmd":"stop_core"})", true, nullptr, odd},
        {R"({"kind":"invoke","cmd":7})", true, nullptr, odd},
        {R"({"kind":"invoke"})", true, nullptr, odd},
        {R"(["invoke","stop_core"])", true, nullptr, odd},
        {R"({"kind":"invoke","cmd":"stop_co)", true, nullptr, odd},
        {"", true, nullptr, odd},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.message) + (c.own_page ? " from the own page" : " from another page"));
        // Lists rather than flags, so that a call routed twice or answered twice fails the case
        // too.
        std::vector<std::string> reached, answers;
        const shell::PageCallRoutes routes{
            [&](shell::PageCall call, commands::Reply reply) {
                reached.push_back("program");
                // Echoing the arguments shows what a command would be handed: the array [1] and a
                // message with no args both come out as {}.
                reply(call.args);
            },
            [&](const app_context::Judgement& judged, shell::PageCall) -> commands::Answer {
                reached.push_back("built-in");
                // Joining the two judged parts shows how the name was split: plugin:event|listen
                // gives facility "event" and command "listen", hence "event listen".
                return app::Json(judged.facility + " " + judged.command);
            },
        };
        // The first two cases send the same start_core message under the same grant, so own_page
        // alone decides between the program route and the ACL sentence.
        shell::take_page_message(
            c.message, context().grant, Caller{window, c.own_page}, routes,
            [&](const commands::Answer& a) { answers.push_back(a.ok() ? a.value().dump() : a.error()); });
        EXPECT_EQ(reached, c.reached ? std::vector<std::string>{c.reached} : std::vector<std::string>{});
        // Exactly one answer is due even when no route ran, the empty message included.
        EXPECT_EQ(answers, std::vector<std::string>{c.answer});
    }
}

TEST(PageScheme, DocumentsCarryThePolicyOtherFilesTheirTypeAndADamagedFileIsNotFound) {
    const auto document = shell::answer_scheme_request(context(), "/about");
    ASSERT_EQ(document.status, 200) << document.error;
    // Asserted rather than expected, because the lines below index both headers. They also fix the
    // order: type first, then policy.
    ASSERT_EQ(document.headers.size(), 2u);
    EXPECT_EQ(document.headers[0], std::make_pair(std::string("Content-Type"), std::string("text/html")));
    EXPECT_EQ(document.headers[1].first, "Content-Security-Policy");
    EXPECT_NE(document.headers[1].second.find("default-src"), std::string::npos) << document.headers[1].second;

    // Both spellings must lead to /assets/app-Fx1.js: one needs its query dropped, the other its
    // %2F decoded to a slash.
    for (const char* path : {"/assets/app-Fx1.js?v=2", "/assets%2Fapp-Fx1.js"}) {
        SCOPED_TRACE(path);
        const auto script = shell::answer_scheme_request(context(), path);
        ASSERT_EQ(script.status, 200) << script.error;
        // Comparing the whole list makes a policy header on a script fail as well.
        EXPECT_EQ(script.headers,
                  (std::vector<std::pair<std::string, std::string>>{{"Content-Type", "text/javascript"}}));
        EXPECT_EQ(script.content_type, "text/javascript");
    }
    // Nothing outside the page's own files: a path that climbs out is the page.
    const auto climbing = shell::answer_scheme_request(context(), "/../../etc/passwd");
    // A null path serves as the reference for the fallback page.
    EXPECT_EQ(climbing.body, shell::answer_scheme_request(context(), nullptr).body);
    // Two empty bodies would also be equal, so this makes sure a real page came back.
    EXPECT_NE(climbing.body.find("<html"), std::string::npos);

    const auto damaged = shell::answer_scheme_request(context(), "/damaged.js");
    EXPECT_EQ(damaged.status, 404);
    // The reason travels in error alone; the page gets neither partial content nor a content type.
    EXPECT_TRUE(damaged.body.empty() && damaged.headers.empty());
    EXPECT_EQ(damaged.error, "the page file could not be unpacked: its stored stream is damaged");
}

} // namespace
