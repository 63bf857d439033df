#pragma once
// HTTP messages as the proxy passes them on: reading and framing heads
// (http_head.cpp) and carrying bodies and answers (http_relay.cpp), for
// serving one client (http_serving.cpp).
#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http_bridge/http_serving.hpp"
#include "http_bridge/proxy_threads.hpp"
#include "platform/splice_pipe.hpp"

namespace http_bridge::http_steps {

constexpr std::size_t kBufferSize = 8192;
// A relayed body moves in pieces this large: a bulk answer then costs an
// eighth of the calls it would in pieces of kBufferSize.
constexpr std::size_t kRelayPiece = 65536;
constexpr std::size_t kChunkLineLimit = 4096;
// An answer head longer than this is not looked into.
constexpr std::size_t kAnswerHeadLimit = 65536;

// Heads and their framing (http_head.cpp).

// The request line's fields between runs of Unicode white space.
std::vector<std::string_view> split_whitespace(std::string_view text);

inline bool is_blank_line(std::string_view line) { return line == "\r\n" || line == "\n"; }

// A header line's name (text before the first ':') and its value without the
// surrounding spaces, tabs and line ending.
std::optional<std::pair<std::string_view, std::string_view>> header_field(std::string_view line);

// Whether the line starts with `prefix` (lower case), whatever the line's case.
bool starts_with_lower(std::string_view line, std::string_view prefix);

// Header lines the bridge never passes on: the proxy's own. The sign-in is
// matched by its trimmed name, as the LAN share reads it, so no spelling of
// it ever reaches an origin.
bool proxy_header(std::string_view line);

// A header line read differently by proxies and origins: a continuation
// (obsolete folding), a carriage return that does not end the line, or a
// NUL (where some origins cut the text).
bool ambiguous_field_line(std::string_view line);

// A head that proxies and origins may read differently, so that a sign-in
// or a second request could pass the filter.
bool ambiguous_head(std::string_view request_line, const std::vector<std::string>& headers);

// Control characters (NUL included) have no place in a host name and would
// reach the SOCKS5 request as they are.
bool has_control_character(std::string_view host);

// Whether the header line is the field named `lower_name`, in any case.
bool is_field(std::string_view line, std::string_view lower_name);

// How the request body ends.
struct BodyFraming {
    enum class Kind { none, length, chunked } kind = Kind::none;
    std::uint64_t length = 0;
};

// Nothing when the body length cannot be told reliably.
std::optional<BodyFraming> request_framing(const std::vector<std::string>& headers);

// The answer head with its connection options replaced by "Connection:
// close": the bridge serves one request per connection, so a client that
// hoped to keep it must not wait for a second answer.
std::string closing_answer_head(std::string_view head);

// Where a complete answer head ends in `bytes`, or npos.
std::size_t answer_head_end(std::string_view bytes);

// An interim answer (100 Continue and its kin) comes before the real one.
bool interim_answer(std::string_view head);

// The size a chunk's size line gives (hex digits, up to 15), or nothing.
std::optional<std::uint64_t> chunk_size(std::string_view line);

// Where a chunked answer ends, found as its bytes pass.
class ChunkedEnd {
public:
    // How many of `bytes` belong to the answer: all of them, or up to its
    // last byte once done().
    std::size_t feed(std::string_view bytes);
    bool done() const { return state_ == State::done; }
    bool broken() const { return state_ == State::broken; }

private:
    enum class State { size_line, data, data_end, trailer, done, broken } state_ = State::size_line;
    std::string line_;
    std::uint64_t left_ = 0;
};

// How an answer's body ends, and whether its connection may carry another
// request afterwards.
struct AnswerFrame {
    enum class Kind { at_close, length, chunked } kind = Kind::at_close;
    std::uint64_t length = 0;
    bool reusable = false;
};

AnswerFrame answer_frame(std::string_view head, bool head_request);

// Carrying bodies and answers (http_relay.cpp).

// As copy_one_way, through a pipe.
template <class Source>
bool splice_one_way(Source& from, platform::TcpStream& to, platform::SplicePipe& pipe) {
    for (;;) {
        platform::Result<std::size_t> n = [&] {
            if constexpr (requires { from.take_into(pipe); }) return from.take_into(pipe);
            else return pipe.take_from(from);
        }();
        if (!n) return false;
        if (*n == 0) {
            to.shutdown_write();
            return true;
        }
        if (!pipe.give_all(to)) return false;
    }
}

// Copies until end of stream, then half-closes the destination. False when a
// read or a write failed: the caller then ends both directions. With
// `may_splice`, a large transfer (a read that fills the buffer) goes on
// through a pipe, so its bytes no longer pass through this process.
template <class Source>
bool copy_one_way(Source& from, platform::TcpStream& to, bool may_splice = false) {
    std::array<char, kRelayPiece> buffer;
    for (;;) {
        auto n = from.read_some(buffer);
        if (!n) return false;
        if (*n == 0) {
            to.shutdown_write();
            return true;
        }
        if (!to.write_all(std::string_view(buffer.data(), *n))) return false;
        if (may_splice && *n == buffer.size()) {
            if (auto pipe = platform::SplicePipe::open()) return splice_one_way(from, to, *pipe);
            may_splice = false;
        }
    }
}

// The origin's answer to the client, each head marked as closing; past a
// head too long to hold, the bytes pass as they are.
template <class Source>
bool copy_answer_closing(Source& origin, platform::TcpStream& client) {
    std::string pending;
    std::array<char, kBufferSize> buffer;
    for (;;) {
        auto n = origin.read_some(buffer);
        if (!n) return false;
        if (*n == 0) {
            if (!pending.empty() && !client.write_all(pending)) return false;
            client.shutdown_write();
            return true;
        }
        pending.append(buffer.data(), *n);
        for (;;) {
            auto end = answer_head_end(pending);
            if (end == std::string::npos) break;
            const bool interim = interim_answer(pending);
            auto head = std::string_view(pending).substr(0, end);
            std::string out = interim ? std::string(head) : closing_answer_head(head);
            pending.erase(0, end);
            if (!interim) {
                // The head and what came with it of the body leave together.
                out += pending;
                if (!client.write_all(out)) return false;
                return copy_one_way(origin, client, true);
            }
            if (!client.write_all(out)) return false;
        }
        if (pending.size() > kAnswerHeadLimit) {
            if (!client.write_all(pending)) return false;
            return copy_one_way(origin, client, true);
        }
    }
}

// The client side of one forwarded plain request: its body as framed, then
// whatever else the client sends is dropped, so a further request on the
// same connection never reaches this origin.
bool forward_body_then_drain(BufferedReader& reader, platform::TcpStream& upstream, const BodyFraming& framing);

// The origin of a request without a body, read on the client's own thread:
// while the answer comes, the client is looked after as the client side of
// a relay would be. What it sends is dropped, its end of input half-closes
// the origin, and a failure on it ends both legs.
class WatchedOrigin {
public:
    WatchedOrigin(platform::TcpStream& origin, platform::TcpStream& client, BufferedReader& reader,
                  const Keepalive& keepalive, std::string_view first_bytes = {})
        : origin_(origin),
          client_(client),
          reader_(reader),
          keepalive_(keepalive),
          first_(std::in_place, origin, first_bytes) {
        // A further request never reaches this origin.
        client_sent_more_ = !reader_.take_buffered().empty();
    }

