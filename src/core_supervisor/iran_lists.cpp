/*
 * Pulls two text files into the object's read-only data with assembler directives and hands each
 * out as a view from its begin label to its end label. The views point straight at the embedded
 * bytes, so nothing is copied or allocated and they stay valid for the life of the program.
 */
#include "core_supervisor/iran_lists.hpp"

// The files go into the object as they are; the build names the folder and
// rebuilds this file when either list changes.
#ifndef CORBELLANE_DATA_DIR
#error "the build must define CORBELLANE_DATA_DIR"
#endif

// The file goes in byte for byte with no terminating zero, so only the _end label marks where it
// stops. The closing .previous puts the assembler back in the section it was in, so what the
// compiler emits next does not land in .rodata.
#define CORBELLANE_EMBED(symbol, file)                           \
    asm(".section .rodata\n"                                     \
        ".global " #symbol                                       \
        "_begin\n"                                               \
        ".global " #symbol                                       \
        "_end\n"                                                 \
        ".balign 16\n" #symbol                                   \
        "_begin:\n"                                              \
        ".incbin \"" CORBELLANE_DATA_DIR "/" file "\"\n" #symbol \
        "_end:\n"                                                \
        ".previous\n")

CORBELLANE_EMBED(corbellane_iran_domains, "iran-domains.txt");
CORBELLANE_EMBED(corbellane_iran_ip_ranges, "iran-ip-ranges.txt");

extern "C" {
// Declared as arrays of unknown bound so that each name yields its label's address; as pointers
// they would take the list's first bytes for an address.
extern const char corbellane_iran_domains_begin[];
extern const char corbellane_iran_domains_end[];
extern const char corbellane_iran_ip_ranges_begin[];
extern const char corbellane_iran_ip_ranges_end[];
}

namespace core_supervisor {

std::string_view iran_domain_list() {
    return {corbellane_iran_domains_begin,
            static_cast<std::size_t>(corbellane_iran_domains_end - corbellane_iran_domains_begin)};
}

std::string_view iran_ip_range_list() {
    return {corbellane_iran_ip_ranges_begin,
            static_cast<std::size_t>(corbellane_iran_ip_ranges_end - corbellane_iran_ip_ranges_begin)};
}

} // namespace core_supervisor
