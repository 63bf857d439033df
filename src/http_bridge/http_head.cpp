/*
 * Reads HTTP heads as text and works out what the relaying code needs: whether a head could be
 * read in two ways, where a body ends, and which head the client is shown. The functions keep no
 * state between calls; ChunkedEnd does, since a chunked body arrives in arbitrary pieces. Framing
 * in doubt is handled differently by direction: a request yields nothing, while an answer falls
 * back to lasting until the origin closes. Several results are views into the caller's text, which
 * has to outlive them.
 */
#include "http_bridge/http_message.hpp"

#include "http_bridge/host_port.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace http_bridge {
namespace http_steps {

using platform::ascii_iequals;
using platform::ascii_lower;

namespace {

// A line that may hide another inside it, or end early: a carriage return
// that does not end the line, or a NUL (where some origins cut the text).
bool splits_unclearly(std::string_view line) {
    auto cr = line.find('\r');
    // Looking at the first carriage return is enough, because it must be the next-to-last byte: in
    // "a\r\r\n" it is at 1, and 1 + 2 is not the size 4, so the line is unclear.
    if (cr != std::string_view::npos && !(cr + 2 == line.size() && line.back() == '\n')) return true;
    return line.find('\0') != std::string_view::npos;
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
    // The sizes differ only if something was trimmed: "Content-Length : 5" is flagged, while
    // "Content-Length: 5" passes and is left to request_framing.
    return bare.size() != name.size() &&
           (ascii_iequals(bare, "transfer-encoding") || ascii_iequals(bare, "content-length"));
}

} // namespace

// Only the value is trimmed. Spaces around the name stay, so "Name : x" does not match a caller's
// comparison with "name".
std::optional<std::pair<std::string_view, std::string_view>> header_field(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    auto value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() &&
           (value.back() == ' ' || value.back() == '\t' || value.back() == '\r' || value.back() == '\n'))
        value.remove_suffix(1);
    return std::pair{line.substr(0, colon), value};
}

bool starts_with_lower(std::string_view line, std::string_view prefix) {
    return line.size() >= prefix.size() && ascii_iequals(line.substr(0, prefix.size()), prefix);
}

bool proxy_header(std::string_view line) {
    if (starts_with_lower(line, "proxy-connection:")) return true;
    auto field = header_field(line);
    if (!field) return false;
    return ascii_iequals(platform::trim_white_space(field->first), "proxy-authorization");
}

bool ambiguous_field_line(std::string_view line) {
    // `line` must hold at least one byte, since front() is read without a check.
    return line.front() == ' ' || line.front() == '\t' || splits_unclearly(line);
}

bool ambiguous_head(std::string_view request_line, const std::vector<std::string>& headers) {
    if (splits_unclearly(request_line)) return true;
    for (const auto& line : headers)
        if (ambiguous_field_line(line) || loose_framing_field(line)) return true;
    return false;
}

bool has_control_character(std::string_view host) {
    return std::any_of(host.begin(), host.end(), [](char c) {
        // Where char is signed, bytes from 0x80 up would be negative without the cast and count as
        // control characters.
        auto b = static_cast<unsigned char>(c);
        return b < 0x20 || b == 0x7F;
    });
}

bool is_field(std::string_view line, std::string_view lower_name) {
    auto field = header_field(line);
    return field && ascii_iequals(field->first, lower_name);
}
namespace {

// A Content-Length value of plain digits (at most 18 of them); nothing
// otherwise.
std::optional<std::uint64_t> content_length(std::string_view v) {
    // Eighteen digits stay below 10^18, which fits in 64 bits, so stoull cannot throw. Signs and
    // lists such as "5, 5" fail the digit test.
    if (v.empty() || v.size() > 18 || !std::all_of(v.begin(), v.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    return std::stoull(std::string(v));
}

// Whether the last coding a Transfer-Encoding value names is chunked.
bool last_coding_is_chunked(std::string_view v) {
    // The last coding is the outermost one, so "gzip, chunked" has an end that can be found and
    // "chunked, gzip" does not.
    const auto comma = v.rfind(',');
    return ascii_iequals(platform::trim_white_space(comma == std::string_view::npos ? v : v.substr(comma + 1)),
                         "chunked");
}

} // namespace

std::optional<BodyFraming> request_framing(const std::vector<std::string>& headers) {
    BodyFraming framing;
    std::optional<std::uint64_t> length;
    bool has_transfer_encoding = false;
    bool chunked = false;
    for (const auto& line : headers) {
        auto field = header_field(line);
        if (!field) continue;
        if (ascii_iequals(field->first, "content-length")) {
            const auto n = content_length(field->second);
            // Repeated lengths are accepted only when equal: 5 and 5 give 5, while 5 and 6 give
            // nothing.
            if (!n || (length && *length != *n)) return std::nullopt;
            length = n;
        } else if (ascii_iequals(field->first, "transfer-encoding")) {
            has_transfer_encoding = true;
            chunked = last_coding_is_chunked(field->second);
        }
    }
    if (has_transfer_encoding) {
        // A client cannot mark the end of its body by closing and still get an answer, so without
        // chunked there is no end to go by.
        if (!chunked) return std::nullopt;
        framing.kind = BodyFraming::Kind::chunked;
    } else if (length && *length > 0) {
        framing.kind = BodyFraming::Kind::length;
        framing.length = *length;
    }
    return framing;
}

std::string closing_answer_head(std::string_view head) {
    std::string out;
    std::size_t at = 0;
    while (at < head.size()) {
        auto end = head.find('\n', at);
        end = end == std::string_view::npos ? head.size() : end + 1;
        auto line = head.substr(at, end - at);
        at = end;
        // The new field goes in just before the blank line, so a head without one comes out
        // without it.
        if (is_blank_line(line)) {
            out += "Connection: close\r\n";
            out += line;
            break;
        }
        // `out` is empty only at the status line, which is therefore copied without being tested
        // as a field.
        if (!out.empty() &&
            (is_field(line, "connection") || is_field(line, "keep-alive") || is_field(line, "proxy-connection")))
            continue;
        out += line;
    }
    return out;
}

std::size_t answer_head_end(std::string_view bytes) {
    for (std::size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1)) {
        // The size checks keep the look-ahead inside a partly received head; npos then means that
        // more bytes are needed. For "A\r\n\r\n" the newline at 2 gives 5.
        if (at + 1 < bytes.size() && bytes[at + 1] == '\n') return at + 2;
        if (at + 2 < bytes.size() && bytes[at + 1] == '\r' && bytes[at + 2] == '\n') return at + 3;
    }
    return std::string_view::npos;
}

bool interim_answer(std::string_view head) {
    // Index 9 is the first status digit after "HTTP/1.1 ". 101 is not interim: the connection
    // changes protocol after it, and no further HTTP answer follows.
    return head.size() > 12 && head.substr(0, 5) == "HTTP/" && head[9] == '1' && head.substr(9, 3) != "101";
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
        // Fifteen hex digits fill 60 bits, so `size` cannot overflow; leading zeros count too.
        // Reading stops at the first other character, so "1a;x" gives 26.
        if (++digits > 15) return std::nullopt;
        size = size * 16 + static_cast<std::uint64_t>(v);
    }
    if (digits == 0) return std::nullopt;
    return size;
}

