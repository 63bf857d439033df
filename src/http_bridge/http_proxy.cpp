#include "http_bridge/http_proxy.hpp"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include <poll.h>
#include <sys/socket.h>

#include "http_bridge/proxy_threads.hpp"
#include "http_bridge/socks5.hpp"
#include "http_bridge/socks5_dialer.hpp"
#include "http_bridge/tunnel_relay.hpp"
#include "platform/splice_pipe.hpp"

namespace http_bridge {
namespace {

constexpr std::size_t kBufferSize = 8192;
// A relayed body moves in pieces this large: a bulk answer then costs an
// eighth of the calls it would in pieces of kBufferSize.
constexpr std::size_t kRelayPiece = 65536;
constexpr std::size_t kChunkLineLimit = 4096;
// An answer head longer than this is not looked into.
constexpr std::size_t kAnswerHeadLimit = 65536;

// One code point of strict UTF-8 at `i`, advancing `i`; nothing when the
// bytes there are not valid UTF-8 (overlong forms and surrogates included).
std::optional<char32_t> decode_utf8(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char b0 = byte(i);
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    std::size_t count = 0;
    char32_t cp = 0;
    char32_t min = 0;
    if ((b0 & 0xE0) == 0xC0) { count = 1; cp = b0 & 0x1F; min = 0x80; }
    else if ((b0 & 0xF0) == 0xE0) { count = 2; cp = b0 & 0x0F; min = 0x800; }
    else if ((b0 & 0xF8) == 0xF0) { count = 3; cp = b0 & 0x07; min = 0x10000; }
    else return std::nullopt;
    if (i + count >= s.size()) return std::nullopt;
    for (std::size_t k = 1; k <= count; ++k) {
        unsigned char b = byte(i + k);
        if ((b & 0xC0) != 0x80) return std::nullopt;
        cp = (cp << 6) | (b & 0x3F);
    }
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    i += count + 1;
    return cp;
}

bool valid_utf8(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size())
        if (!decode_utf8(s, i)) return false;
    return true;
}

bool is_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

bool iequals(std::string_view a, std::string_view b) { return a.size() == b.size() && ascii_lower(a) == ascii_lower(b); }

bool is_blank_line(std::string_view line) { return line == "\r\n" || line == "\n"; }

// A header line's name (text before the first ':') and its value without the
// surrounding spaces, tabs and line ending.
std::optional<std::pair<std::string_view, std::string_view>> header_field(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
        value.remove_suffix(1);
    return std::pair{line.substr(0, colon), value};
}

// Header lines the bridge never passes on: the proxy's own, and the
// connection options it replaces with "Connection: close".
bool starts_with_lower(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() && ascii_lower(line.substr(0, prefix.size())) == prefix;
}
// The sign-in is matched by its trimmed name, as the LAN share reads it, so
// no spelling of it ever reaches an origin.
bool proxy_header(std::string_view line) {
    if (starts_with_lower(line, "proxy-connection:")) return true;
    auto field = header_field(line);
    if (!field) return false;
    return iequals(trim_whitespace(field->first), "proxy-authorization");
}

// A line that may hide another inside it, or end early: a carriage return
// that does not end the line, or a NUL (where some origins cut the text).
bool splits_unclearly(std::string_view line) {
    auto cr = line.find('\r');
    if (cr != std::string_view::npos && !(cr + 2 == line.size() && line.back() == '\n')) return true;
    return line.find('\0') != std::string_view::npos;
}

// A header line read differently by proxies and origins: a continuation
// (obsolete folding), or one of the above.
bool ambiguous_field_line(std::string_view line) {
    return line.front() == ' ' || line.front() == '\t' || splits_unclearly(line);
}

// A body framing field with space before its colon: origins that take it as
// the field see another body than the bridge does, trailers and a second
// request included.
bool loose_framing_field(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return false;
    auto name = line.substr(0, colon);
    auto bare = name;
    while (!bare.empty() && (bare.back() == ' ' || bare.back() == '\t')) bare.remove_suffix(1);
    return bare.size() != name.size() && (iequals(bare, "transfer-encoding") || iequals(bare, "content-length"));
}

// A head that proxies and origins may read differently, so that a sign-in
// or a second request could pass the filter.
bool ambiguous_head(std::string_view request_line, const std::vector<std::string>& headers) {
    if (splits_unclearly(request_line)) return true;
    for (const auto& line : headers)
        if (ambiguous_field_line(line) || loose_framing_field(line)) return true;
    return false;
}

// Control characters (NUL included) have no place in a host name and would
// reach the SOCKS5 request as they are.
bool has_control_character(std::string_view host) {
    return std::any_of(host.begin(), host.end(), [](char c) {
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

bool is_field(std::string_view line, std::string_view lower_name) {
    auto field = header_field(line);
    return field && iequals(field->first, lower_name);
}

// How the request body ends.
struct BodyFraming {
    enum class Kind { none, length, chunked } kind = Kind::none;
    std::uint64_t length = 0;
};

// Nothing when the body length cannot be told reliably.
std::optional<BodyFraming> request_framing(const std::vector<std::string>& headers) {
    BodyFraming framing;
    std::optional<std::uint64_t> length;
    bool has_transfer_encoding = false;
    std::string last_coding;
    for (const auto& line : headers) {
        auto field = header_field(line);
        if (!field) continue;
        if (iequals(field->first, "content-length")) {
            std::string_view v = field->second;
            if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
                return std::nullopt;
            std::uint64_t n = std::stoull(std::string(v));
            if (length && *length != n) return std::nullopt;
            length = n;
        } else if (iequals(field->first, "transfer-encoding")) {
            has_transfer_encoding = true;
            std::string_view v = field->second;
            auto comma = v.rfind(',');
            auto last = comma == std::string_view::npos ? v : v.substr(comma + 1);
            while (!last.empty() && (last.front() == ' ' || last.front() == '\t')) last.remove_prefix(1);
            last_coding = ascii_lower(last);
        }
    }
    if (has_transfer_encoding) {
        if (last_coding != "chunked") return std::nullopt;
        framing.kind = BodyFraming::Kind::chunked;
    } else if (length && *length > 0) {
        framing.kind = BodyFraming::Kind::length;
        framing.length = *length;
    }
    return framing;
}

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

// The answer head with its connection options replaced by "Connection:
// close": the bridge serves one request per connection, so a client that
// hoped to keep it must not wait for a second answer.
std::string closing_answer_head(std::string_view head) {
    std::string out;
    std::size_t at = 0;
    while (at < head.size()) {
        auto end = head.find('\n', at);
        end = end == std::string_view::npos ? head.size() : end + 1;
        auto line = head.substr(at, end - at);
        at = end;
        if (is_blank_line(line)) {
            out += "Connection: close\r\n";
            out += line;
            break;
        }
        if (!out.empty() && (is_field(line, "connection") || is_field(line, "keep-alive") ||
                             is_field(line, "proxy-connection")))
            continue;
        out += line;
    }
    return out;
}

// Where a complete answer head ends in `bytes`, or npos.
std::size_t answer_head_end(std::string_view bytes) {
    for (std::size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
        if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return at + 2;
        if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return at + 3;
    }
    return std::string_view::npos;
}

// An interim answer (100 Continue and its kin) comes before the real one.
bool interim_answer(std::string_view head) {
    return head.size() > 12 && head.substr(0, 5) == "HTTP/" && head[9] == '1' && head.substr(9, 3) != "101";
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

bool copy_exact(BufferedReader& reader, platform::TcpStream& to, std::uint64_t count) {
    std::array<char, kBufferSize> buffer;
    while (count > 0) {
        auto n = reader.read_some(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size())));
        if (!n || *n == 0) return false;
        if (!to.write_all(std::string_view(buffer.data(), *n))) return false;
        count -= *n;
    }
    return true;
}

std::optional<std::uint64_t> chunk_size(std::string_view line) {
    std::uint64_t size = 0;
    std::size_t digits = 0;
    for (char c : line) {
        int v;
        if (c >= '0' && c <= '9') v = c - '0';
        else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
        else break;
        if (++digits > 15) return std::nullopt;
        size = size * 16 + static_cast<std::uint64_t>(v);
    }
    if (digits == 0) return std::nullopt;
    return size;
}

bool read_full_line(BufferedReader& reader, std::string& line) {
    line.clear();
    auto n = reader.read_line(line, kChunkLineLimit);
    return n && *n > 0 && line.back() == '\n';
}

bool copy_chunked(BufferedReader& reader, platform::TcpStream& to) {
    std::string line;
    for (;;) {
        if (!read_full_line(reader, line)) return false;
        auto size = chunk_size(line);
        if (!size || !to.write_all(line)) return false;
        if (*size == 0) break;
        if (!copy_exact(reader, to, *size)) return false;
        if (!read_full_line(reader, line) || !is_blank_line(line) || !to.write_all(line)) return false;
    }
    for (;;) {  // trailers, up to the blank line
        if (!read_full_line(reader, line)) return false;
        // The head is gone already: a trailer that may hide a line ends the request.
        if (ambiguous_field_line(line)) return false;
        if (proxy_header(line)) continue;
        if (!to.write_all(line)) return false;
        if (is_blank_line(line)) return true;
    }
}

// The client side of one forwarded plain request: its body as framed, then
// whatever else the client sends is dropped, so a further request on the
// same connection never reaches this origin.
bool forward_body_then_drain(BufferedReader& reader, platform::TcpStream& upstream, const BodyFraming& framing) {
    switch (framing.kind) {
        case BodyFraming::Kind::none: break;
        case BodyFraming::Kind::length:
            if (!copy_exact(reader, upstream, framing.length)) return false;
            break;
        case BodyFraming::Kind::chunked:
            if (!copy_chunked(reader, upstream)) return false;
            break;
    }
    std::array<char, kBufferSize> scratch;
    for (;;) {
        auto n = reader.read_some(scratch.data(), scratch.size());
        if (!n) return false;
        if (*n == 0) {
            upstream.shutdown_write();
            return true;
        }
    }
}

// Bytes that came off a stream before its reader was there for them (the
// origin's first bytes, read with the SOCKS5 reply): they are read first.
class Leftover {
public:
    explicit Leftover(std::string bytes = {}) : bytes_(std::move(bytes)) {}
    bool empty() const { return at_ == bytes_.size(); }
    std::size_t take(std::span<char> into) {
        const std::size_t n = std::min(into.size(), bytes_.size() - at_);
        std::memcpy(into.data(), bytes_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::size_t at_ = 0;
};

// The origin's stream after its leftover bytes.
class OriginAfter {
public:
    OriginAfter(platform::TcpStream& origin, std::string first) : origin_(origin), first_(std::move(first)) {}
    platform::Result<std::size_t> read_some(std::span<char> into) {
        if (!first_.empty()) return first_.take(into);
        return origin_.read_some(into);
    }
    // Reached after a read that filled a whole buffer: the leftover, far
    // shorter, is gone by then.
    platform::Result<std::size_t> take_into(platform::SplicePipe& pipe) { return pipe.take_from(origin_); }

private:
    platform::TcpStream& origin_;
    Leftover first_;
};

// The origin of a request without a body, read on the client's own thread:
// while the answer comes, the client is looked after as the client side of
// a relay would be. What it sends is dropped, its end of input half-closes
// the origin, and a failure on it ends both legs.
class WatchedOrigin {
public:
    WatchedOrigin(platform::TcpStream& origin, platform::TcpStream& client, BufferedReader& reader,
                  const Keepalive& keepalive, std::string first_bytes = {})
        : origin_(origin), client_(client), reader_(reader), keepalive_(keepalive), first_(std::move(first_bytes)) {
        (void)reader_.take_buffered();  // a further request never reaches this origin
    }

    // The origin was replaced by a new connection, that brought these bytes.
    void start_over(std::string first_bytes) { first_ = Leftover(std::move(first_bytes)); }

    platform::Result<std::size_t> read_some(std::span<char> into) {
        if (!first_.empty()) return first_.take(into);
        // While a large answer streams in, a full read says more is waiting:
        // read on without asking about the client. Only an origin with
        // nothing ready is waited for with the client watched.
        if (watching_ && last_read_full_) {
            const ssize_t n = ::recv(origin_.fd(), into.data(), into.size(), MSG_DONTWAIT);
            if (n > 0) {
                last_read_full_ = static_cast<std::size_t>(n) == into.size();
                return static_cast<std::size_t>(n);
            }
            // Nothing yet, the end, or an error: the wait and the read below
            // see each as they always do.
        }
        if (auto waited = wait_for_origin(); !waited) return std::move(waited).take_error();
        auto n = origin_.read_some(into);
        last_read_full_ = n && *n == into.size();
        return n;
    }

    // As read_some, into the pipe; reached after a read that filled a whole
    // buffer, so the leftover is gone by then.
    platform::Result<std::size_t> take_into(platform::SplicePipe& pipe) {
        if (auto waited = wait_for_origin(); !waited) return std::move(waited).take_error();
        return pipe.take_from(origin_);
    }

    // After the answer: the client's input is dropped until it ends.
    bool drain() {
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
    platform::Result<void> wait_for_origin() {
        while (watching_) {
            std::array<pollfd, 2> fds{pollfd{origin_.fd(), POLLIN, 0}, pollfd{client_.fd(), POLLIN, 0}};
            const int ready = ::poll(fds.data(), fds.size(), probing_ ? -1 : static_cast<int>(probe_after().count()));
            if (ready < 0) {
                if (errno == EINTR) continue;
                return platform::fail("waiting for the origin failed");
            }
            if (ready == 0) probe_origin();
            if (fds[1].revents != 0 && !drop_client_input()) {
                client_failed_ = true;
                return platform::fail("the client failed");
            }
            if (fds[0].revents != 0) return {};
        }
        probe_origin();  // the read that follows may wait as long as the origin is silent
        return {};
    }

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

    bool drop_client_input() {
        std::array<char, kBufferSize> scratch;
        auto n = client_.read_some(scratch);
        if (!n) return false;
        if (*n == 0) {
            if (!origin_gone_) origin_.shutdown_write();
            watching_ = false;
        }
        return true;
    }

    platform::TcpStream& origin_;
    platform::TcpStream& client_;
    BufferedReader& reader_;
    const Keepalive& keepalive_;
    Leftover first_;
    bool watching_ = true;
    bool last_read_full_ = false;
    bool probing_ = false;
    bool client_failed_ = false;
    bool origin_gone_ = false;
};

// Where a chunked answer ends, found as its bytes pass.
class ChunkedEnd {
public:
    // How many of `bytes` belong to the answer: all of them, or up to its
    // last byte once done().
    std::size_t feed(std::string_view bytes) {
        std::size_t at = 0;
        while (at < bytes.size() && state_ != State::done && state_ != State::broken) {
            if (state_ == State::data) {
                const auto take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, bytes.size() - at));
                at += take;
                left_ -= take;
                if (left_ == 0) state_ = State::data_end;
                continue;
            }
            const auto newline = bytes.find('\n', at);
            const auto end = newline == std::string_view::npos ? bytes.size() : newline + 1;
            line_.append(bytes.substr(at, end - at));
            at = end;
            if (line_.size() > kChunkLineLimit) state_ = State::broken;
            if (newline == std::string_view::npos || state_ == State::broken) continue;
            if (state_ == State::size_line) {
                const auto size = chunk_size(line_);
                if (!size) state_ = State::broken;
                else if (*size == 0) state_ = State::trailer;
                else {
                    left_ = *size;
                    state_ = State::data;
                }
            } else if (state_ == State::data_end) {
                state_ = is_blank_line(line_) ? State::size_line : State::broken;
            } else if (is_blank_line(line_)) {
                state_ = State::done;
            }
            line_.clear();
        }
        return at;
    }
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

AnswerFrame answer_frame(std::string_view head, bool head_request) {
    AnswerFrame frame;
    const bool http11 = head.substr(0, 9) == "HTTP/1.1 ";
    const int code = head.size() >= 12 && std::all_of(head.begin() + 9, head.begin() + 12, [](char c) {
        return c >= '0' && c <= '9';
    }) ? std::stoi(std::string(head.substr(9, 3))) : 0;
    bool closing = false;
    bool transfer_encoding = false;
    bool chunked = false;
    std::optional<std::uint64_t> length;
    bool length_unclear = false;
    std::size_t at = head.find('\n');
    while (at != std::string_view::npos && at + 1 < head.size()) {
        const auto end = head.find('\n', at + 1);
        const auto line = head.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end;
        auto field = header_field(line);
        if (!field) continue;
        if (iequals(field->first, "connection")) {
            closing = closing || ascii_lower(field->second).find("close") != std::string::npos;
        } else if (iequals(field->first, "transfer-encoding")) {
            transfer_encoding = true;
            auto v = field->second;
            auto comma = v.rfind(',');
            auto last = trim_whitespace(comma == std::string_view::npos ? v : v.substr(comma + 1));
            chunked = iequals(last, "chunked");
        } else if (iequals(field->first, "content-length")) {
            const auto v = field->second;
            if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; })) {
                length_unclear = true;
                continue;
            }
            const std::uint64_t n = std::stoull(std::string(v));
            if (length && *length != n) length_unclear = true;
            length = n;
        }
    }
    if (head_request || code == 204 || code == 304) {
        frame.kind = AnswerFrame::Kind::length;
        frame.length = 0;
    } else if (code == 101 || code == 0) {
        return frame;
    } else if (transfer_encoding) {
        if (!chunked) return frame;
        frame.kind = AnswerFrame::Kind::chunked;
        // Framed twice: an origin that may read its own answer otherwise.
        if (length || length_unclear) closing = true;
    } else if (length && !length_unclear) {
        frame.kind = AnswerFrame::Kind::length;
        frame.length = *length;
    } else {
        return frame;
    }
    frame.reusable = http11 && !closing;
    return frame;
}

// How carrying an answer on a connection that may be kept ended.
enum class AnswerEnd {
    reusable,           // whole, framed: the connection may carry another request
    done,               // whole or cut short by the origin; its connection goes
    failed,             // a read or a write failed: both legs end
    closed_unanswered,  // the origin closed before a byte of an answer
    failed_unanswered,  // its connection failed before a byte of an answer
};

// The body after an answer head (`out`, already marked closing; `pending`
// is what came after it), up to where its framing says it ends.
AnswerEnd carry_framed_body(WatchedOrigin& origin, platform::TcpStream& client, std::string out,
                            std::string_view pending, const AnswerFrame& frame) {
    bool reusable = frame.reusable;
    if (frame.kind == AnswerFrame::Kind::at_close) {
        out += pending;
        if (!client.write_all(out)) return AnswerEnd::failed;
        return copy_one_way(origin, client, true) ? AnswerEnd::done : AnswerEnd::failed;
    }
    // The caller ends the client's answer, once the connection is kept.
    auto finish = [&] { return reusable ? AnswerEnd::reusable : AnswerEnd::done; };
    std::array<char, kRelayPiece> buffer;
    if (frame.kind == AnswerFrame::Kind::chunked) {
        ChunkedEnd chunks;
        std::size_t take = chunks.feed(pending);
        for (;;) {
            if (chunks.broken()) return AnswerEnd::failed;
            // Bytes past the answer: an origin not to be trusted with another request.
            if (chunks.done() && take < pending.size()) reusable = false;
            out.append(pending.substr(0, take));
            if (!out.empty() && !client.write_all(out)) return AnswerEnd::failed;
            out.clear();
            if (chunks.done()) return finish();
            auto n = origin.read_some(buffer);
            if (!n) return AnswerEnd::failed;
            if (*n == 0) {
                reusable = false;
                return finish();
            }
            pending = std::string_view(buffer.data(), *n);
            take = chunks.feed(pending);
        }
    }
    std::uint64_t left = frame.length;
    const auto first = static_cast<std::size_t>(std::min<std::uint64_t>(left, pending.size()));
    if (first < pending.size()) reusable = false;
    out.append(pending.substr(0, first));
    left -= first;
    if (!client.write_all(out)) return AnswerEnd::failed;
    while (left > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(left, buffer.size()));
        auto n = origin.read_some(std::span<char>(buffer.data(), want));
        if (!n) return AnswerEnd::failed;
        if (*n == 0) {
            reusable = false;
            return finish();
        }
        if (!client.write_all(std::string_view(buffer.data(), *n))) return AnswerEnd::failed;
        left -= *n;
        if (*n < buffer.size() || left == 0) continue;
        // A large answer: the rest goes through a pipe. The pipe takes what
        // the origin has, so bytes past the answer would go with it; such an
        // origin is not given another request.
        auto pipe = platform::SplicePipe::open();
        if (!pipe) continue;
        while (left > 0) {
            auto moved = origin.take_into(*pipe);
            if (!moved) return AnswerEnd::failed;
            if (*moved == 0) {
                reusable = false;
                if (!pipe->give_all(client)) return AnswerEnd::failed;
                return finish();
            }
            if (*moved > left) reusable = false;
            left -= std::min<std::uint64_t>(left, *moved);
            if (!pipe->give_all(client)) return AnswerEnd::failed;
        }
    }
    return finish();
}

// The answer to a bodiless request on a connection that may be kept: each
// head is marked closing for the client, and the body is carried up to
// where its framing says it ends.
AnswerEnd carry_framed_answer(WatchedOrigin& origin, platform::TcpStream& client, bool head_request) {
    std::string pending;
    std::array<char, kBufferSize> buffer;
    bool answered = false;
    for (;;) {
        auto n = origin.read_some(buffer);
        if (!n) return answered || origin.client_failed() ? AnswerEnd::failed : AnswerEnd::failed_unanswered;
        if (*n == 0) {
            if (!answered) return AnswerEnd::closed_unanswered;
            if (!pending.empty() && !client.write_all(pending)) return AnswerEnd::failed;
            client.shutdown_write();
            return AnswerEnd::done;
        }
        answered = true;
        pending.append(buffer.data(), *n);
        for (;;) {
            auto end = answer_head_end(pending);
            if (end == std::string::npos) break;
            auto head = std::string_view(pending).substr(0, end);
            if (interim_answer(pending)) {
                if (!client.write_all(head)) return AnswerEnd::failed;
                pending.erase(0, end);
                continue;
            }
            const auto frame = answer_frame(head, head_request);
            return carry_framed_body(origin, client, closing_answer_head(head), std::string_view(pending).substr(end),
                                     frame);
        }
        if (pending.size() > kAnswerHeadLimit) {
            if (!client.write_all(pending)) return AnswerEnd::failed;
            return copy_one_way(origin, client, true) ? AnswerEnd::done : AnswerEnd::failed;
        }
    }
}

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

// After an early reply: the client's further input is read and dropped
// until it closes (bounded), so closing never resets the connection under
// the reply before the client has read it.
void close_after_reply(platform::TcpStream& client) {
    client.shutdown_write();
    std::array<char, kBufferSize> scratch;
    for (std::size_t dropped = 0; dropped < (1u << 20);) {
        auto n = client.read_some(scratch);
        if (!n || *n == 0) return;
        dropped += *n;
    }
}

// An early status reply, then the close.
void refuse(platform::TcpStream& client, int code, std::string_view reason) {
    (void)write_status_reply(client, code, reason);
    close_after_reply(client);
}

platform::Result<Socks5Tunnel> open_upstream(const platform::SocketAddress& upstream, const HttpProxyRules& rules,
                                             std::string_view host, std::uint16_t port) {
    if (rules.dialer) return rules.dialer->connect(upstream, host, port, rules.connect_timeout);
    auto opened = socks5_connect(upstream, host, port, rules.connect_timeout);
    if (!opened) return std::move(opened).take_error();
    return Socks5Tunnel{std::move(opened).value(), {}};
}

void reply_unreachable(platform::TcpStream& client, const HttpProxyRules& rules) {
    if (rules.blocked_page) (void)write_blocked_page(client);
    else (void)write_status_reply(client, 502, "Bad Gateway");
    close_after_reply(client);
}

// Methods a request may be sent again for, unasked, when a kept connection
// turns out closed before its answer: they change nothing at the origin.
bool repeatable_method(std::string_view method) { return method == "GET" || method == "HEAD" || method == "OPTIONS"; }

// A bodiless request on a connection kept from an earlier exchange with
// the same origin, or a new one; after a framed answer its connection is
// kept for the next request there. A kept connection that the origin
// closed before a byte of the answer came is given up, and the request
// goes once more on a new one.
void serve_on_kept_connection(platform::TcpStream& client, BufferedReader& reader,
                              const platform::SocketAddress& upstream, const HttpProxyRules& rules,
                              const HttpTarget& uri, std::string_view head, bool head_request) {
    Socks5Dialer& dialer = *rules.dialer;
    const auto epoch = dialer.epoch();
    platform::TcpStream origin;
    std::string first_bytes;
    auto kept = dialer.take_origin(upstream, uri.host, uri.port);
    bool reused = kept.has_value();
    if (kept) {
        origin = std::move(*kept);
    } else {
        auto opened = open_upstream(upstream, rules, uri.host, uri.port);
        if (!opened) {
            reply_unreachable(client, rules);
            return;
        }
        origin = std::move(opened->stream);
        first_bytes = std::move(opened->first_bytes);
    }
    WatchedOrigin watched(origin, client, reader, rules.keepalive, std::move(first_bytes));
    for (;;) {
        const bool sent = origin.write_all(head).ok();
        const AnswerEnd end = sent ? carry_framed_answer(watched, client, head_request) : AnswerEnd::failed_unanswered;
        const bool unanswered = end == AnswerEnd::closed_unanswered || end == AnswerEnd::failed_unanswered;
        if (unanswered && reused && watched.client_still_sending()) {
            reused = false;
            auto opened = open_upstream(upstream, rules, uri.host, uri.port);
            if (!opened) {
                reply_unreachable(client, rules);
                return;
            }
            origin = std::move(opened->stream);
            watched.start_over(std::move(opened->first_bytes));
            continue;
        }
        if (end == AnswerEnd::failed || end == AnswerEnd::failed_unanswered) {
            client.shutdown_both();
            origin.shutdown_both();
            return;
        }
        if (end == AnswerEnd::reusable && watched.client_still_sending()) {
            watched.let_origin_go();
            dialer.keep_origin(std::move(origin), upstream, uri.host, uri.port, epoch);
        }
        // Kept first, so a client that goes on at once to its next request
        // finds the connection there.
        client.shutdown_write();
        if (!watched.drain()) client.shutdown_both();
        return;
    }
}

constexpr std::string_view kBlockedPage =
    "<!doctype html><meta charset=\"utf-8\"><title>Blocked by Corbellane</title>"
    "<style>body{background:#0a0a0b;color:#f2f2f3;font:16px/1.6 system-ui,sans-serif;display:grid;place-items:center;"
    "height:100vh;margin:0}main{max-width:30rem;padding:2rem}h1{font-size:1.35rem;margin:0 0 .75rem}p{color:#a1a4ad;"
    "margin:0 0 .75rem}b{color:#4ade80}</style>"
    "<main><h1>Traffic is blocked, not broken</h1>"
    "<p>Corbellane could not reach the tunnel, so this request was <b>held rather than sent in the clear</b>.</p>"
    "<p>The search for a working route is still running in the background, and this page will stop appearing as soon "
    "as one is found.</p>"
    "<p>To go back to an ordinary connection, open Corbellane and disconnect.</p>"
    "</main>";

}  // namespace

