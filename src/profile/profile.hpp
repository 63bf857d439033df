#pragma once
// The connection profile: every setting that shapes a connection, in one
// plain value of 55 fields, with its nested settings records.
//
// Member names are the JSON keys. The declaration order is the order of the
// keys in everything written, of the positions in the array form, and of the
// field numbers of match_profile_field. Default member values are the
// built-in profile "Adaptive · Iran"; `CoreProfile{}` is that profile.
//
// Reading checks JSON types only: a profile that reads may still be refused
// by validate_profile (profile/validation.hpp). The profile file itself is
// profile/profile_file.hpp.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "tls_options/tls_options.hpp"

// ---------------------------------------------------------------- carriers

enum class CarrierKind { velcor, psiphon, tor };

// "velcor", "psiphon", "tor": the JSON form, also used by carriers_available
// and as the chain engine's carrier proxy names.
std::string_view carrier_kind_name(CarrierKind kind);
// "Velcor", "Psiphon", "Tor".
std::string_view carrier_display_name(CarrierKind kind);

struct CarrierChain {
    CarrierKind first = CarrierKind::velcor;
    std::optional<CarrierKind> second; // dials out through `first`

    // first, then second when it is set.
    std::vector<CarrierKind> hops() const;
    // "Velcor", or "Psiphon → Tor" when a second carrier is set.
    std::string label() const;
    bool contains(CarrierKind kind) const;
    // The core alone: started directly, not as a chained connection.
    bool core_alone() const { return first == CarrierKind::velcor && !second; }

    bool operator==(const CarrierChain&) const = default;
};

// ---------------------------------------------------------------- chain engine

struct ChainSource {
    std::string name;
    std::string url;
    bool enabled = false;

    bool operator==(const ChainSource&) const = default;
};

struct ChainSettings {
    bool enabled = false;
    bool throughTunnel = true;
    std::vector<ChainSource> sources;
    std::string manual;
    std::optional<std::string> node;

    bool operator==(const ChainSettings&) const = default;
};

// For each source in order, the key of its subscription: the 64-bit FNV-1a
// hash of its url as 16 lower-case hex digits.
std::vector<std::string> chain_source_keys(const std::vector<ChainSource>& sources);
// The key of one url, as stored (not trimmed).
std::string chain_source_key(std::string_view url);
// The text with every ASCII white-space character (tab, LF, FF, CR, blank)
// removed; all other characters kept in order.
std::string strip_ascii_whitespace(std::string_view text);

// ---------------------------------------------------------------- carriers' own settings

enum class BridgeMode { none, built_in, custom };
std::string_view bridge_mode_name(BridgeMode mode); // "none", "built-in", "custom"

struct TorSettings {
    BridgeMode bridges = BridgeMode::none;
    std::string transport;
    std::string customBridges;

    bool operator==(const TorSettings&) const = default;
};

struct PsiphonSettings {
    std::string egressRegion;

    // Empty after trimming, or exactly two upper-case letters A-Z; else
    // "{} is not a two-letter country code; leave it empty for the best available exit".
    platform::Result<void> validate() const;

    bool operator==(const PsiphonSettings&) const = default;
};

struct LanSettings {
    bool enabled = false;
    std::uint16_t port = 1080;
    std::string username;
    std::string password;

    // Sign-in is asked only when both, trimmed, are non-empty.
    bool asks_sign_in() const;

    bool operator==(const LanSettings&) const = default;
};

// ---------------------------------------------------------------- the profile

