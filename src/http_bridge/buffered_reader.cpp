/*
 * Reads lines, exact counts or whatever is at hand from a TCP stream through one buffer. The bytes
 * from start_ up to end_ are read but not yet handed out, and each method uses these up before it
 * turns to the stream. fill() overwrites the buffer, so it is called only when the two meet.
 */
#include "http_bridge/http_message.hpp"

#include <cstring>

#include "platform/utf8.hpp"

namespace http_bridge {

using http_steps::kBufferSize;

BufferedReader::BufferedReader(platform::TcpStream& stream, std::string_view already_read)
    // Copied as a range: an empty view may have no data pointer at all.
    : stream_(stream), buffer_(already_read.begin(), already_read.end()) {
    end_ = already_read.size();
}

platform::Result<std::size_t> BufferedReader::fill() {
    start_ = end_ = 0;
    // Only ever grown: bytes given to the constructor may have made it larger already.
    if (buffer_.size() < kBufferSize) buffer_.resize(kBufferSize);
    auto n = stream_.read_some(std::span<char>(buffer_.data(), buffer_.size()));
    if (n) end_ = *n;
    return n;
}

// Appends to `line`, newline included, and returns the bytes added. Zero, for a nonzero limit,
// means the input ended before any came; a last line without a newline is still returned.
platform::Result<std::size_t> BufferedReader::read_line(std::string& line, std::size_t max_bytes) {
    std::size_t count = 0;
    while (count < max_bytes) {
        if (start_ == end_) {
            auto n = fill();
            if (!n) return std::move(n).take_error();
            if (*n == 0) break;
        }
        // With 10 bytes unread, a limit of 8 and 6 counted, only 2 are searched, so a newline past
        // the limit stays buffered.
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

// Goes past the buffer, so a caller needs take_buffered() first to keep the bytes in order.
platform::Result<std::size_t> BufferedReader::take_into(platform::SplicePipe& pipe) { return pipe.take_from(stream_); }

platform::Result<std::size_t> read_request_line(BufferedReader& reader, std::string& line, std::size_t max_bytes) {
    const std::size_t before = line.size();
    auto n = reader.read_line(line, max_bytes);
    if (!n) return n;
    // A line cut at the limit may end inside a multi-byte character, so it is returned unchecked.
    const bool cut_short = *n == max_bytes && line.back() != '\n';
    if (!cut_short && !platform::is_valid_utf8(std::string_view(line).substr(before)))
        return platform::fail("the request is not valid UTF-8 text");
    return n;
}

} // namespace http_bridge