platform::ReusedThreads& proxy_threads() {
    static platform::ReusedThreads threads;
    return threads;
}

BufferedReader::BufferedReader(platform::TcpStream& stream, std::string_view already_read)
    : stream_(stream), buffer_(std::max(kBufferSize, already_read.size())) {
    // Copied as a range: an empty view may have no data pointer at all.
    std::copy(already_read.begin(), already_read.end(), buffer_.begin());
    end_ = already_read.size();
}

platform::Result<std::size_t> BufferedReader::fill() {
    start_ = end_ = 0;
    auto n = stream_.read_some(std::span<char>(buffer_.data(), buffer_.size()));
    if (n) end_ = *n;
    return n;
}

platform::Result<std::size_t> BufferedReader::read_line(std::string& line, std::size_t max_bytes) {
    std::size_t count = 0;
    while (count < max_bytes) {
        if (start_ == end_) {
            auto n = fill();
            if (!n) return std::move(n).take_error();
            if (*n == 0) break;
        }
        std::size_t room = std::min(end_ - start_, max_bytes - count);
        const char* begin = buffer_.data() + start_;
        const char* newline = static_cast<const char*>(std::memchr(begin, '\n', room));
        std::size_t take = newline ? static_cast<std::size_t>(newline - begin) + 1 : room;
        line.append(begin, take);
        start_ += take;
        count += take;
        if (newline) break;
    }
    return count;
}

