// The nested settings records of the profile: their JSON forms and the small
// helpers the carriers and the chain engine use of them.
#include <cstdio>

#include "platform/utf8.hpp"
#include "profile/json_reader_internal.hpp"
#include "profile/profile.hpp"

using json_reader::Field;
using json_reader::Json;
using json_reader::read_member;
using json_reader::RecordForm;
using json_reader::Status;
using json_reader::write_member;

// Readers and writers of the kinds the records hold, found by the table
// readers through the records' own namespace.
static Status read_value(const Json& v, CarrierKind& out) {
    // The output is assigned only after the text has been recognised, so a failed read leaves the
    // caller's value as it was.
    auto k = read_carrier_kind(v);
    if (!k) return std::move(k).take_error();
    out = *k;
    return {};
}
// Null means no carrier and clears the value; anything else must pass the plain reader above. This
// is how a chain's second hop is read as absent.
static Status read_value(const Json& v, std::optional<CarrierKind>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    CarrierKind k{};
    if (auto s = read_value(v, k); !s) return s;
    out = k;
    return {};
}
static Status read_value(const Json& v, BridgeMode& out) {
    auto m = read_bridge_mode(v);
    if (!m) return std::move(m).take_error();
    out = *m;
    return {};
}
// Reads into a local list and replaces the output only when each element was good. The first bad
// source fails the whole list, so no shortened list is ever handed over.
static Status read_value(const Json& v, std::vector<ChainSource>& out) {
    if (!v.is_array()) return json_reader::invalid_type(v, "a sequence");
    std::vector<ChainSource> items;
    items.reserve(v.size());
    for (const auto& e : v) {
        auto s = read_chain_source(e);
        if (!s) return std::move(s).take_error();
        items.push_back(std::move(*s));
    }
    out = std::move(items);
    return {};
}

// Takes the name from the same table that read_carrier_kind searches, so what is written can be
// read back.
static Json to_value(CarrierKind k) { return std::string(carrier_kind_name(k)); }
static Json to_value(const std::optional<CarrierKind>& k) { return k ? to_value(*k) : Json(nullptr); }
static Json to_value(BridgeMode m) { return std::string(bridge_mode_name(m)); }
static Json to_value(const std::vector<ChainSource>& sources) {
    Json a = Json::array();
    for (const auto& s : sources) a.push_back(to_json_value(s));
    return a;
}

