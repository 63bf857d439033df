#pragma once
// The generated routes file: the user's own rules carried over into their
// [block] and [direct] sections, and the embedded Iran lists added to
// [direct], so that sites hosted in Iran bypass the tunnel.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core_supervisor/iran_lists.hpp"
#include "platform/result.hpp"

namespace core_supervisor {

struct IranLists {
    std::string_view domains = iran_domain_list();
    std::string_view ip_ranges = iran_ip_range_list();
};

// Rewrites `target` (its folder created when missing) from the user's routes
// file `user_file`, the profile's text as stored (untrimmed; an empty or blank
// one names no file), and the lists.
// Calls are serialised across the process and the file is replaced
// atomically, so trial engines that start together each see a whole file.
// Errors: "cannot read the routes file {}: {}", "cannot prepare the routing
// directory: {}", "cannot write {}: {}".
platform::Result<void> write_routes_file(const std::filesystem::path& target,
                                         const std::optional<std::string>& user_file, const IranLists& lists = {});

// Appends the domains of a "+.domain" list to `out`: comment and blank lines
// dropped, the leading "+." removed, one a line, each ended by "\n".
void write_iran_domains(std::string& out, std::string_view domain_list = iran_domain_list());

} // namespace core_supervisor
