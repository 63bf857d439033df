#pragma once
// What other modules read from a core's output lines, as the supervisor reads
// them: the gateway a line names.
#include <optional>
#include <string>
#include <string_view>

namespace core_supervisor {

// The gateway endpoint ("162.159.198.1:443") a line names after one of the
// core's gateway phrases; nothing for other lines.
std::optional<std::string> parse_gateway_line(std::string_view line);

} // namespace core_supervisor
