/*
 * Lists the engine's nodes with their latest delay and, where one cannot be used, the reason; also
 * tests a single node and points the engine's groups at a chosen member. A listing joins two
 * sources: the provider files in the run's folder, scanned for names that use REALITY, and the
 * engine's JSON reply, whose node names are matched against that set by exact text. The Chain
 * methods share one order: get the controller, copy what they need of the recorded run under the
 * state's mutex, then send the request with the mutex released, so a slow engine keeps nobody
 * waiting for the state.
 */
#include "chain/chain_nodes.hpp"

#include <algorithm>

#include "chain/chain.hpp"
#include "chain/chain_config.hpp"
#include "chain/chain_internal.hpp"
#include "platform/percent_encoding.hpp"
#include "platform/stored_file.hpp"
#include "platform/text.hpp"
#include "platform/utf8.hpp"

namespace chain {
namespace {

using app::Json;

// Standard or URL-safe base64 up to the first "="; nothing when another
// character occurs.
std::optional<std::string> decode_base64(std::string_view s) {
    std::string out;
    // Unsigned on purpose: older bits fall off the top as it shifts, and only the low `bits` of it
    // are still to be written.
    std::uint32_t acc = 0;
    int bits = 0;
    for (char c : s) {
        if (c == '=') break;
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+' || c == '-') v = 62;
        else if (c == '/' || c == '_') v = 63;
        else return std::nullopt;
        acc = (acc << 6) | static_cast<std::uint32_t>(v);
        bits += 6;
        // Each character adds 6 bits and a byte leaves once 8 are there. For "TW", 19 and 22 make
        // 1238 in 12 bits; shifted right by 4 that is 77, "M", with 4 bits left for the next byte.
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xff));
        }
    }
    // Fewer than 8 leftover bits are dropped, so input without its "=" padding decodes as well.
    return out;
}

std::string_view strip_quotes(std::string_view s, char q) {
    while (!s.empty() && s.front() == q) s.remove_prefix(1);
    while (!s.empty() && s.back() == q) s.remove_suffix(1);
    return s;
}

// Takes at most one name from a line, which is either a node written on one line in the engine's
// own format or a share link.
void add_line(std::string_view line, std::set<std::string>& names) {
    if (line.find("reality-opts") != std::string_view::npos) {
        const auto at = line.find("name:");
        if (at == std::string_view::npos) return;
        std::string_view name = line.substr(at + 5);
        // The value ends at the next "name:" or the first comma, whichever comes first: `{name: "A
        // b", type: x, reality-opts: {}}` is cut to ` "A b"`, then trimmed and unquoted to `A b`.
        name = name.substr(0, name.find("name:"));
        name = name.substr(0, name.find(','));
        name = platform::trim_white_space(name);
        name = strip_quotes(name, '"');
        name = strip_quotes(name, '\'');
        while (!name.empty() && name.back() == '}') name.remove_suffix(1);
        // Trimmed again because taking off quotes and braces can bare new white space: `A }`
        // becomes `A ` and only then `A`.
        name = platform::trim_white_space(name);
        if (!name.empty()) names.emplace(name);
        return;
    }
    // A link's name follows its last "#". The REALITY setting must stand before it, so a node
    // merely named "security=reality" is not taken for one.
    const auto hash = line.rfind('#');
    if (hash == std::string_view::npos) return;
    if (line.substr(0, hash).find("security=reality") == std::string_view::npos) return;
    // Decoded to the form the engine's reply is compared in: a link ending in "#My%20Node" gives
    // "My Node". The lossy step keeps the set valid UTF-8 whatever bytes the escapes held.
    const std::string name =
        platform::lossy_utf8(platform::percent_decode(platform::trim_white_space(line.substr(hash + 1))));
    names.insert(name);
}

// A JSON integer of zero or more; negative numbers, fractions and other types give nothing.
std::optional<std::uint64_t> whole_number(const Json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer()) {
        const auto i = v.get<std::int64_t>();
        if (i >= 0) return static_cast<std::uint64_t>(i);
    }
    return std::nullopt;
}

using platform::ascii_lower;

} // namespace

void add_reality_names(std::string_view text, std::set<std::string>& names) {
    // White space goes first because base64 text may be wrapped over several lines, and
    // decode_base64 refuses a line break.
    const std::string compact = strip_ascii_whitespace(text);
    std::string scanned(text);
    // Share links and the engine's own format contain ":", which base64 never does, so its absence
    // marks text worth decoding. When decoding fails the text is scanned as it stands.
    if (!compact.empty() && compact.find(':') == std::string::npos)
        if (auto decoded = decode_base64(compact)) scanned = platform::lossy_utf8(*decoded);
    // A view into `scanned`, which must stay unchanged until the loop ends.
    std::string_view rest = scanned;
    while (!rest.empty()) {
        const auto nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        add_line(line, names);
    }
}

