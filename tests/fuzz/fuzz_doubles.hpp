#pragma once
// What the fuzz targets that read from a peer stand on: a connected pair of
// streams, a pipe filled and closed, and a tunnel double that greets any
// SOCKS5 client, admits its request and answers with the bytes it was given.
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include "platform/socket.hpp"
#include "platform/unique_fd.hpp"

namespace fuzz {

// Aborts, naming the broken promise, unless `ok`.
void require(bool ok, const char* what);

// Two ends of one local stream. Writes to an end whose peer went fail
// rather than raise SIGPIPE.
std::pair<platform::TcpStream, platform::TcpStream> stream_pair();

// `peer` sends `bytes` and ends its writing: the other end reads them and
// then the end of the stream.
void send_and_end(platform::TcpStream& peer, std::string_view bytes);

// Whatever `peer` still receives, up to the end of the stream, dropped.
void drain(platform::TcpStream& peer);

// The read end of a pipe that holds `bytes` and then ends.
platform::UniqueFd filled_pipe(std::string_view bytes);

// A SOCKS5 listener on loopback, serving one client at a time: it takes any
// greeting and request, answers success, sends the answer set last, ends its
// writing, reads the client to its end and closes with a reset (so no
// connection lingers in TIME_WAIT across millions of runs).
class TunnelDouble {
public:
    static TunnelDouble& instance();
    platform::SocketAddress address() const { return address_; }
    void set_answer(std::string_view bytes);

private:
    TunnelDouble();
    void serve(platform::TcpStream client);
    std::optional<platform::TcpListener> listener_;
    platform::SocketAddress address_;
    std::mutex mutex_;
    std::string answer_;
    std::thread thread_;
};

// The bytes before the first "\n--\n" of a fuzz input, and those after it
// (empty without one): a client's bytes and its peer's answer.
std::pair<std::string_view, std::string_view> split_input(std::string_view input);

} // namespace fuzz