struct CoreProfile {
    std::string name = "Adaptive \u00b7 Iran";             // 0
    CarrierChain carriers;                                 // 1
    std::string protocol = "masque";                       // 2
    std::string masqueTransport = "h2";                    // 3
    std::string scanMode = "balanced";                     // 4
    std::string ipFamily = "both";                         // 5
    std::string socksAddress = "127.0.0.1:1819";           // 6
    bool quickReconnect = true;                            // 7
    std::uint64_t validateSecs = 10;                       // 8
    std::uint64_t startupSecs = 30;                        // 9
    std::uint64_t reconnectSecs = 2;                       // 10
    std::vector<std::string> dns = {"1.1.1.1", "1.0.0.1"}; // 11
    bool fragmentClientHello = true;                       // 12
    std::string fragmentSize = "16-32";                    // 13
    std::string fragmentDelay = "2-10";                    // 14
    bool dataCheck = true;                                 // 15
    std::optional<std::string> h2Peer;                     // 16
    std::optional<std::string> ech;                        // 17
    std::optional<std::string> tlsGroups;                  // 18
    std::optional<std::string> tlsCiphers;                 // 19
    bool disableGrease = false;                            // 20
    std::optional<std::string> enrollAddress;              // 21
    std::optional<std::string> echResolver;                // 22
    std::optional<std::string> echDomain;                  // 23
    std::string performanceProfile = "auto";               // 24
    std::uint16_t keepaliveSecs = 25;                      // 25
    std::string noize = "balanced";                        // 26
    bool profileRetry = true;                              // 27
    std::string logLevel = "info";                         // 28
    std::string endpointMode = "automatic";                // 29
    std::optional<std::string> peer;                       // 30
    std::optional<std::string> wgPeer;                     // 31
    std::optional<std::string> corePath;                   // 32
    std::string routeBlock;                                // 33
    std::string routeDirect;                               // 34
    std::optional<std::string> routesFile;                 // 35
    bool fullTunnel = false;                               // 36
    std::string upstreamProxy;                             // 37
    bool routeSniff = true;                                // 38
    bool autoReprovision = true;                           // 39
    bool bypassIranSites = false;                          // 40
    std::optional<std::string> team;                       // 41
    std::optional<std::string> accessClientId;             // 42
    std::optional<std::string> accessClientSecret;         // 43 never stored in the file
    std::optional<std::string> accessEmail;                // 44
    std::optional<std::string> accessToken;                // 45 never stored in the file
    bool gateway = false;                                  // 46
    bool systemProxy = false;                              // 47
    bool autoReconnect = true;                             // 48
    bool autoRoute = true;                                 // 49
    ChainSettings chain;                                   // 50
    PsiphonSettings psiphon;                               // 51
    TorSettings tor;                                       // 52
    LanSettings lanShare;                                  // 53
    bool killSwitch = false;                               // 54

    static constexpr std::size_t kFieldCount = 55;

    // The built-in profile, built afresh.
    static CoreProfile defaults() { return CoreProfile{}; }
    // A deep, independent copy.
    CoreProfile clone() const { return *this; }

    // The seven TLS fields, for tls_options' checks and flags: a profile is
    // passed wherever they ask for TlsFields.
    operator TlsFields() const {
        return {ech, tlsGroups, tlsCiphers, disableGrease, enrollAddress, echResolver, echDomain};
    }

    // The compact JSON text: 55 keys in field order, unset optional texts as
    // null, no white space outside strings. Never fails.
    std::string to_json() const;
    // The same as an ordered JSON value, for writers that lay it out otherwise
    // (the profile file writes it indented).
    platform::Json to_json_value() const;

    // Reads a profile from any JSON value: an object by read_profile_map, an
    // array by read_profile_seq; anything else is a type error naming
    // CoreProfile. The error is the JSON reader's sentence, without a key.
    static platform::Result<CoreProfile> from_json(const platform::Json& value);

    bool operator==(const CoreProfile&) const = default;
};

// The field number 0..54 of a JSON key (exact, case-sensitive), or nullopt
// for a key the profile ignores.
std::optional<std::size_t> match_profile_field(std::string_view key);
// Members in ascending byte order of their keys; unknown keys are ignored,
// absent fields take their defaults.
platform::Result<CoreProfile> read_profile_map(const platform::Json& object);
// Elements in field order; a short array keeps the remaining defaults; more
// than 55 elements is a length error.
platform::Result<CoreProfile> read_profile_seq(const platform::Json& array);

// ---------------------------------------------------------------- nested records' JSON forms
// Readers take an object or an array form and answer the JSON reader's
// sentence on failure; writers give the keys in declaration order (compact:
// value.dump(); indented: value.dump(2)).

platform::Result<CarrierKind> read_carrier_kind(const platform::Json& value);
platform::Result<BridgeMode> read_bridge_mode(const platform::Json& value);
platform::Result<CarrierChain> read_carrier_chain(const platform::Json& value);
platform::Result<ChainSource> read_chain_source(const platform::Json& value);
platform::Result<ChainSettings> read_chain_settings(const platform::Json& value);
platform::Result<TorSettings> read_tor_settings(const platform::Json& value);
platform::Result<PsiphonSettings> read_psiphon_settings(const platform::Json& value);
platform::Result<LanSettings> read_lan_settings(const platform::Json& value);

platform::Json to_json_value(const CarrierChain& chain);
platform::Json to_json_value(const ChainSource& source);
platform::Json to_json_value(const ChainSettings& settings);
platform::Json to_json_value(const TorSettings& settings);
platform::Json to_json_value(const PsiphonSettings& settings);
platform::Json to_json_value(const LanSettings& settings);
