#include <gtest/gtest.h>

#include "shell/page_bridge.hpp"
#include "shell/window_fit.hpp"

namespace {

using shell::PixelSize;

TEST(WindowFit, OnlyAWindowLargerThanItsMonitorLessTheMarginIsResized) {
    struct Case {
        PixelSize outer, monitor;
        std::optional<PixelSize> inner;
    };
    const Case cases[] = {
        {{1356, 899}, {1280, 1024}, PixelSize{1200, 899}},  // the fitting side keeps its outer value
        {{1356, 899}, {1920, 1080}, std::nullopt},
        {{1840, 1000}, {1920, 1080}, std::nullopt},         // exactly at the limits
        {{1841, 1000}, {1920, 1080}, PixelSize{1840, 1000}},
        {{800, 600}, {60, 1080}, PixelSize{0, 600}},        // a monitor narrower than the margin
    };
    for (const auto& c : cases) {
        auto got = shell::fitted_inner_size(c.outer, c.monitor);
        ASSERT_EQ(got.has_value(), c.inner.has_value()) << c.outer.width << "x" << c.outer.height;
        if (got) {
            EXPECT_EQ(got->width, c.inner->width);
            EXPECT_EQ(got->height, c.inner->height);
        }
    }
}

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
    ASSERT_NO_THROW(script = shell::event_delivery_script("core-logs", payload));
    EXPECT_TRUE(is_ascii(script));
    EXPECT_EQ(script.find('\n'), std::string::npos);

    std::string envelope;
    ASSERT_NO_THROW(envelope = shell::answer_envelope(platform::fail(broken)));
    EXPECT_TRUE(is_ascii(envelope));
    auto parsed = app::Json::parse(envelope);
    EXPECT_TRUE(parsed.contains("error"));
    EXPECT_EQ(app::Json::parse(shell::answer_envelope(app::Json{{"os", "linux"}})),
              app::Json::parse(R"({"ok":{"os":"linux"}})"));
}

}  // namespace
