/*
 * Walks the program headers to the note segments and, inside each, from note to note until a build
 * id turns up. file_build_id checks the ELF header, then loads one segment at a time for
 * build_id_in to search. An empty string stands for failure and absence alike.
 */
#include "speech_stubs/build_id.hpp"

#include <elf.h>

#include <cstring>
#include <fstream>
#include <vector>

#include "platform/hex.hpp"

namespace speech_stubs {
namespace {

// Rounds up to a multiple of 4, as names and descriptors are padded: 5 gives 8, 4 stays 4.
constexpr std::size_t note_aligned(std::size_t n) { return (n + 3) & ~std::size_t{3}; }

template <typename T>
bool read_at(std::ifstream& in, std::uint64_t offset, T& out) {
    in.seekg(static_cast<std::streamoff>(offset));
    return static_cast<bool>(in.read(reinterpret_cast<char*>(&out), sizeof out));
}

// The build id among the notes in `notes`, if any.
std::string build_id_in(const std::vector<unsigned char>& notes) {
    std::size_t at = 0;
    // `at` never passes the end, so the unsigned subtraction cannot wrap; each length is checked
    // against what is left before use.
    while (notes.size() - at >= sizeof(Elf64_Nhdr)) {
        Elf64_Nhdr note;
        std::memcpy(&note, notes.data() + at, sizeof note);
        const std::size_t name = at + sizeof note;
        if (notes.size() - name < note_aligned(note.n_namesz)) break;
        const std::size_t desc = name + note_aligned(note.n_namesz);
        if (notes.size() - desc < note.n_descsz) break;
        // The length of 4 counts the name's closing NUL, which memcmp compares too.
        if (note.n_type == NT_GNU_BUILD_ID && note.n_namesz == 4 && std::memcmp(notes.data() + name, "GNU", 4) == 0)
            return platform::hex_lower(std::span(notes.data() + desc, note.n_descsz));
        // Checked only after the match, so a last note without padding still yields its id.
        if (notes.size() - desc < note_aligned(note.n_descsz)) break;
        at = desc + note_aligned(note.n_descsz);
    }
    return {};
}

} // namespace

std::string file_build_id(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    Elf64_Ehdr header;
    if (!in || !read_at(in, 0, header)) return {};
    // The loop below steps by sizeof(Elf64_Phdr), so the table's entry size must equal it.
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64 ||
        header.e_ident[EI_DATA] != ELFDATA2LSB || header.e_phentsize != sizeof(Elf64_Phdr))
        return {};
    for (std::uint16_t i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment;
        if (!read_at(in, header.e_phoff + std::uint64_t{i} * sizeof segment, segment)) return {};
        // A note segment is small; anything larger is not one this reads.
        if (segment.p_type != PT_NOTE || segment.p_filesz > (1u << 16)) continue;
        std::vector<unsigned char> notes(segment.p_filesz);
        in.seekg(static_cast<std::streamoff>(segment.p_offset));
        if (!in.read(reinterpret_cast<char*>(notes.data()), static_cast<std::streamsize>(notes.size()))) return {};
        if (auto id = build_id_in(notes); !id.empty()) return id;
    }
    return {};
}

} // namespace speech_stubs
