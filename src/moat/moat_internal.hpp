#pragma once
// The steps of the bridge request that tests reach on their own.
#include <cstdint>
#include <string>
#include <string_view>

#include "moat/moat.hpp"

namespace moat {

// fetch_moat_bridges against any host and port.
platform::Result<std::vector<std::string>> fetch_from(std::string_view host, std::uint16_t port,
                                                      std::string_view country,
                                                      const std::optional<platform::SocketAddress>& upstream,
                                                      std::chrono::milliseconds limit);

// A chunked body decoded as far as it is sound: decoding stops at the first
// size line that is missing or unreadable, at the last chunk, and at a chunk
// longer than what is left, keeping what came before.
std::string decode_chunks_leniently(std::string_view body);

// The reply (head, blank line, body) turned into bridge lines.
platform::Result<std::vector<std::string>> read_reply(std::string_view reply, std::string_view country_code);

} // namespace moat
