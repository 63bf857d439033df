#pragma once
// The two Iran routing lists built into the program (data/, refreshed by
// scripts/update-iran-routes). Each starts with five "#" lines naming the
// list, its source, licence and snapshot, and has "\r\n" line ends.
#include <string_view>

namespace core_supervisor {

// "+.domain" lines: domains hosted in Iran outside the .ir zone.
std::string_view iran_domain_list();
// CIDR ranges, the IPv4 ranges first, then the IPv6 ranges.
std::string_view iran_ip_range_list();

} // namespace core_supervisor