// The default frame, lasting until close and not reusable, is what an answer gets when its end
// cannot be told. Each early return relies on that.
AnswerFrame answer_frame(std::string_view head, bool head_request) {
    AnswerFrame frame;
    const bool http11 = head.substr(0, 9) == "HTTP/1.1 ";
    const int code = head.size() >= 12 && std::all_of(head.begin() + 9, head.begin() + 12,
                                                      [](char c) { return c >= '0' && c <= '9'; })
                         ? std::stoi(std::string(head.substr(9, 3)))
                         : 0;
    bool closing = false;
    bool transfer_encoding = false;
    bool chunked = false;
    std::optional<std::uint64_t> length;
    bool length_unclear = false;
    std::size_t at = head.find('\n');
    while (at != std::string_view::npos && at + 1 < head.size()) {
        const auto end = head.find('\n', at + 1);
        // `at` is the newline ending the previous line, so the first line read here is the one
        // after the status line.
        const auto line = head.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end;
        auto field = header_field(line);
        if (!field) continue;
        if (ascii_iequals(field->first, "connection")) {
            closing = closing || ascii_lower(field->second).find("close") != std::string::npos;
        } else if (ascii_iequals(field->first, "transfer-encoding")) {
            transfer_encoding = true;
            chunked = last_coding_is_chunked(field->second);
        } else if (ascii_iequals(field->first, "content-length")) {
            const auto n = content_length(field->second);
            if (!n) {
                length_unclear = true;
                continue;
            }
            // Once set, the doubt stays, even if a later length agrees with the one before it.
            if (length && *length != *n) length_unclear = true;
            length = n;
        }
    }
    // These answers carry no body whatever their fields say, so this comes before the framing
    // fields: a HEAD answer with a length of 500 still ends at its head.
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

// Pieces may be cut anywhere, since `line_` and `left_` carry over between calls.
// "3\r\nabc\r\n0\r\n\r\n" goes from size_line to data with 3 left, data_end, size_line again,
// trailer on the 0, and done at the blank line.
std::size_t ChunkedEnd::feed(std::string_view bytes) {
    std::size_t at = 0;
    while (at < bytes.size() && state_ != State::done && state_ != State::broken) {
        if (state_ == State::data) {
            // The smaller value is taken in 64 bits before narrowing, so a huge chunk size is not
            // cut short where size_t is smaller.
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
        // Tested before the line is complete, so an endless line cannot grow the buffer without
        // limit.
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
            // Only a bare line ending may follow the data; anything else means the sizes and the
            // bytes disagree.
            state_ = is_blank_line(line_) ? State::size_line : State::broken;
        } else if (is_blank_line(line_)) {
            state_ = State::done;
        }
        line_.clear();
    }
    return at;
}

std::vector<std::string_view> split_whitespace(std::string_view text) {
    std::vector<std::string_view> fields;
    std::size_t i = 0;
    std::size_t start = std::string_view::npos;
    while (i < text.size()) {
        // Remembers where the character began, as decoding moves `i` past it. Bytes that do not
        // decode count as part of a field.
        std::size_t at = i;
        auto cp = platform::decode_utf8(text, i);
        bool space = cp && platform::is_white_space(*cp);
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

} // namespace http_steps

std::optional<HttpTarget> parse_absolute_http_uri(std::string_view target) {
    if (target.size() < 7 || (target.substr(0, 7) != "http://" && target.substr(0, 7) != "HTTP://"))
        return std::nullopt;
    auto rest = target.substr(7);
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    auto split = parse_host_port(authority, 80);
    if (!split) return std::nullopt;
    return HttpTarget{std::move(split->first), split->second,
                      slash == std::string_view::npos ? std::string("/") : std::string(rest.substr(slash))};
}

} // namespace http_bridge
