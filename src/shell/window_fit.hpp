#pragma once
// Bringing the main window forward, whenever it is shown: a window larger
// than its monitor less a margin gets a size that fits, and one that lies
// wholly off its monitor (hidden on one since unplugged) comes back onto it.
// Physical pixels throughout.
#include <algorithm>
#include <optional>

namespace shell {

struct PixelSize {
    int width = 0, height = 0;
};

struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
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

// Where a window goes as it is shown: the inner size to give it (nothing to
// keep its size) and the top-left corner that centres it on the monitor.
struct Placement {
    std::optional<PixelSize> inner;
    int x = 0, y = 0;
};

// For a window whose outer frame is `frame` on the monitor `monitor` (the
// nearest one when it lies on none): nothing when it fits and overlaps the
// monitor; else it is fitted as above and centred.
inline std::optional<Placement> placement_on_monitor(PixelRect frame, PixelRect monitor) {
    const auto inner = fitted_inner_size({frame.width, frame.height}, {monitor.width, monitor.height});
    const bool overlaps = frame.x < monitor.x + monitor.width && monitor.x < frame.x + frame.width &&
                          frame.y < monitor.y + monitor.height && monitor.y < frame.y + frame.height;
    if (!inner && overlaps) return std::nullopt;
    const PixelSize size = inner.value_or(PixelSize{frame.width, frame.height});
    return Placement{inner, monitor.x + (monitor.width - size.width) / 2,
                     monitor.y + (monitor.height - size.height) / 2};
}

} // namespace shell