std::set<std::string> reality_node_names(const std::filesystem::path& providers) {
    std::set<std::string> names;
    std::error_code ec;
    // The error code keeps a missing or unreadable folder from throwing: the result is then empty,
    // or holds the names found before the failure.
    std::filesystem::directory_iterator it(providers, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // The engine's provider lists: a few thousand nodes at most.
        auto file = platform::read_stored_file(it->path(), 32 * 1024 * 1024);
        if (!file || file->state != platform::StoredFile::State::read) continue;
        const std::string& text = file->bytes;
        if (!platform::is_valid_utf8(text)) continue;
        add_reality_names(text, names);
    }
    return names;
}

std::string quic_note(std::string_view kind, std::optional<CarrierKind> hop) {
    std::string advice;
    // An unknown hop kind gets the same advice as velcor.
    switch (hop.value_or(CarrierKind::velcor)) {
        case CarrierKind::velcor:
            advice =
                "Switch the protocol to WireGuard under Routes and transports, or turn off \"Dial nodes through "
                "the tunnel\" there.";
            break;
        case CarrierKind::psiphon:
            advice =
                "Choose a node on another protocol, or turn off \"Dial nodes through the tunnel\" under Routes "
                "and transports.";
            break;
        case CarrierKind::tor:
            advice =
                "Tor carries no datagrams at all, so no setting here will change it -- choose a node on another "
                "protocol, or turn off \"Dial nodes through the tunnel\" under Routes and transports.";
            break;
    }
    return std::string(kind) + " runs over QUIC, which needs a bigger packet than this connection can carry. " + advice;
}

std::vector<ChainNode> list_nodes(const Json& reply, const std::set<std::string>& reality, bool quic_fine,
                                  std::optional<CarrierKind> quic_hop) {
    std::vector<ChainNode> out;
    // Each key is looked for before it is read, here and below: `[]` on a const Json must not be
    // given a missing key.
    if (!reply.is_object() || !reply.contains("providers") || !reply["providers"].is_object()) return out;
    std::vector<std::string> names;
    for (const auto& [name, _] : reply["providers"].items()) names.push_back(name);
    // This order also settles ties later: the final sort is stable, so nodes that compare equal
    // stay in provider order.
    std::sort(names.begin(), names.end());
    for (const auto& provider_name : names) {
        const Json& provider = reply["providers"][provider_name];
        if (!provider.is_object()) continue;
        if (provider.contains("vehicleType") && provider["vehicleType"] == "Compatible") continue;
        if (!provider.contains("proxies") || !provider["proxies"].is_array()) continue;
        for (const Json& p : provider["proxies"]) {
            if (!p.is_object() || !p.contains("name") || !p["name"].is_string()) continue;
            ChainNode node;
            node.name = p["name"].get<std::string>();
            node.source = provider_name;
            node.kind = p.contains("type") && p["type"].is_string() ? p["type"].get<std::string>() : "?";
            const std::string lower = ascii_lower(node.kind);
            // REALITY is tested first, so a node that is also of a QUIC kind shows the REALITY
            // note.
            if (reality.count(node.name)) {
                node.unusable = std::string(kRealityNote);
                node.unusable_kind = kUnusableReality;
            } else if (!quic_fine && (lower == "hysteria" || lower == "hysteria2" || lower == "tuic")) {
                node.unusable = quic_note(node.kind, quic_hop);
                node.unusable_kind = kUnusableQuic;
            }
            // Only the last history entry counts, and a delay of 0 is taken as none: a history of
            // 120 then 0 leaves the node among those without a delay.
            if (p.contains("history") && p["history"].is_array() && !p["history"].empty()) {
                const Json& last = p["history"].back();
                if (last.is_object() && last.contains("delay"))
                    if (auto d = whole_number(last["delay"]); d && *d > 0)
                        node.delay = static_cast<std::uint32_t>(*d & 0xffffffffu);
            }
            out.push_back(std::move(node));
        }
    }
    // Nodes with delays 80 and 200 come first in that order, then those without one by name.
    // Testing for "both" before "either" keeps the comparison consistent, which the sort requires.
    std::stable_sort(out.begin(), out.end(), [](const ChainNode& a, const ChainNode& b) {
        if (a.delay && b.delay) return *a.delay < *b.delay;
        if (a.delay || b.delay) return a.delay.has_value();
        return a.name < b.name;
    });
    return out;
}

} // namespace chain