std::string BufferedReader::take_buffered() {
    std::string out(buffered());
    start_ = end_ = 0;
    return out;
}

platform::Result<void> BufferedReader::read_exact(char* into, std::size_t count) {
    while (count > 0) {
        if (start_ == end_) {
            auto n = fill();
            if (!n) return std::move(n).take_error();
            if (*n == 0) return platform::fail("the connection closed early");
        }
        const std::size_t n = std::min(count, end_ - start_);
        std::memcpy(into, buffer_.data() + start_, n);
        start_ += n;
        into += n;
        count -= n;
    }
    return {};
}

platform::Result<std::size_t> BufferedReader::read_some(char* into, std::size_t max) {
    if (start_ == end_) return stream_.read_some(std::span<char>(into, max));
    std::size_t n = std::min(max, end_ - start_);
    std::memcpy(into, buffer_.data() + start_, n);
    start_ += n;
    return n;
}

platform::Result<std::size_t> read_request_line(BufferedReader& reader, std::string& line, std::size_t max_bytes) {
    const std::size_t before = line.size();
    auto n = reader.read_line(line, max_bytes);
    if (!n) return n;
    const bool cut_short = *n == max_bytes && line.back() != '\n';
    if (!cut_short && !valid_utf8(std::string_view(line).substr(before)))
        return platform::fail("the request is not valid UTF-8 text");
    return n;
}

