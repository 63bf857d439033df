#pragma once
// The seven profile fields that shape the core's TLS handshakes (ech,
// echResolver, echDomain, tlsGroups, tlsCiphers, disableGrease,
// enrollAddress): their checks and their mapping to the core's flags.
// Running the core's own option check lives with the core locator.
//
// The fields come as a record of this module's own, so the profile's checks
// build on these without this module knowing the profile; the profile turns
// into it wherever a TlsFields is asked for (profile/profile.hpp).
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process.hpp"
#include "platform/result.hpp"

// The profile's seven TLS fields, by the profile's names for them.
struct TlsFields {
    std::optional<std::string> ech;
    std::optional<std::string> tlsGroups;
    std::optional<std::string> tlsCiphers;
    bool disableGrease = false;
    std::optional<std::string> enrollAddress;
    std::optional<std::string> echResolver;
    std::optional<std::string> echDomain;
};

// One step of validate_profile: the forms of the seven fields, first failure.
platform::Result<void> validate_tls_options(const TlsFields& fields);

// After trailing dots are dropped: 1..253 bytes, labels of 1..63 ASCII
// letters, digits, '-' and '_', not starting or ending with '-'.
bool is_host_name(std::string_view text);

// The core's TLS and ECH flags, each flag and value a separate argument.
std::vector<std::string> core_tls_args(const TlsFields& fields);

// The DNS-over-HTTPS resolver passed with --ech-dns when ECH is on and the
// profile names none.
inline constexpr std::string_view kBuiltInEchResolver = "https://1.1.1.1/dns-query";

// The fourteen variables no core child inherits.
inline constexpr std::array<std::string_view, 14> kTlsEnvVars = {"VELCOR_ECH",
                                                                 "VELCOR_ECH_DNS",
                                                                 "VELCOR_ECH_DOMAIN",
                                                                 "VELCOR_TLS_CIPHERS",
                                                                 "VELCOR_TLS_GROUPS",
                                                                 "VELCOR_DISABLE_GREASE",
                                                                 "VELCOR_ENROLL_ADDRESS",
                                                                 "VELCOR_API_ADDRESS",
                                                                 "VELCOR_API_HOST",
                                                                 "VELCOR_API_SNI",
                                                                 "VELCOR_MASQUE_H2_FRAGMENT",
                                                                 "VELCOR_MASQUE_H2_FRAGMENT_SIZE",
                                                                 "VELCOR_MASQUE_H2_FRAGMENT_DELAY",
                                                                 "VELCOR_HELLO_SHAPE"};
void clear_tls_env_vars(platform::ProcessSpec& child);

// Saving asks the core to check the options only when the profile sets TLS
// groups, TLS 1.2 ciphers, a registration address or an ECH setting other
// than off.
bool needs_option_check(const TlsFields& fields);

// The verdict in the core's "--check-options" output (the whole output, one
// JSON document): success when `ok` is true; else `error` unchanged when it
// is a string; else "Invalid TLS/ECH settings". Output that is not exactly one
// JSON document: "This core cannot validate the new settings; use the bundled
// Velcor 2.3 core".
platform::Result<void> read_option_check_reply(std::string_view output);
