// embed-assets: walks a folder of page files and writes a C++ source that
// defines a function answering an app_context::AssetTable:
//   - every file under its path from the folder, with a leading "/", as one
//     Brotli stream;
//   - "'sha256-<Base64 of the SHA-256 of the file>'" of every script file
//     (.js, .mjs) in the global list;
//   - for every HTML file, the hashes of its inline scripts under its key.
//
// usage: embed-assets --input DIR --output FILE.cpp --function NAME [--include HEADER] [--quality Q]
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <brotli/encode.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

namespace fs = std::filesystem;

namespace {

struct Options {
    fs::path input;
    fs::path output;
    std::string function;
    std::string include = "app_context/app_context.hpp";
    int quality = BROTLI_MAX_QUALITY;
};

bool read_file(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return static_cast<bool>(in) || in.eof();
}

std::string script_hash(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    unsigned char b64[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    EVP_EncodeBlock(b64, digest, SHA256_DIGEST_LENGTH);
    return "'sha256-" + std::string(reinterpret_cast<const char*>(b64)) + "'";
}

bool compress(const std::string& bytes, int quality, std::string& out) {
    std::size_t size = BrotliEncoderMaxCompressedSize(bytes.size());
    if (size == 0) size = bytes.size() + 1024;
    out.resize(size);
    if (!BrotliEncoderCompress(quality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, bytes.size(),
                               reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        return false;
    out.resize(size);
    return true;
}

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return s;
}

// The bodies of the document's <script> elements that have no src attribute.
std::vector<std::string> inline_scripts(const std::string& html) {
    std::vector<std::string> scripts;
    const std::string text = lower(html);
    std::size_t at = 0;
    while ((at = text.find("<script", at)) != std::string::npos) {
        std::size_t tag_end = text.find('>', at);
        if (tag_end == std::string::npos) break;
        std::string tag = text.substr(at, tag_end - at);
        std::size_t close = text.find("</script", tag_end);
        if (close == std::string::npos) break;
        bool has_src = tag.find(" src=") != std::string::npos || tag.find("\tsrc=") != std::string::npos ||
                       tag.find("\nsrc=") != std::string::npos;
        if (!has_src) scripts.push_back(html.substr(tag_end + 1, close - tag_end - 1));
        at = close;
    }
    return scripts;
}

void write_literal(std::ostream& out, const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    out << "\"";
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i && i % 40 == 0) out << "\"\n\"";
        auto c = static_cast<unsigned char>(bytes[i]);
        out << '\\' << 'x' << digits[c >> 4] << digits[c & 15];
    }
    out << "\"";
}

std::string cpp_string(const std::string& text) {
    std::ostringstream s;
    write_literal(s, text);
    return s.str();
}

int usage(const std::string& why) {
    std::cerr
        << "embed-assets: " << why
        << "\nusage: embed-assets --input DIR --output FILE.cpp --function NAME [--include HEADER] [--quality 0-11]\n";
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (i + 1 >= argc) return usage("missing value after " + a);
        if (a == "--input") o.input = argv[++i];
        else if (a == "--output") o.output = argv[++i];
        else if (a == "--function") o.function = argv[++i];
        else if (a == "--include") o.include = argv[++i];
        else if (a == "--quality") o.quality = std::atoi(argv[++i]);
        else return usage("unknown argument " + a);
    }
    if (o.input.empty() || o.output.empty() || o.function.empty())
        return usage("--input, --output and --function are needed");
    if (!fs::is_directory(o.input)) return usage(o.input.string() + " is not a folder (build the page first)");

    std::map<std::string, fs::path> files; // key -> file, in key order
    for (const auto& entry : fs::recursive_directory_iterator(o.input)) {
        if (!entry.is_regular_file()) continue;
        files.emplace("/" + fs::relative(entry.path(), o.input).generic_string(), entry.path());
    }
    if (files.empty()) return usage(o.input.string() + " holds no files");

    std::ostringstream body;
    std::ostringstream adds;
    std::vector<std::string> global_hashes;
    std::map<std::string, std::vector<std::string>> page_hashes;
    std::size_t index = 0;
    for (const auto& [key, path] : files) {
        std::string bytes;
        if (!read_file(path, bytes)) {
            std::cerr << "embed-assets: cannot read " << path << "\n";
            return 1;
        }
        std::string packed;
        if (!compress(bytes, o.quality, packed)) {
            std::cerr << "embed-assets: cannot compress " << path << "\n";
            return 1;
        }
        std::string ext = lower(path.extension().string());
        if (ext == ".js" || ext == ".mjs") global_hashes.push_back(script_hash(bytes));
        if (ext == ".html") {
            auto& list = page_hashes[key];
            for (const auto& s : inline_scripts(bytes)) list.push_back(script_hash(s));
        }
        body << "constexpr char file_" << index << "[] =\n";
        write_literal(body, packed);
        body << ";\n";
        adds << "    table.files.emplace(" << cpp_string(key) << ", std::string_view(file_" << index << ", sizeof file_"
             << index << " - 1));\n";
        ++index;
    }

    std::ostringstream out;
    out << "// Generated by embed-assets from the page's build output. Do not edit.\n"
        << "#include \"" << o.include << "\"\n\n"
        << "// The files are long string literals on purpose: they compile fast.\n"
        << "#pragma GCC diagnostic ignored \"-Woverlength-strings\"\n\n"
        << "namespace {\n"
        << body.str() << "}  // namespace\n\n"
        << "app_context::AssetTable " << o.function << "() {\n"
        << "    app_context::AssetTable table;\n"
        << adds.str();
    for (const auto& h : global_hashes) out << "    table.global_script_hashes.push_back(" << cpp_string(h) << ");\n";
    for (const auto& [key, list] : page_hashes) {
        out << "    table.page_script_hashes[" << cpp_string(key) << "];\n";
        for (const auto& h : list)
            out << "    table.page_script_hashes[" << cpp_string(key) << "].push_back(" << cpp_string(h) << ");\n";
    }
    out << "    return table;\n}\n";

    // Write beside the target and rename, so a failed run leaves no half file.
    fs::path temp = o.output;
    temp += ".tmp";
    {
        std::ofstream f(temp, std::ios::binary | std::ios::trunc);
        f << out.str();
        if (!f) {
            std::cerr << "embed-assets: cannot write " << temp << "\n";
            return 1;
        }
    }
    std::error_code ec;
    fs::rename(temp, o.output, ec);
    if (ec) {
        std::cerr << "embed-assets: cannot write " << o.output << ": " << ec.message() << "\n";
        return 1;
    }
    return 0;
}
