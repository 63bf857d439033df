#pragma once
// The doubles' SOCKS5 listener: no authentication, CONNECT only, and only to
// loopback targets. A target outside loopback is refused, unless the test
// named a loopback server of its own to answer for the outside world. With an
// upstream, every CONNECT is passed on through that SOCKS5 listener instead,
// as a carrier dialling out through the hop in front of it does.
#include <netinet/in.h>
#include <sys/socket.h>

#include <optional>
#include <string>

namespace doubles {

// "127.0.0.1:1819" or "[::1]:1819".
std::optional<sockaddr_storage> parse_socket_address(const std::string& text, socklen_t* len);
std::string format_socket_address(const sockaddr_storage& addr);
bool is_loopback(const sockaddr_storage& addr);

// Copies bytes both ways between two connected sockets until either side
// ends or fails; closes neither.
void relay(int a, int b);

struct Socks5Options {
    // Where CONNECTs to addresses outside loopback go instead; must itself be
    // loopback, else such CONNECTs are refused.
    std::optional<sockaddr_storage> outside;
    socklen_t outside_len = 0;
    // A file that gets one line per CONNECT: the target as asked for.
    std::string target_log;
    // A loopback SOCKS5 listener every CONNECT goes through (the target as
    // asked for, unresolved); `upstream_invalid` refuses every CONNECT, for an
    // upstream that was named but cannot be used.
    std::optional<sockaddr_storage> upstream;
    socklen_t upstream_len = 0;
    bool upstream_invalid = false;
};

// Reads "socks5://IP:port" (a loopback address only) into the options'
// upstream; anything else marks the upstream unusable. Empty text: none.
void set_upstream(Socks5Options& options, const std::string& url);

// Binds `address` and serves on a thread of its own for the life of the
// process. Answers the bound address ("127.0.0.1:40123"), or an error text.
std::optional<std::string> start_socks5(const std::string& address, const Socks5Options& options, std::string* error);

} // namespace doubles