    // The origin was replaced by a new connection, that brought these bytes.
    void start_over(std::string_view first_bytes) { first_.emplace(origin_, first_bytes); }

    // The leftover bytes first, then the origin's, waited for with the
    // client watched.
    platform::Result<std::size_t> read_some(std::span<char> into);

    // As read_some, into the pipe; reached after a read that filled a whole
    // buffer, so the leftover is gone by then.
    platform::Result<std::size_t> take_into(platform::SplicePipe& pipe);

    // After the answer: the client's input is dropped until it ends, so
    // the close never resets the connection under an answer not yet read.
    // A client that has sent nothing since its request, and has nothing on
    // its way, is not waited for: it has its whole answer and the end of it,
    // and a wait for its own end would cost a wake-up for every request.
    bool drain() {
        if (watching_ && !client_sent_more_ && client_.silent_and_open()) return true;
        while (watching_)
            if (!drop_client_input()) return false;
        return true;
    }

    // The client has not ended its input, nor failed: its origin was told nothing.
    bool client_still_sending() const { return watching_ && !client_failed_; }
    bool client_failed() const { return client_failed_; }
    // The origin's connection is kept for another request: the client's end
    // no longer reaches it.
    void let_origin_go() { origin_gone_ = true; }

private:
    // Until the origin has bytes or its end to read, with the client watched.
    platform::Result<void> wait_for_origin();