namespace {

// A closed choice read from its JSON text, or from an object whose single key
// is that text and whose value is null.
template <class E, std::size_t N>
platform::Result<E> read_choice(const Json& v, const std::array<std::string_view, N>& forms) {
    // Matches the text exactly, case included, and turns the table index into the enumerator:
    // "tor" is found at index 2 and becomes the enumerator with value 2. A text that is not found
    // gives an error naming each accepted form.
    auto pick = [&](const std::string& text) -> platform::Result<E> {
        for (std::size_t i = 0; i < N; ++i)
            if (forms[i] == text) return static_cast<E>(i);
        std::string t = "unknown variant `" + text + "`, expected one of ";
        for (std::size_t i = 0; i < N; ++i) t.append(i ? ", `" : "`").append(forms[i]).append("`");
        return platform::fail(std::move(t));
    };
    if (v.is_string()) return pick(v.get<std::string>());
    if (v.is_object()) {
        // An object such as {"tor": null} means the same as "tor". An empty object or one with two
        // keys is refused before a member is read.
        if (v.size() != 1) return json_reader::invalid_value(v, "map with a single key");
        auto member = v.begin();
        auto choice = pick(member.key());
        if (!choice) return choice;
        // The key is judged before the value, so an unknown key is reported as such even when its
        // value is wrong too.
        if (!member->is_null()) return json_reader::invalid_type(*member, "unit variant");
        return choice;
    }
    return json_reader::invalid_type(v, "string or map");
}

// The order must follow the enumerators of CarrierKind, because read_choice casts an index to the
// enum and carrier_kind_name indexes with the enum. A new enumerator needs its entry at the same
// position.
constexpr std::array<std::string_view, 3> kCarrierForms = {"velcor", "psiphon", "tor"};
// Tied to the order of BridgeMode in the same way.
constexpr std::array<std::string_view, 3> kBridgeForms = {"none", "built-in", "custom"};

using json_reader::read_value;
using json_reader::to_value;

// The member's own name becomes the field's name in JSON, so renaming a C++ member here also
// changes the key in stored files.
#define RECORD_FIELD(R, m, required) \
    Field<R> { #m, &read_member < &R::m, R>, &write_member < &R::m, R>, required }

// The upgrade of an older profile builds this shape: a former carrier "tor" becomes first "tor"
// and second null, which reads as a chain of one hop.
const std::array<Field<CarrierChain>, 2> kCarrierChainFields = {
    RECORD_FIELD(CarrierChain, first, false),
    RECORD_FIELD(CarrierChain, second, false),
};
const std::array<Field<ChainSource>, 3> kChainSourceFields = {
    RECORD_FIELD(ChainSource, name, true),
    RECORD_FIELD(ChainSource, url, true),
    RECORD_FIELD(ChainSource, enabled, true),
};
// The sources go through the list reader and writer near the top of the file, which hand each
// element to the ChainSource table.
const std::array<Field<ChainSettings>, 5> kChainSettingsFields = {
    RECORD_FIELD(ChainSettings, enabled, true), RECORD_FIELD(ChainSettings, throughTunnel, true),
    RECORD_FIELD(ChainSettings, sources, true), RECORD_FIELD(ChainSettings, manual, true),
    RECORD_FIELD(ChainSettings, node, false),
};
const std::array<Field<TorSettings>, 3> kTorSettingsFields = {
    RECORD_FIELD(TorSettings, bridges, false),
    RECORD_FIELD(TorSettings, transport, false),
    RECORD_FIELD(TorSettings, customBridges, false),
};
const std::array<Field<PsiphonSettings>, 1> kPsiphonSettingsFields = {
    RECORD_FIELD(PsiphonSettings, egressRegion, false),
};
// The password is plain text to this table. Its protected form is handled around it, by the load
// after reading and by the save before writing.
const std::array<Field<LanSettings>, 4> kLanSettingsFields = {
    RECORD_FIELD(LanSettings, enabled, true),
    RECORD_FIELD(LanSettings, port, true),
    RECORD_FIELD(LanSettings, username, true),
    RECORD_FIELD(LanSettings, password, true),
};

#undef RECORD_FIELD

} // namespace

// The view points into a table that lives as long as the program. The index is not checked, so the
// kind must be one of the enumerators.
std::string_view carrier_kind_name(CarrierKind kind) { return kCarrierForms[static_cast<std::size_t>(kind)]; }

// Names for people to read, kept apart from the lower-case forms that are stored, so the wording
// can change without touching saved profiles.
std::string_view carrier_display_name(CarrierKind kind) {
    switch (kind) {
        case CarrierKind::velcor:
            return "Velcor";
        case CarrierKind::psiphon:
            return "Psiphon";
        case CarrierKind::tor:
            return "Tor";
    }
    return "Velcor";
}

std::string_view bridge_mode_name(BridgeMode mode) { return kBridgeForms[static_cast<std::size_t>(mode)]; }

// Gives one or two kinds, first hop in front. A second equal to the first is listed again, not
// merged.
std::vector<CarrierKind> CarrierChain::hops() const {
    std::vector<CarrierKind> kinds{first};
    if (second) kinds.push_back(*second);
    return kinds;
}

// Psiphon followed by Tor reads "Psiphon → Tor"; without a second hop it is just "Psiphon".
std::string CarrierChain::label() const {
    std::string t(carrier_display_name(first));
    if (second) t.append(" \u2192 ").append(carrier_display_name(*second));
    return t;
}

// Comparing an empty optional with a kind gives false, so a missing second hop needs no test of
// its own.
bool CarrierChain::contains(CarrierKind kind) const { return first == kind || second == kind; }

platform::Result<void> PsiphonSettings::validate() const {
    // Only the check sees the trimmed text: " DE " passes, yet egressRegion keeps its spaces. Code
    // that uses the region has to trim it as well.
    std::string_view region = platform::trim_white_space(egressRegion);
    // The size test comes first and guards the two index reads. Only capitals pass, so "de" is
    // refused.
    bool two_letters =
        region.size() == 2 && region[0] >= 'A' && region[0] <= 'Z' && region[1] >= 'A' && region[1] <= 'Z';
    if (region.empty() || two_letters) return {};
    return platform::fail(std::string(region) +
                          " is not a two-letter country code; leave it empty for the best available exit");
}

// Both parts are needed: a name without a password, or one made only of white space, means no
// sign-in is asked.
bool LanSettings::asks_sign_in() const {
    return !platform::trim_white_space(username).empty() && !platform::trim_white_space(password).empty();
}

// The 64-bit FNV-1a hash of the URL as 16 hex digits; "a" gives af63dc4c8601ec8c. Only the URL
// counts, so renaming or disabling a source keeps its key, and two sources with the same URL share
// one. It is not a cryptographic hash.
std::string chain_source_key(std::string_view url) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    // Reading bytes as unsigned keeps those above 127 from being sign-extended, which would change
    // the upper bits and give other keys on platforms where char is signed.
    for (unsigned char c : url) {
        h ^= c;
        // The product is meant to wrap at 64 bits, which is well defined for unsigned numbers.
        h *= 0x100000001b3ULL;
    }
    // Sixteen digits and the closing zero. The format pads with zeros, so each key has the same
    // length.
    char buf[17];
    std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
    return buf;
}

