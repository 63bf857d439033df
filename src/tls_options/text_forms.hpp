#pragma once
// Text forms shared by the profile's checks and the TLS options: IP addresses
// as the user types them.
#include <string_view>

// A bare IPv4 or IPv6 address, no brackets, no port.
bool is_ip_address(std::string_view text);
// "a.b.c.d:port" or "[v6]:port" with a decimal port 0..65535; no host names.
bool is_ip_socket_address(std::string_view text);
