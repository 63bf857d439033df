// Serving the embedded page files: request path, lookup order, per-request
// decompression, content types and the policy of HTML documents.
#include <algorithm>
#include <array>
#include <cctype>

#include <brotli/decode.h>

#include "app_context/app_context.hpp"
#include "platform/percent_encoding.hpp"
#include "platform/text.hpp"

namespace app_context {

namespace {

using platform::hex_value;
using platform::percent_decode;

bool ends_with(std::string_view s, std::string_view tail) {
    // The length is compared first because the subtraction would wrap round for a tail longer than
    // the text.
    return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// Turns a request path into a table name without its leading slash: "/settings/?tab=1" gives
// "settings", and "/" gives "index.html". The query and fragment are cut off before decoding, so a
// "?" that only appears through decoding stays part of the name.
std::string requested_name(std::string_view request_path) {
    std::string_view path = request_path.substr(0, request_path.find_first_of("?#"));
    if (ends_with(path, "/")) path.remove_suffix(1);
    std::string name = percent_decode(path);
    if (!name.empty() && name.front() == '/') name.erase(0, 1);
    if (name.empty()) name = "index.html";
    return name;
}

platform::Result<std::string> decompress(std::string_view packed) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (!state) return platform::fail("the page file could not be unpacked: out of memory");
    std::string out;
    std::array<std::uint8_t, 64 * 1024> chunk{};
    std::size_t available_in = packed.size();
    const auto* next_in = reinterpret_cast<const std::uint8_t*>(packed.data());
    // Only gets the loop started; the decoder's answer replaces it in the first round.
    BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
    // The whole stream is handed over at once, so a full chunk is the only reason to go round
    // again. A decoder that asks for more input has met a cut-off stream, which ends the loop and
    // is reported as damage.
    while (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
        std::size_t available_out = chunk.size();
        std::uint8_t* next_out = chunk.data();
        r = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
        // Takes only what this round wrote: 1000 bytes leave 64536 of the 65536 free, and the rest
        // of the chunk is stale.
        out.append(reinterpret_cast<const char*>(chunk.data()), chunk.size() - available_out);
    }
    // Freed before the outcome is judged, so that success and damage both release it.
    BrotliDecoderDestroyInstance(state);
    // Bytes left over after a complete stream count as damage too.
    if (r != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0)
        return platform::fail("the page file could not be unpacked: its stored stream is damaged");
    return out;
}

// Answers an empty view when no signature fits. Files shorter than a signature are no problem,
// since substr stops at the end.
std::string_view sniffed_type(std::string_view bytes) {
    struct Magic {
        std::string_view prefix;
        std::string_view type;
    };
    static constexpr Magic magics[] = {
        {"\x89PNG\r\n\x1a\n", "image/png"},
        {"\xff\xd8\xff", "image/jpeg"},
        {"GIF87a", "image/gif"},
        {"GIF89a", "image/gif"},
        {"wOFF", "application/font-woff"},
        {"wOF2", "application/font-woff"},
    };
    for (const auto& m : magics)
        if (bytes.substr(0, m.prefix.size()) == m.prefix) return m.type;
    return {};
}

std::string type_by_extension(std::string_view key) {
    // Only the last path segment is searched, so a dot in a folder name is not taken for an
    // extension: "/v1.2/readme" has none and is sent as plain bytes.
    std::string_view file = key.substr(key.rfind('/') == std::string_view::npos ? 0 : key.rfind('/') + 1);
    auto dot = file.rfind('.');
    if (dot == std::string_view::npos) return "application/octet-stream";
    const std::string ext = platform::ascii_lower(file.substr(dot + 1));
    struct Entry {
        std::string_view ext, type;
    };
    static constexpr Entry table[] = {
        {"css", "text/css"},
        {"less", "text/css"},
        {"sass", "text/css"},
        {"styl", "text/css"},
        {"csv", "text/csv"},
        {"html", "text/html"},
        {"ico", "image/vnd.microsoft.icon"},
        {"js", "text/javascript"},
        {"mjs", "text/javascript"},
        {"json", "application/json"},
        {"jsonld", "application/ld+json"},
        {"mp4", "video/mp4"},
        {"bin", "application/octet-stream"},
        {"rtf", "application/rtf"},
        {"svg", "image/svg+xml"},
        {"txt", "text/plain"},
    };
    for (const auto& e : table)
        if (e.ext == ext) return std::string(e.type);
    // An extension outside the table counts as HTML, unlike a name with no extension at all. Fonts
    // and PNG, JPEG or GIF images are not listed, so they depend on content_type_for recognising
    // their bytes first.
    return "text/html";
}

struct Directive {
    std::string name;
    std::vector<std::string> sources;
};

// Splits at semicolons and then at blanks; the first word of each part is the directive's name and
// the others are its sources. Parts without a word, such as the one after a closing semicolon, are
// dropped.
std::vector<Directive> read_policy(std::string_view text) {
    std::vector<Directive> out;
    std::size_t start = 0;
    while (start <= text.size()) {
        std::size_t end = text.find(';', start);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(start, end - start);
        Directive d;
        std::size_t i = 0;
        while (i < part.size()) {
            while (i < part.size() && (part[i] == ' ' || part[i] == '\t')) ++i;
            std::size_t j = i;
            while (j < part.size() && part[j] != ' ' && part[j] != '\t') ++j;
            if (j > i) {
                if (d.name.empty()) d.name = std::string(part.substr(i, j - i));
                else d.sources.emplace_back(part.substr(i, j - i));
            }
            i = j;
        }
        if (!d.name.empty()) out.push_back(std::move(d));
        // When no semicolon is left, `end` is the text's length, so this steps past it and ends
        // the loop.
        start = end + 1;
    }
    return out;
}

std::string write_policy(const std::vector<Directive>& directives) {
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) out += " " + s;
    }
    return out;
}

} // namespace