    // Probes for a silent origin are armed only once its answer is slow to
    // come: most answers are there long before a first probe could go out,
    // and arming them takes four calls.
    std::chrono::milliseconds probe_after() const {
        return std::min<std::chrono::milliseconds>(std::chrono::seconds(1), keepalive_.idle);
    }
    void probe_origin() {
        if (probing_) return;
        (void)origin_.set_keepalive(keepalive_.idle, keepalive_.interval, keepalive_.probes);
        probing_ = true;
    }

    bool drop_client_input();

    platform::TcpStream& origin_;
    platform::TcpStream& client_;
    BufferedReader& reader_;
    const Keepalive& keepalive_;
    // Holds the bytes that came with the origin's SOCKS5 reply; its own
    // buffer is never had, as the origin is read past it.
    std::optional<BufferedReader> first_;
    bool watching_ = true;
    bool last_read_full_ = false;
    bool probing_ = false;
    bool client_failed_ = false;
    bool origin_gone_ = false;
    bool client_sent_more_ = false; // bytes past its request
};

// How carrying an answer on a connection that may be kept ended.
enum class AnswerEnd {
    reusable,          // whole, framed: the connection may carry another request
    done,              // whole or cut short by the origin; its connection goes
    failed,            // a read or a write failed: both legs end
    closed_unanswered, // the origin closed before a byte of an answer
    failed_unanswered, // its connection failed before a byte of an answer
};

// The answer to a bodiless request on a connection that may be kept: each
// head is marked closing for the client, and the body is carried up to
// where its framing says it ends.
AnswerEnd carry_framed_answer(WatchedOrigin& origin, platform::TcpStream& client, bool head_request);

// Runs `client_side` (reading the client) on a thread of its own while this
// thread runs `upstream_side`; a side that fails ends both.
template <class ClientSide, class UpstreamSide>
void relay_with(platform::TcpStream& client, platform::TcpStream& upstream, const std::optional<Keepalive>& keepalive,
                ClientSide client_side, UpstreamSide upstream_side) {
    // The client leg has its keepalive from the listener it was accepted on.
    if (keepalive) (void)upstream.set_keepalive(keepalive->idle, keepalive->interval, keepalive->probes);
    struct Done {
        std::mutex mutex;
        std::condition_variable cv;
        bool done = false;
    } reader;
    if (!proxy_threads().run([&] {
            if (!client_side()) {
                client.shutdown_both();
                upstream.shutdown_both();
            }
            std::lock_guard lock(reader.mutex);
            reader.done = true;
            reader.cv.notify_one();
        }))
        return;
    if (!upstream_side()) {
        client.shutdown_both();
        upstream.shutdown_both();
    }
    std::unique_lock lock(reader.mutex);
    reader.cv.wait(lock, [&] { return reader.done; });
}

} // namespace http_bridge::http_steps
