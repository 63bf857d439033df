/*
 * Fetches Tor bridge lines for a country with one HTTP POST over TLS and turns the raw reply into
 * a list of strings. fetch_moat_bridges hands the configured host to fetch_from, which checks the
 * country, sends the request and gathers bytes until the stream ends. read_reply then splits head
 * from body, undoes chunking, parses the JSON and passes it to collect_lines. Nothing is shared
 * between calls, and a failure at any stage comes back as one error text.
 */
#include "moat/moat.hpp"

#include <algorithm>
#include <charconv>

#include "app_handle/outside_hosts.hpp"
#include "carrier_probe/tls_connect_internal.hpp"
#include "moat/moat_internal.hpp"
#include "platform/json.hpp"
#include "platform/sentence_text.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace moat {
namespace {

constexpr std::string_view kPath = "/moat/circumvention/settings";

using platform::ascii_lower;
using platform::is_ascii_space;
using platform::trim_ascii;

// Reads a hexadecimal chunk size, so "1a" gives 26. The whole text must be digits: from_chars
// stops at the first other character, and the end check then refuses "1a x". A value too large for
// 64 bits is refused as well. One leading plus is dropped first because from_chars does not accept
// it.
std::optional<std::uint64_t> read_chunk_size(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t size = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), size, 16);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return size;
}

// "HTTP/1.1 200" or "HTTP/1.0 200", alone or before a blank and the reason:
// a code of more digits, or anything else joined to it, is not 200.
bool is_ok_status(std::string_view line) {
    for (std::string_view ok : {"HTTP/1.1 200", "HTTP/1.0 200"})
        if (line.starts_with(ok) && (line.size() == ok.size() || line[ok.size()] == ' ')) return true;
    return false;
}

// The JSON library's message without its "[json.exception...] " tag.
std::string json_message(const std::exception& e) {
    std::string text = e.what();
    const auto cut = text.find("] ");
    return cut == std::string::npos ? text : text.substr(cut + 2);
}

// A line break, a NUL or another control character (tab aside) inside a
// line would make it two lines, or cut it short, wherever it is written.
bool holds_control(std::string_view line) {
    return std::any_of(line.begin(), line.end(), [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && c != '\t') || u == 0x7f;
    });
}

// Walks settings[].bridges.bridge_strings and skips an entry of an unexpected shape instead of
// failing, so one odd entry does not cost the others. An empty result is not an error here;
// read_reply turns it into one.
platform::Result<std::vector<std::string>> collect_lines(const platform::Json& reply) {
    std::vector<std::string> lines;
    const auto settings = reply.is_object() ? reply.find("settings") : reply.end();
    if (!reply.is_object() || settings == reply.end() || !settings->is_array()) return lines;
    for (const auto& entry : *settings) {
        if (!entry.is_object()) continue;
        const auto bridges = entry.find("bridges");
        if (bridges == entry.end() || !bridges->is_object()) continue;
        const auto type_member = bridges->find("type");
        const std::string type =
            type_member != bridges->end() && type_member->is_string() ? type_member->get<std::string>() : "";
        const auto strings = bridges->find("bridge_strings");
        if (strings == bridges->end() || !strings->is_array()) continue;
        for (const auto& item : *strings) {
            if (!item.is_string()) continue;
            const std::string line(platform::trim_white_space(item.get_ref<const std::string&>()));
            if (line.empty()) continue;
            // Checked after the trim, so only a control character left inside the line counts. One
            // such line discards the lines already collected too.
            if (holds_control(line))
                return platform::fail(
                    "the bridge service sent a bridge line with a line break or another control character inside "
                    "it, which is no bridge line; nothing of its reply was taken");
            const auto word_end = std::find_if(line.begin(), line.end(), is_ascii_space);
            if (!type.empty() &&
                std::string_view(line.data(), static_cast<std::size_t>(word_end - line.begin())) != type)
                lines.push_back(type + " " + line);
            else lines.push_back(line);
        }
    }
    return lines;
}

} // namespace

// For "5\r\nhello\r\n0\r\n\r\n" the first pass appends "hello" and the second stops at size 0.
// Stopping early is not reported; a body cut short that way normally shows up as a JSON error in
// read_reply.
std::string decode_chunks_leniently(std::string_view rest) {
    std::string result;
    for (;;) {
        const auto crlf = rest.find("\r\n");
        if (crlf == std::string_view::npos) break;
        std::string_view size_line = trim_ascii(rest.substr(0, crlf));
        // Chunk extensions after a semicolon are ignored: "1a;x=1" is read as "1a". Without a
        // semicolon find gives npos and substr keeps the whole line.
        size_line = trim_ascii(size_line.substr(0, size_line.find(';')));
        if (size_line.empty()) break;
        const auto size = read_chunk_size(size_line);
        if (!size) break;
        rest.remove_prefix(crlf + 2);
        // The size comes from the peer, so it is compared with what is left before it is used as a
        // length.
        if (*size == 0 || *size > rest.size()) break;
        result.append(rest.substr(0, *size));
        rest.remove_prefix(*size);
        while (rest.substr(0, 2) == "\r\n") rest.remove_prefix(2);
    }
    return result;
}

