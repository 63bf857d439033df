#include "http_bridge/http_message.hpp"

namespace http_bridge {
namespace http_steps {
namespace {

bool copy_exact(BufferedReader& reader, platform::TcpStream& to, std::uint64_t count) {
    std::array<char, kBufferSize> buffer;
    while (count > 0) {
        auto n =
            reader.read_some(buffer.data(), static_cast<std::size_t>(std::min<std::uint64_t>(count, buffer.size())));
        if (!n || *n == 0) return false;
        if (!to.write_all(std::string_view(buffer.data(), *n))) return false;
        count -= *n;
    }
    return true;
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
    for (;;) { // trailers, up to the blank line
        if (!read_full_line(reader, line)) return false;
        // The head is gone already: a trailer that may hide a line ends the request.
        if (ambiguous_field_line(line)) return false;
        if (proxy_header(line)) continue;
        if (!to.write_all(line)) return false;
        if (is_blank_line(line)) return true;
    }
}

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

} // namespace

bool forward_body_then_drain(BufferedReader& reader, platform::TcpStream& upstream, const BodyFraming& framing) {
    switch (framing.kind) {
        case BodyFraming::Kind::none:
            break;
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

platform::Result<std::size_t> WatchedOrigin::read_some(std::span<char> into) {
    if (!first_->buffered().empty()) return first_->read_some(into);
    // While a large answer streams in, a full read says more is waiting:
    // read on without asking about the client. Only an origin with
    // nothing ready is waited for with the client watched.
    if (watching_ && last_read_full_) {
        const auto got = origin_.read_ready(into);
        if (got.state == platform::TcpStream::Transfer::State::moved) {
            last_read_full_ = got.bytes == into.size();
            return got.bytes;
        }
        // Nothing yet, the end, or an error: the wait and the read below
        // see each as they always do.
    }
    if (auto waited = wait_for_origin(); !waited) return std::move(waited).take_error();
    auto n = origin_.read_some(into);
    last_read_full_ = n && *n == into.size();
    return n;
}

platform::Result<std::size_t> WatchedOrigin::take_into(platform::SplicePipe& pipe) {
    if (auto waited = wait_for_origin(); !waited) return std::move(waited).take_error();
    return pipe.take_from(origin_);
}

platform::Result<void> WatchedOrigin::wait_for_origin() {
    while (watching_) {
        const std::array<const platform::TcpStream*, 2> streams{&origin_, &client_};
        const auto ready = platform::wait_for_input(streams, probing_ ? std::nullopt : std::optional(probe_after()));
        if (!ready) return platform::fail("waiting for the origin failed");
        if (!ready->any()) probe_origin();
        if ((*ready)[1] && !drop_client_input()) {
            client_failed_ = true;
            return platform::fail("the client failed");
        }
        if ((*ready)[0]) return {};
    }
    probe_origin(); // the read that follows may wait as long as the origin is silent
    return {};
}

bool WatchedOrigin::drop_client_input() {
    std::array<char, kBufferSize> scratch;
    auto n = client_.read_some(scratch);
    if (!n) return false;
    if (*n > 0) client_sent_more_ = true;
    if (*n == 0) {
        if (!origin_gone_) origin_.shutdown_write();
        watching_ = false;
    }
    return true;
}

} // namespace http_steps

platform::ReusedThreads& proxy_threads() {
    static platform::ReusedThreads threads;
    return threads;
}

void relay_both_ways(platform::TcpStream client, platform::TcpStream upstream, std::optional<Keepalive> keepalive) {
    http_steps::relay_with(
        client, upstream, keepalive, [&] { return http_steps::copy_one_way(client, upstream); },
        [&] { return http_steps::copy_one_way(upstream, client); });
}

} // namespace http_bridge