std::string content_type_for(std::string_view key, std::string_view bytes) {
    // SVG is text without a signature in the list above, so its name decides. For other files the
    // bytes outrank the name: a PNG stored as "x.js" is sent as image/png.
    if (ends_with(key, ".svg")) return type_by_extension(key);
    std::string_view sniffed = sniffed_type(bytes);
    if (!sniffed.empty() && sniffed != "text/plain") return std::string(sniffed);
    return type_by_extension(key);
}

std::string policy_for_html(const AppContext& context, const std::string& key) {
    std::vector<Directive> directives = read_policy(context.config.content_security_policy);
    // A copy, because the hashes of this one page are added to it and the shared table must stay
    // as it is.
    std::vector<std::string> hashes = context.assets.global_script_hashes;
    if (auto it = context.assets.page_script_hashes.find(key); it != context.assets.page_script_hashes.end())
        hashes.insert(hashes.end(), it->second.begin(), it->second.end());
    // Without hashes no script-src is added, and the configured policy keeps its meaning.
    if (!hashes.empty()) {
        Directive* script = nullptr;
        for (auto& d : directives)
            if (d.name == "script-src") script = &d;
        // Adding a directive may move the others in memory, so the pointer is taken from the new
        // element. Nothing is added to the list after this, which keeps it valid.
        if (!script) script = &directives.emplace_back(Directive{"script-src", {}});
        // A script-src replaces default-src for scripts instead of extending it. Without its own
        // 'self', the page's script files would lose the permission that default-src gave them.
        if (std::find(script->sources.begin(), script->sources.end(), "'self'") == script->sources.end())
            script->sources.push_back("'self'");
        for (const auto& h : hashes)
            if (std::find(script->sources.begin(), script->sources.end(), h) == script->sources.end())
                script->sources.push_back(h);
    }
    return write_policy(directives);
}

platform::Result<ServedAsset> serve_asset(const AppContext& context, std::string_view request_path) {
    const std::string name = requested_name(request_path);
    const auto& files = context.assets.files;
    // "/settings" is tried as "/settings", "/settings.html", "/settings/index.html" and finally
    // "/index.html". An unknown path therefore gets the entry page, and the failure at the end is
    // reached only when the table lacks that page.
    for (const std::string& candidate : {name, name + ".html", name + "/index.html", std::string("index.html")}) {
        auto it = files.find("/" + candidate);
        if (it == files.end()) continue;
        auto bytes = decompress(it->second);
        // A damaged file ends the request; the later candidates are not tried in its place.
        if (!bytes) return std::move(bytes).take_error();
        ServedAsset served;
        // The key that was found, not the path asked for, so the type and the policy belong to the
        // file really sent, even when it is the fallback.
        served.key = it->first;
        // Has to come before the bytes are moved out below, since it looks at their first few.
        served.content_type = content_type_for(served.key, *bytes);
        served.bytes = std::move(*bytes);
        if (ends_with(served.key, ".html")) served.content_security_policy = policy_for_html(context, served.key);
        return served;
    }
    return platform::fail("the page has no file " + std::string(request_path));
}

} // namespace app_context
