#pragma once
// The page's build output, embedded at build time (see tools/embed-assets).
#include "app_context/app_context.hpp"

namespace app_context {

AssetTable page_assets();

} // namespace app_context