// Expects the complete reply, since neither a Content-Length nor an early end is looked at here.
// The country code serves only the message for an empty list.
platform::Result<std::vector<std::string>> read_reply(std::string_view reply, std::string_view country_code) {
    const auto end = reply.find("\r\n\r\n");
    if (end == std::string_view::npos) return platform::fail("the bridge service sent an incomplete reply");
    const std::string_view head = reply.substr(0, end);
    std::string_view body = reply.substr(end + 4);

    std::string_view status = head.substr(0, head.find('\n'));
    if (status.ends_with('\r')) status.remove_suffix(1);
    if (!is_ok_status(status))
        return platform::fail("the bridge service refused the request: " +
                              (head.empty() ? std::string("(no status)") : platform::sentence_text(status)));
    // Declared outside the if because body becomes a view into it and is still read by the parser
    // below.
    std::string decoded;
    // The head is lowercased first, as header names and the coding name are case-insensitive in
    // HTTP.
    if (ascii_lower(head).find("transfer-encoding: chunked") != std::string::npos) {
        decoded = decode_chunks_leniently(body);
        body = decoded;
    }

    platform::Json json;
    try {
        json = platform::Json::parse(platform::lossy_utf8(body));
    } catch (const platform::Json::exception& e) {
        return platform::fail("the bridge service sent something unreadable: " +
                              platform::sentence_text(json_message(e)));
    }
    auto collected = collect_lines(json);
    if (!collected) return std::move(collected).take_error();
    auto lines = std::move(collected).value();
    if (lines.empty()) {
        std::string upper(country_code);
        // Right only for the letters a to z, which fetch_from has made sure of: "de" becomes "DE".
        // Another caller must pass a lowercase code.
        for (char& c : upper) c = static_cast<char>(c - 'a' + 'A');
        return platform::fail("Tor's bridge service had nothing for " + upper +
                              ". Try the built-in bridges, or ask someone to send you a bridge line.");
    }
    return lines;
}

platform::Result<std::vector<std::string>> fetch_from(std::string_view host, std::uint16_t port,
                                                      std::string_view country,
                                                      const std::optional<platform::SocketAddress>& upstream,
                                                      std::chrono::milliseconds limit) {
    // The code is normalised and checked before connecting, so a bad country costs no network
    // traffic. " DE " ends up as "de", while "deu" and "d1" are refused.
    const std::string code = ascii_lower(platform::trim_white_space(country));
    if (code.size() != 2 || !std::all_of(code.begin(), code.end(), [](char c) { return c >= 'a' && c <= 'z'; }))
        return platform::fail("choose the country you are connecting from");
    const std::string body = platform::Json{{"country", code}}.dump();

    auto stream = carrier_probe::tls_connect_to_port(upstream, host, port, limit);
    if (!stream) return std::move(stream).take_error();
    // Content-Length counts the bytes of the JSON body, 16 for {"country":"de"}. "Connection:
    // close" matters to the loop below, which takes the end of the stream as the end of the reply
    // and would otherwise wait on a connection kept open.
    std::string request = "POST " + std::string(kPath) + " HTTP/1.1\r\nHost: " + std::string(host) +
                          "\r\nUser-Agent: Corbellane\r\nContent-Type: application/json\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    if (auto sent = stream->write_all(request); !sent)
        return platform::fail("could not ask the bridge service: " + sent.error());

    // A list of bridges is a few kilobytes; a service that keeps sending is
    // cut off instead of filling the memory.
    std::string reply;
    char buffer[16384];
    for (;;) {
        auto got = stream->read_some(buffer);
        if (!got) {
            // An error counts as a failure only while nothing has arrived. After that the partial
            // reply goes to read_reply, which decides whether it is usable.
            if (reply.empty()) return platform::fail("the bridge service did not answer: " + got.error());
            break; // what arrived before a stall is the reply
        }
        if (*got == 0) break;
        // Tested before appending, so reply never grows past kReplyLimit; a reply of exactly
        // 1,048,576 bytes still passes.
        if (reply.size() + *got > kReplyLimit)
            return platform::fail("the bridge service sent more than 1 MiB, which is no list of bridges");
        reply.append(buffer, *got);
    }
    stream->close();
    return read_reply(reply, code);
}

platform::Result<std::vector<std::string>> fetch_moat_bridges(std::string_view country,
                                                              const std::optional<platform::SocketAddress>& upstream,
                                                              const app::Timings& timings) {
    return fetch_from(app::kOutsideHosts.bridge_service, 443, country, upstream, timings.bridge_fetch_limit);
}

} // namespace moat
