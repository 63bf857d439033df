#pragma once
// Bringing the main window forward: a window larger than its monitor less a
// margin gets a size that fits. Physical pixels throughout.
#include <algorithm>
#include <optional>

namespace shell {

struct PixelSize {
    int width = 0, height = 0;
};

inline constexpr int kMonitorMargin = 80;

// The inner size to give a window of this outer size on this monitor, or
// nothing when it fits. A dimension that fits keeps its outer value.
inline std::optional<PixelSize> fitted_inner_size(PixelSize outer, PixelSize monitor) {
    const int width_limit = std::max(0, monitor.width - kMonitorMargin);
    const int height_limit = std::max(0, monitor.height - kMonitorMargin);
    if (outer.width <= width_limit && outer.height <= height_limit) return std::nullopt;
    return PixelSize{std::min(outer.width, width_limit), std::min(outer.height, height_limit)};
}

}  // namespace shell
