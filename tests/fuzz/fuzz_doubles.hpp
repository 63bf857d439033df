#pragma once
// What the fuzz targets that read from a peer stand on: a connected pair of
// streams, a pipe filled and closed, and peer doubles that take a SOCKS5
// request or an HTTP request head and answer with the bytes they were given.
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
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

// A folder of this process's own for the files readers are pointed at,
// removed when it ends, and a file `name` in it that holds `bytes`.
const std::filesystem::path& scratch();
std::filesystem::path put_file(const std::string& name, std::string_view bytes);

// A listener on loopback that answers with the bytes set last, serving its
// clients side by side. It takes what its client opens with (a SOCKS5
// greeting and request, answered with success, or an HTTP request head),
// sends the answer, ends its writing, reads the client to its end and
// closes with a reset (so no connection lingers in TIME_WAIT across millions
// of runs).
//
// Its threads are started once each and serve for good, one more only when
// every one is busy, and with nothing of the heap handed to them: a thread
// started per client left its start-up state in flight between runs, which
// the leak check after a run took for a leak on a loaded machine.
class PeerDouble {
public:
    enum class Opening { socks5, http_head };
    static PeerDouble& instance(Opening opening);
    platform::SocketAddress address() const { return address_; }
    void set_answer(std::string_view bytes);

private:
    explicit PeerDouble(Opening opening);
    void accept_clients();
    void serve_clients();
    void serve(platform::TcpStream client);
    bool take_socks5(platform::TcpStream& client);
    const Opening opening_;
    std::optional<platform::TcpListener> listener_;
    platform::SocketAddress address_;
    std::mutex mutex_;
    std::string answer_;

    std::mutex queue_mutex_;
    std::condition_variable queued_;
    std::deque<platform::TcpStream> waiting_; // accepted, not yet taken
    std::size_t idle_ = 0;                    // serving threads waiting for one
};

// The SOCKS5 one, as a tunnel to any target.
inline PeerDouble& tunnel_double() { return PeerDouble::instance(PeerDouble::Opening::socks5); }

// The bytes before the first "\n--\n" of a fuzz input, and those after it
// (empty without one): a client's bytes and its peer's answer.
std::pair<std::string_view, std::string_view> split_input(std::string_view input);

} // namespace fuzz
