// The connection profile's JSON forms: the compact writer and the readers of
// the object and the array form.
#include "profile/profile.hpp"
#include "profile/json_reader_internal.hpp"
#include "profile/records.hpp"

using json_reader::Field;
using json_reader::Json;
using json_reader::read_member;
using json_reader::RecordForm;
using json_reader::Status;
using json_reader::write_member;

// Nested records, found by the table reader through the records' namespace.
template <class R>
static Status read_nested(platform::Result<R> (*read)(const Json&), const Json& v, R& out) {
    // The nested record is replaced whole, never merged into what `out` held. On failure `out`
    // keeps its value and the nested reader's error passes through unchanged.
    auto r = read(v);
    if (!r) return std::move(r).take_error();
    out = std::move(*r);
    return {};
}
// These overloads must stay in the global namespace, where the record types live. read_member
// finds them by argument-dependent lookup, which would not see them inside the unnamed namespace
// below.
static Status read_value(const Json& v, CarrierChain& out) { return read_nested(&read_carrier_chain, v, out); }
static Status read_value(const Json& v, ChainSettings& out) { return read_nested(&read_chain_settings, v, out); }
static Status read_value(const Json& v, PsiphonSettings& out) { return read_nested(&read_psiphon_settings, v, out); }
static Status read_value(const Json& v, TorSettings& out) { return read_nested(&read_tor_settings, v, out); }
static Status read_value(const Json& v, LanSettings& out) { return read_nested(&read_lan_settings, v, out); }
static Json to_value(const CarrierChain& r) { return to_json_value(r); }
static Json to_value(const ChainSettings& r) { return to_json_value(r); }
static Json to_value(const PsiphonSettings& r) { return to_json_value(r); }
static Json to_value(const TorSettings& r) { return to_json_value(r); }
static Json to_value(const LanSettings& r) { return to_json_value(r); }

namespace {

// One name yields both the JSON key and the member pointer, so the two cannot drift apart. The
// closing false makes the field optional: an object without the key keeps the default.
#define PROFILE_FIELD(m)                                                                                       \
    Field<CoreProfile> {                                                                                       \
#m, &read_member < &CoreProfile::m, CoreProfile>, &write_member < &CoreProfile::m, CoreProfile>, false \
    }

// Rows must follow the member order of CoreProfile, because a row's index is its array position
// and its field number; a row put in the middle shifts all later ones. Too many rows do not
// compile, but too few do: the tail would then hold empty keys and null functions, which
// write_record calls.
const std::array<Field<CoreProfile>, CoreProfile::kFieldCount> kFields = {
    PROFILE_FIELD(name),
    PROFILE_FIELD(carriers),
    PROFILE_FIELD(protocol),
    PROFILE_FIELD(masqueTransport),
    PROFILE_FIELD(scanMode),
    PROFILE_FIELD(ipFamily),
    PROFILE_FIELD(socksAddress),
    PROFILE_FIELD(quickReconnect),
    PROFILE_FIELD(validateSecs),
    PROFILE_FIELD(startupSecs),
    PROFILE_FIELD(reconnectSecs),
    PROFILE_FIELD(dns),
    PROFILE_FIELD(fragmentClientHello),
    PROFILE_FIELD(fragmentSize),
    PROFILE_FIELD(fragmentDelay),
    PROFILE_FIELD(dataCheck),
    PROFILE_FIELD(h2Peer),
    PROFILE_FIELD(ech),
    PROFILE_FIELD(tlsGroups),
    PROFILE_FIELD(tlsCiphers),
    PROFILE_FIELD(disableGrease),
    PROFILE_FIELD(enrollAddress),
    PROFILE_FIELD(echResolver),
    PROFILE_FIELD(echDomain),
    PROFILE_FIELD(performanceProfile),
    PROFILE_FIELD(keepaliveSecs),
    PROFILE_FIELD(noize),
    PROFILE_FIELD(profileRetry),
    PROFILE_FIELD(logLevel),
    PROFILE_FIELD(endpointMode),
    PROFILE_FIELD(peer),
    PROFILE_FIELD(wgPeer),
    PROFILE_FIELD(corePath),
    PROFILE_FIELD(routeBlock),
    PROFILE_FIELD(routeDirect),
    PROFILE_FIELD(routesFile),
    PROFILE_FIELD(fullTunnel),
    PROFILE_FIELD(upstreamProxy),
    PROFILE_FIELD(routeSniff),
    PROFILE_FIELD(autoReprovision),
    PROFILE_FIELD(bypassIranSites),
    PROFILE_FIELD(team),
    PROFILE_FIELD(accessClientId),
    PROFILE_FIELD(accessClientSecret),
    PROFILE_FIELD(accessEmail),
    PROFILE_FIELD(accessToken),
    PROFILE_FIELD(gateway),
    PROFILE_FIELD(systemProxy),
    PROFILE_FIELD(autoReconnect),
    PROFILE_FIELD(autoRoute),
    PROFILE_FIELD(chain),
    PROFILE_FIELD(psiphon),
    PROFILE_FIELD(tor),
    PROFILE_FIELD(lanShare),
    PROFILE_FIELD(killSwitch),
};

#undef PROFILE_FIELD

// With true, ["x"] sets the name and leaves the other 54 fields at their defaults, and [] reads as
// the built-in profile. An array of 56 fails on its length, but only after its first 55 elements
// have been read, so a type error among them is reported first.
constexpr RecordForm kProfileForm{"CoreProfile", true};

} // namespace

// The number is the row in kFields: "name" gives 0 and "killSwitch" gives 54.
std::optional<std::size_t> match_profile_field(std::string_view key) {
    for (std::size_t i = 0; i < kFields.size(); ++i)
        if (kFields[i].key == key) return i;
    return std::nullopt;
}

platform::Result<CoreProfile> read_profile_map(const Json& object) {
    // read_record would accept an array too, so the form is checked here first. The sentence is
    // the same one it gives for other types: "invalid type: null, expected struct CoreProfile" for
    // null.
    if (!object.is_object()) return json_reader::invalid_type(object, "struct CoreProfile");
    return json_reader::read_record(object, kProfileForm, kFields);
}

platform::Result<CoreProfile> read_profile_seq(const Json& array) {
    if (!array.is_array()) return json_reader::invalid_type(array, "struct CoreProfile");
    return json_reader::read_record(array, kProfileForm, kFields);
}

platform::Result<CoreProfile> CoreProfile::from_json(const Json& value) {
    // read_record itself picks the object or array form by the value's type. All three readers
    // share one table and form, so they agree on the same input.
    return json_reader::read_record(value, kProfileForm, kFields);
}

// Writes every row, accessClientSecret and accessToken included; nothing is left out at this
// level.
Json CoreProfile::to_json_value() const { return json_reader::write_record(*this, kFields); }

std::string CoreProfile::to_json() const { return compact_json(to_json_value()); }