platform::Result<std::vector<ChainNode>> Chain::nodes(bool quic_ok) const {
    auto controller = this->controller();
    if (!controller) return std::move(controller).take_error();
    std::optional<std::filesystem::path> folder;
    std::optional<CarrierKind> hop;
    bool quic_fine = true;
    chain::RequestLimits limits;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running) {
            folder = state_->running->folder;
            hop = state_->running->quic_hop_kind;
            // QUIC nodes are marked only when the caller says QUIC is not ok and the run dials
            // through the tunnel. With no run recorded the flag stays true and none is marked.
            quic_fine = quic_ok || !state_->running->through_tunnel;
            limits = state_->running->limits;
        }
    }
    const auto reality = folder ? chain::reality_node_names(*folder / "providers") : std::set<std::string>{};
    auto body = chain::chain_api_request(*controller, "GET", "/providers/proxies", std::nullopt, limits);
    if (!body) return std::move(body).take_error();
    app::Json reply;
    // A reply that is not JSON becomes an error carrying the parser's own words, so no exception
    // leaves this method.
    try {
        reply = app::Json::parse(*body);
    } catch (const app::Json::exception& e) {
        return platform::fail(std::string("the chain sent something unreadable: ") + e.what());
    }
    return chain::list_nodes(reply, reality, quic_fine, hop);
}

// Fails only when there is no controller to ask. A refused or failed check, or a reply without a
// usable delay, is a success holding no value, so callers must tell the two apart.
platform::Result<std::optional<std::uint32_t>> Chain::test_node(std::string_view source, std::string_view name) const {
    auto controller = this->controller();
    if (!controller) return std::move(controller).take_error();
    chain::RequestLimits limits;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running) limits = state_->running->limits;
    }
    // Source and name are encoded as single path segments; a "/" or "?" inside a node's name would
    // otherwise change which path is asked for.
    const std::string path = "/providers/proxies/" + platform::percent_encode_path_segment(source) + "/" +
                             platform::percent_encode_path_segment(name) +
                             "/healthcheck?url=" + platform::percent_encode_path_segment(chain::kHealthCheckUrl) +
                             "&timeout=8000";
    auto body = chain::chain_api_request(*controller, "GET", path, std::nullopt, limits);
    if (!body) return std::optional<std::uint32_t>{};
    // Parsing without exceptions gives a discarded value for bad JSON; that is no object, so it
    // falls through to the empty answer.
    const auto j = app::Json::parse(*body, nullptr, false);
    if (j.is_object() && j.contains("delay"))
        if (auto d = chain::whole_number(j["delay"]))
            return std::optional<std::uint32_t>(static_cast<std::uint32_t>(*d & 0xffffffffu));
    return std::optional<std::uint32_t>{};
}

// Sets the member the carry group uses: REJECT to hold traffic, the run's recorded target to carry
// it. The engine keeps running either way.
platform::Result<void> Chain::switch_carry_group(bool carry) const {
    auto controller = this->controller();
    if (!controller) return std::move(controller).take_error();
    chain::RequestLimits limits;
    std::string member = "REJECT";
    {
        std::lock_guard lock(state_->mutex);
        // Only a full-tunnel run has its rules end in this group, so for other runs the switch
        // fails before a request is sent.
        if (!state_->running || !state_->running->full_tunnel || !state_->running->carry_target)
            return platform::fail("the chain runs without the full tunnel");
        limits = state_->running->limits;
        if (carry) member = *state_->running->carry_target;
    }
    app::Json body = app::Json::object();
    body["name"] = member;
    // The replace handler matters in the dump: by default it throws on a string that is not valid
    // UTF-8.
    auto done = chain::chain_api_request(*controller, "PUT",
                                         "/proxies/" + platform::percent_encode_path_segment(chain::kCarryGroup),
                                         body.dump(-1, ' ', false, app::Json::error_handler_t::replace), limits);
    if (!done) return std::move(done).take_error();
    return {};
}

platform::Result<void> Chain::hold_traffic() const { return switch_carry_group(false); }

platform::Result<void> Chain::carry_traffic() const { return switch_carry_group(true); }

// Points the "exit" group at the named node. The name is not checked here; a reply from the engine
// other than 2xx comes back as the error.
platform::Result<void> Chain::select_node(std::string_view name) const {
    auto controller = this->controller();
    if (!controller) return std::move(controller).take_error();
    chain::RequestLimits limits;
    {
        std::lock_guard lock(state_->mutex);
        if (state_->running) limits = state_->running->limits;
    }
    app::Json body = app::Json::object();
    body["name"] = std::string(name);
    auto done =
        chain::chain_api_request(*controller, "PUT", "/proxies/" + platform::percent_encode_path_segment("exit"),
                                 body.dump(-1, ' ', false, app::Json::error_handler_t::replace), limits);
    if (!done) return std::move(done).take_error();
    return {};
}