platform::Result<void> write_status_reply(platform::TcpStream& stream, int code, std::string_view reason) {
    std::string reply = "HTTP/1.1 " + std::to_string(code) + " " + std::string(reason) +
                        "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    return stream.write_all(reply);
}

std::string_view blocked_page_html() { return kBlockedPage; }

platform::Result<void> write_blocked_page(platform::TcpStream& stream) {
    std::string reply =
        "HTTP/1.1 502 Bad Gateway\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
        std::to_string(kBlockedPage.size()) + "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    reply.append(kBlockedPage);
    return stream.write_all(reply);
}

std::optional<HttpTarget> parse_absolute_http_uri(std::string_view target) {
    if (target.size() < 7 || (target.substr(0, 7) != "http://" && target.substr(0, 7) != "HTTP://")) return std::nullopt;
    auto rest = target.substr(7);
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    auto split = parse_host_port(authority, 80);
    if (!split) return std::nullopt;
    return HttpTarget{std::move(split->first), split->second,
                      slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash))};
}

void relay_both_ways(platform::TcpStream client, platform::TcpStream upstream, std::optional<Keepalive> keepalive) {
    relay_with(
        client, upstream, keepalive, [&] { return copy_one_way(client, upstream); },
        [&] { return copy_one_way(upstream, client); });
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < text.size()) {
        std::size_t at = i;
        auto cp = decode_utf8(text, i);
        if (!cp) i = at + 1;
        bool space = cp && is_space(*cp);
        if (space && start != std::string_view::npos) {
            fields.push_back(text.substr(start, at - start));
            start = std::string_view::npos;
        } else if (!space && start == std::string_view::npos) {
            start = at;
        }
    }
    if (start != std::string_view::npos) fields.push_back(text.substr(start));
    return fields;
}

