#pragma once
// Looking for working MASQUE gateways with the core in its scan mode, one
// scan at a time under the supervisor's scan slot (so it can be cancelled),
// and measuring one chosen endpoint.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app_handle/app_handle.hpp"
#include "core_supervisor/core_supervisor.hpp"
#include "platform/result.hpp"
#include "profile/profile.hpp"
#include "profile/records.hpp"

namespace scanner {

// One scan run of the core over `transport` ("h2" or "h3") with the extra
// arguments; answers its JSON answer when it says ok, or one error text.
platform::Result<app::Json> run_endpoint_scan(const app::AppHandle& app, CoreSupervisor& supervisor,
                                              const CoreProfile& profile, const std::vector<std::string>& extra,
                                              const std::string& transport);

// Up to `limit` gateways over the profile's transport, else over the other one.
platform::Result<ScanResult> scan_for_endpoints(const app::AppHandle& app, CoreSupervisor& supervisor,
                                                const CoreProfile& profile, std::uint32_t limit);

// The round trip to one endpoint. The endpoint must be an IP address and a
// port ("162.159.198.1:443", "[2606:4700::1]:443"); anything else is refused
// before any core runs.
platform::Result<EndpointProbe> probe_endpoint(const app::AppHandle& app, CoreSupervisor& supervisor,
                                               const CoreProfile& profile, std::string_view endpoint);

std::vector<EndpointProbe> parse_scan_results(const app::Json& answer);
std::optional<EndpointProbe> parse_scan_candidate(const app::Json& value);

// The limit a scan is asked for: 1 to 64.
std::uint32_t scan_limit(std::uint32_t asked);

inline constexpr const char* kDisconnectBeforeScan = "Disconnect before scanning for endpoints";
inline constexpr const char* kDisconnectBeforeTest = "Disconnect before testing an endpoint";

} // namespace scanner