// Key i belongs to source i: disabled sources and repeated URLs are kept, so the positions match.
std::vector<std::string> chain_source_keys(const std::vector<ChainSource>& sources) {
    std::vector<std::string> keys;
    keys.reserve(sources.size());
    for (const auto& s : sources) keys.push_back(chain_source_key(s.url));
    return keys;
}

// Removes white space inside the text too, not just at its ends: "ab c\n d" becomes "abcd". Bytes
// of multi-byte UTF-8 characters never equal these five, so such characters stay whole.
std::string strip_ascii_whitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (c != '\t' && c != '\n' && c != '\f' && c != '\r' && c != ' ') out.push_back(c);
    return out;
}

platform::Result<CarrierKind> read_carrier_kind(const Json& v) { return read_choice<CarrierKind>(v, kCarrierForms); }
platform::Result<BridgeMode> read_bridge_mode(const Json& v) { return read_choice<BridgeMode>(v, kBridgeForms); }

// The flag in RecordForm is true for the records whose fields are all marked as not required, as
// here, and false for those with required ones.
platform::Result<CarrierChain> read_carrier_chain(const Json& v) {
    return json_reader::read_record(v, RecordForm{"CarrierChain", true}, kCarrierChainFields);
}
platform::Result<ChainSource> read_chain_source(const Json& v) {
    return json_reader::read_record(v, RecordForm{"ChainSource", false}, kChainSourceFields);
}
platform::Result<ChainSettings> read_chain_settings(const Json& v) {
    return json_reader::read_record(v, RecordForm{"ChainSettings", false}, kChainSettingsFields);
}
platform::Result<TorSettings> read_tor_settings(const Json& v) {
    return json_reader::read_record(v, RecordForm{"TorSettings", true}, kTorSettingsFields);
}
platform::Result<PsiphonSettings> read_psiphon_settings(const Json& v) {
    return json_reader::read_record(v, RecordForm{"PsiphonSettings", true}, kPsiphonSettingsFields);
}
platform::Result<LanSettings> read_lan_settings(const Json& v) {
    return json_reader::read_record(v, RecordForm{"LanSettings", false}, kLanSettingsFields);
}

// Each writer uses the table its reader uses, so a field added to a table is both read and
// written.
Json to_json_value(const CarrierChain& r) { return json_reader::write_record(r, kCarrierChainFields); }
Json to_json_value(const ChainSource& r) { return json_reader::write_record(r, kChainSourceFields); }
Json to_json_value(const ChainSettings& r) { return json_reader::write_record(r, kChainSettingsFields); }
Json to_json_value(const TorSettings& r) { return json_reader::write_record(r, kTorSettingsFields); }
Json to_json_value(const PsiphonSettings& r) { return json_reader::write_record(r, kPsiphonSettingsFields); }
Json to_json_value(const LanSettings& r) { return json_reader::write_record(r, kLanSettingsFields); }
