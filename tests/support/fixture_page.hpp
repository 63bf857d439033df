#pragma once
// The application context's small test page (tests/app_context/page), as
// embed-assets makes the program's own table: link $<TARGET_OBJECTS:fixture_page>.
#include <string_view>

#include "app_context/app_context.hpp"

app_context::AssetTable fixture_assets();

namespace testing_support {

// The test page with a file beside it whose stored stream does not unpack.
inline const app_context::AppContext& fixture_page_with_a_damaged_file() {
    static const app_context::AppContext context = [] {
        app_context::AssetTable table = fixture_assets();
        table.files.emplace("/damaged.js", std::string_view("not a compressed stream"));
        return app_context::build_app_context(std::move(table));
    }();
    return context;
}

} // namespace testing_support
