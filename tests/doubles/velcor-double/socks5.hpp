#pragma once
// The double's SOCKS5 listener: no authentication, CONNECT only, and only to
// loopback targets. A target outside loopback is refused, unless the test
// named a loopback server of its own to answer for the outside world.
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>

namespace velcor_double {

// "127.0.0.1:1819" or "[::1]:1819".
std::optional<sockaddr_storage> parse_socket_address(const std::string& text, socklen_t* len);
std::string format_socket_address(const sockaddr_storage& addr);
bool is_loopback(const sockaddr_storage& addr);

struct Socks5Options {
    // Where CONNECTs to addresses outside loopback go instead; must itself be
    // loopback, else such CONNECTs are refused.
    std::optional<sockaddr_storage> outside;
    socklen_t outside_len = 0;
    // A file that gets one line per CONNECT: the target as asked for.
    std::string target_log;
};

// Binds `address` and serves on a thread of its own for the life of the
// process. Answers the bound address ("127.0.0.1:40123"), or an error text.
std::optional<std::string> start_socks5(const std::string& address, const Socks5Options& options,
                                        std::string* error);

}  // namespace velcor_double