std::string_view trim_whitespace(std::string_view text) {
    std::size_t first = text.size();
    std::size_t end = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t at = i;
        auto cp = decode_utf8(text, i);
        if (!cp) i = at + 1;
        if (!cp || !is_space(*cp)) {
            first = std::min(first, at);
            end = i;
        }
    }
    if (first >= end) return {};
    return text.substr(first, end - first);
}

std::string lossy_utf8(std::string_view text) {
    std::string out;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t at = i;
        if (decode_utf8(text, i)) {
            out.append(text.substr(at, i - at));
            continue;
        }
        out.append("\xEF\xBF\xBD");
        i = at + 1;
        while (i < text.size() && i < at + 4 && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    }
    return out;
}

void serve_http_client(platform::TcpStream& client, BufferedReader& reader, const platform::SocketAddress& upstream,
                       const HttpProxyRules& rules, AdmissionTicket& ticket) {
    std::string request_line;
    auto first = read_request_line(reader, request_line, kHeadLimit + 1);
    if (!first || *first == 0) return;
    std::size_t total = *first;
    if (total > kHeadLimit) {
        refuse(client, 431, "Request Header Fields Too Large");
        return;
    }
    auto fields = split_whitespace(request_line);
    if (fields.size() < 2) {
        refuse(client, 400, "Bad Request");
        return;
    }
    const std::string method(fields[0]);
    const std::string target(fields[1]);

    std::vector<std::string> headers;
    for (;;) {
        std::string line;
        auto n = read_request_line(reader, line, kHeadLimit - total + 1);
        if (!n) return;
        total += *n;
        if (total > kHeadLimit) {
            refuse(client, 431, "Request Header Fields Too Large");
            return;
        }
        if (*n == 0 || is_blank_line(line)) break;
        headers.push_back(std::move(line));
    }
    if (ambiguous_head(request_line, headers)) {
        refuse(client, 400, "Bad Request");
        return;
    }

    if (rules.admit && !rules.admit(headers)) {
        (void)client.write_all(
            "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"Corbellane\"\r\n"
            "Content-Length: 0\r\nConnection: close\r\n\r\n");
        close_after_reply(client);
        return;
    }
    client.set_read_deadline(std::nullopt);
    ticket.admit();

    if (iequals(method, "CONNECT")) {
        auto split = parse_host_port(target, 443);
        if (!split || has_control_character(split->first)) {
            refuse(client, 400, "Bad Request");
            return;
        }
        auto tunnel = open_upstream(upstream, rules, split->first, split->second);
        if (!tunnel) {
            reply_unreachable(client, rules);
            return;
        }
        // The target's first bytes, come with the SOCKS5 reply, follow the
        // reply in the same write.
        if (!client.write_all("HTTP/1.1 200 Connection established\r\n\r\n" + tunnel->first_bytes)) return;
        // Bytes the client sent before it saw the reply (a TLS hello, say)
        // belong to the tunnel.
        std::string early = reader.take_buffered();
        if (!early.empty() && !tunnel->stream.write_all(early)) return;
        if (rules.relay) rules.relay->carry(std::move(client), std::move(tunnel->stream), rules.keepalive);
        else relay_both_ways(std::move(client), std::move(tunnel->stream), rules.keepalive);
        return;
    }

    auto uri = parse_absolute_http_uri(target);
    if (!uri || has_control_character(uri->host)) {
        refuse(client, 400, "Bad Request");
        return;
    }
    auto framing = request_framing(headers);
    if (!framing) {
        refuse(client, 400, "Bad Request");
        return;
    }
    // A bodiless request that may be sent again goes on a connection the
    // bridge keeps; any other is the only one on its connection.
    const bool keepable = rules.dialer && framing->kind == BodyFraming::Kind::none && repeatable_method(method) &&
                          std::none_of(headers.begin(), headers.end(), [](const auto& line) { return is_field(line, "upgrade"); });
    std::string head = method + " " + uri->path + " HTTP/1.1\r\n";
    for (const auto& line : headers) {
        if (proxy_header(line)) continue;
        // The client's connection options are its own with the bridge.
        if (starts_with_lower(line, "connection:")) continue;
        // A chunked body is framed by its chunks alone.
        if (framing->kind == BodyFraming::Kind::chunked && is_field(line, "content-length")) continue;
        head += line;
    }
    // A connection that is not kept: the origin is told to close after it.
    if (!keepable) head += "Connection: close\r\n";
    head += "\r\n";
    if (keepable) {
        serve_on_kept_connection(client, reader, upstream, rules, *uri, head, method == "HEAD");
        return;
    }
    auto origin = open_upstream(upstream, rules, uri->host, uri->port);
    if (!origin) {
        reply_unreachable(client, rules);
        return;
    }
    if (!origin->stream.write_all(head)) return;
    platform::TcpStream origin_stream = std::move(origin->stream);
    if (framing->kind == BodyFraming::Kind::none) {
        // Nothing to send after the head: one thread carries the answer and
        // watches the client meanwhile.
        WatchedOrigin watched(origin_stream, client, reader, rules.keepalive, std::move(origin->first_bytes));
        if (!copy_answer_closing(watched, client) || !watched.drain()) {
            client.shutdown_both();
            origin_stream.shutdown_both();
        }
        return;
    }
    relay_with(
        client, origin_stream, rules.keepalive,
        [&] { return forward_body_then_drain(reader, origin_stream, *framing); },
        [&, answer = OriginAfter(origin_stream, std::move(origin->first_bytes))]() mutable {
            return copy_answer_closing(answer, client);
        });
}

}  // namespace http_bridge
