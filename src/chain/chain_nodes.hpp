#pragma once
// The pieces of the node list that read files and replies, apart from the
// engine: the REALITY names found in provider files, and the list built from
// the engine's providers reply.
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "platform/json.hpp"
#include "profile/profile.hpp"
#include "profile/records.hpp"

namespace chain {

inline constexpr std::string_view kRealityNote =
    "REALITY is not supported yet: the engine this build uses cannot authenticate with it. The node is fine -- it "
    "will work again here once the engine can.";

// The names of the nodes that authenticate with REALITY, from every file in
// `providers` (share links, their base64 form, or the engine's own format).
std::set<std::string> reality_node_names(const std::filesystem::path& providers);
// The same for one file's text.
void add_reality_names(std::string_view text, std::set<std::string>& names);

// The note for a node of a QUIC protocol behind a hop that cannot carry it.
std::string quic_note(std::string_view kind, std::optional<CarrierKind> hop);

// The nodes of a GET /providers/proxies reply: providers in byte order, the
// engine's built-in one left out; nodes with a delay first by delay, then the
// rest by name. `quic_fine` false marks the QUIC nodes with quic_note.
std::vector<ChainNode> list_nodes(const platform::Json& reply, const std::set<std::string>& reality, bool quic_fine,
                                  std::optional<CarrierKind> quic_hop);

} // namespace chain
