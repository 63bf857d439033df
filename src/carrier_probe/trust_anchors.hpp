#pragma once
// The built-in trust anchors: the public web roots the program was built
// with, one PEM certificate each.
#include <span>
#include <string_view>

namespace carrier_probe {

std::span<const std::string_view> built_in_trust_anchors();

} // namespace carrier_probe
