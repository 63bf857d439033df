// Arguments as a caller writes them to the harness: a key given twice where
// the settings of set_chain are read makes them unreadable, said in the
// reader's words; elsewhere the later value is taken.
#include <gtest/gtest.h>

#include <string>

#include "support/fake_app.hpp"
#include "support/harness.hpp"

namespace {

using testing_support::Harness;
using Json = Harness::Json;

// Each case goes out as raw text and its answer is matched by id. Where a duplicate is refused,
// the whole message is compared, so the name of the repeated key counts too.
TEST(HarnessArguments, SetChainRefusesSettingsWithAKeyGivenTwice) {
    // Has no `enabled`, no outer braces and no comma at either end, so each case adds its own
    // around it.
    const std::string fields = R"("throughTunnel":true,"sources":[],"manual":"")";
    struct Case {
        const char* what;
        std::string args;
        std::string error; // "" for an answer
    };
    // The slash and tilde case pins the key's spelling: JSON Pointer escaping would turn `a/b~c`
    // into `a~1b~0c`, and the message must show the former.
    const Case cases[] = {
        {"a key of the settings twice", R"({"settings":{"enabled":true,"enabled":false,)" + fields + "}}",
         "invalid args `settings` for command `set_chain`: duplicate field `enabled`"},
        {"the settings twice",
         R"({"settings":{"enabled":false,)" + fields + R"(},"settings":{"enabled":true,)" + fields + "}}",
         "invalid args `settings` for command `set_chain`: duplicate field `settings`"},
        {"a key of a source twice",
         R"({"settings":{"enabled":false,"throughTunnel":true,"manual":"","sources":[{"name":"a",)"
         R"("url":"https://x.example/a","enabled":true,"url":"https://x.example/b"}]}})",
         "invalid args `settings` for command `set_chain`: duplicate field `url`"},
        {"a key with a slash twice", R"({"settings":{"enabled":false,)" + fields + R"(,"a/b~c":1,"a/b~c":2}})",
         "invalid args `settings` for command `set_chain`: duplicate field `a/b~c`"},
        {"another argument twice", R"({"other":1,"other":2,"settings":{"enabled":false,)" + fields + "}}", ""},
    };
    // Declared before the harness so that it is destroyed after it.
    testing_support::TempDir dir;
    Harness harness({{"HOME", dir.path().string()},
                     {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                     {"XDG_STATE_HOME", (dir.path() / "state").string()}});
    // One harness serves all cases, so ids must differ: the first case sends 1, the second 2.
    int id = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Spliced as text because a parsed object would keep just one of two equal keys.
        harness.send_text(R"({"id":)" + std::to_string(++id) + R"(,"cmd":"set_chain","args":)" + c.args + "}");
        const auto answer = harness.answer(id);
        // Stops the test here, as the answer is dereferenced below.
        ASSERT_TRUE(answer);
        if (c.error.empty()) {
            // The default is true so that an answer without `ok` fails instead of passing for
            // false.
            EXPECT_EQ(answer->value("ok", Json(true)), Json(false)) << answer->dump();
        } else {
            EXPECT_EQ(answer->value("error", ""), c.error) << answer->dump();
        }
    }
}

} // namespace
