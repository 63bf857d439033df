/*
 * Runs the core as a child process in scan mode and turns the JSON line it prints into candidates.
 * run_endpoint_scan does the shared work: it checks the profile, claims the slot, starts the
 * process, hands it to the slot and polls until it ends, while a background thread reads its
 * output. scan_for_endpoints and probe_endpoint differ in the extra arguments they give it and in
 * how they parse the answer. From register_child on, the slot owns the process, and this code
 * holds just the scan id and the pipes.
 */
#include "scanner/scanner.hpp"

#include <algorithm>
#include <future>
#include <sstream>
#include <thread>

#include "core_supervisor/core_command.hpp"
#include "core_supervisor/core_locator.hpp"
#include "platform/child_output.hpp"
#include "platform/detached_threads.hpp"
#include "platform/utf8.hpp"
#include "profile/json_text.hpp"
#include "profile/validation.hpp"
#include "tls_options/text_forms.hpp"
#include "tls_options/tls_options.hpp"

namespace scanner {

using core_supervisor::core_env_vars;
using core_supervisor::core_process;
using core_supervisor::identity_config_path;
using core_supervisor::IdentityConfig;

namespace {

// The most of a scan's standard output that is kept; the rest is drained.
constexpr std::size_t kScanOutputLimit = 1 << 20;

// Reads standard output to its end and drains standard error beside it.
std::string read_scan_output(platform::UniqueFd out, platform::UniqueFd err) {
    // Both pipes are drained, for the core would block on a write once a pipe nobody reads is
    // full, and the scan would not end.
    platform::ChildOutput output(std::move(out), std::move(err), kScanOutputLimit);
    output.read_all();
    return output.take_out();
}

std::vector<std::string> scan_arguments(const CoreProfile& p, const IdentityConfig& config,
                                        const std::vector<std::string>& extra, const std::string& transport) {
    std::vector<std::string> a = {"--masque",
                                  "--scan",
                                  p.scanMode,
                                  "--ip",
                                  p.ipFamily,
                                  "--noize",
                                  p.noize,
                                  "--config",
                                  config.identity_file.string(),
                                  "--log-level",
                                  "warn",
                                  "--validate-secs",
                                  std::to_string(p.validateSecs),
                                  "--startup-secs",
                                  std::to_string(p.startupSecs)};
    for (auto& t : core_tls_args(p)) a.push_back(std::move(t));
    a.insert(a.end(), extra.begin(), extra.end());
    // Fragmenting goes with h2 alone: over h3 the profile's fragment settings are left out even
    // when they are set.
    if (transport == "h2") {
        a.push_back("--h2");
        if (p.fragmentClientHello) {
            a.insert(a.end(), {"--fragment", "--fragment-size", p.fragmentSize, "--fragment-delay", p.fragmentDelay});
        }
    }
    if (p.performanceProfile != "auto") a.insert(a.end(), {"--perf", p.performanceProfile});
    return a;
}

std::string profile_transport(const CoreProfile& p) { return p.masqueTransport == "h2" ? "h2" : "h3"; }

} // namespace

// 0 becomes 1 and 200 becomes 64.
std::uint32_t scan_limit(std::uint32_t asked) { return std::clamp<std::uint32_t>(asked, 1, 64); }

platform::Result<app::Json> run_endpoint_scan(const app::AppHandle& app, CoreSupervisor& supervisor,
                                              const CoreProfile& profile, const std::vector<std::string>& extra,
                                              const std::string& transport) {
    // The checks that need no process come before the claim, so these early returns have nothing
    // to release.
    if (auto valid = validate_profile(profile); !valid) return std::move(valid).take_error();
    auto config = identity_config_path(app, profile);
    if (!config) return std::move(config).take_error();
    platform::ProcessSpec launch = core_process(config->core, scan_arguments(profile, *config, extra, transport));
    launch.working_dir = config->app_dir;
    core_env_vars(launch, profile);
    auto scan = supervisor.scans().claim();
    if (!scan) return std::move(scan).take_error();
    auto started = platform::spawn(launch);
    if (!started) {
        // Without this the slot would stay claimed and later scans would be refused until a
        // cancel.
        supervisor.scans().release(*scan);
        return platform::fail("cannot run the core: " + started.error());
    }
    std::unique_ptr<platform::Child> child = std::move(*started);
    // The pipes are taken now because the child is moved into the slot next.
    platform::UniqueFd out = child->take_stdout();
    platform::UniqueFd err = child->take_stderr();
    // A cancel that came while the process started ends it here.
    if (auto registered = supervisor.scans().register_child(*scan, std::move(child)); !registered)
        return std::move(registered).take_error();

    // The task's future does not wait when it is destroyed, as one from std::async would, so a
    // cancelled scan returns at once without the text.
    std::packaged_task<std::string()> reader(
        [o = std::move(out), e = std::move(err)]() mutable { return read_scan_output(std::move(o), std::move(e)); });
    std::future<std::string> text = reader.get_future();
    platform::background_threads().start([reader = std::move(reader)]() mutable { reader(); });
    for (;;) {
        // Each round asks the slot once and then sleeps without its lock, which leaves room for
        // cancel() from another thread.
        std::this_thread::sleep_for(app.timings().scan_poll);
        auto ended = supervisor.scans().reap_child(*scan);
        if (!ended) {
            // Cancelled: the process was ended, so its pipe closes and the
            // reader ends by itself.
            return platform::fail(platform::ErrorKind::scan_cancelled, "the scan was cancelled");
        }
        if (*ended) break;
    }
    // Waits for the reader to reach the end of the output, which can come a little after the
    // process ended.
    std::istringstream lines(text.get());
    std::optional<std::string> answer;
    for (std::string line; std::getline(lines, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto start = line.find_first_not_of(" \t\r\n\f\v");
        // The first line that opens with a brace, after any blanks, is the answer; other lines
        // before it are passed over and those after it are not looked at.
        if (start != std::string::npos && line[start] == '{') {
            answer = std::move(line);
            break;
        }
    }
    if (!answer) return platform::fail("the core reported nothing");
    auto parsed = json_reader::parse_later_key_wins(*answer);
    if (!parsed) return platform::fail("the core gave an unreadable answer: " + parsed.error());
    const app::Json j = std::move(parsed).value();
    // Success needs ok to be exactly true: {"ok":1} or a missing ok falls through to the error
    // text.
    if (j.is_object() && j.contains("ok") && j["ok"] == true) return j;
    if (j.is_object() && j.contains("error") && j["error"].is_string())
        return platform::fail(j["error"].get<std::string>());
    return platform::fail("the scan failed");
}

std::optional<EndpointProbe> parse_scan_candidate(const app::Json& v) {
    if (!v.is_object()) return std::nullopt;
    auto peer = v.find("peer");
    auto rtt = v.find("rttMs");
    if (peer == v.end() || !peer->is_string() || rtt == v.end()) return std::nullopt;
    EndpointProbe p;
    p.peer = peer->get<std::string>();
    // Accepts whole numbers from 0 up, in either integer form; -1, 12.5 or a text refuses the
    // candidate.
    if (rtt->is_number_unsigned()) p.rttMs = rtt->get<std::uint64_t>();
    else if (rtt->is_number_integer() && rtt->get<std::int64_t>() >= 0)
        p.rttMs = static_cast<std::uint64_t>(rtt->get<std::int64_t>());
    else return std::nullopt;
    return p;
}

std::vector<EndpointProbe> parse_scan_results(const app::Json& answer) {
    std::vector<EndpointProbe> out;
    auto results = answer.find("results");
    if (results == answer.end() || !results->is_array()) return out;
    for (const auto& v : *results)
        if (auto p = parse_scan_candidate(v)) out.push_back(std::move(*p));
    return out;
}

platform::Result<ScanResult> scan_for_endpoints(const app::AppHandle& app, CoreSupervisor& supervisor,
                                                const CoreProfile& profile, std::uint32_t limit) {
    // The limit goes to the core as given, so a caller who wants it kept to 1 to 64 puts it
    // through scan_limit first.
    const std::vector<std::string> extra = {"--scan-only", "--scan-limit", std::to_string(limit)};
    const std::string first = profile_transport(profile);
    auto answer = run_endpoint_scan(app, supervisor, profile, extra, first);
    // An error, a cancel included, ends the search here; the other transport is tried just when a
    // good answer holds no candidates.
    if (!answer) return std::move(answer).take_error();
    ScanResult result{parse_scan_results(*answer), first, false};
    if (!result.candidates.empty()) return result;
    const std::string other = first == "h2" ? "h3" : "h2";
    // This run claims the slot anew, so it can be refused if another scan took it in between.
    auto again = run_endpoint_scan(app, supervisor, profile, extra, other);
    if (!again) return std::move(again).take_error();
    return ScanResult{parse_scan_results(*again), other, true};
}

platform::Result<EndpointProbe> probe_endpoint(const app::AppHandle& app, CoreSupervisor& supervisor,
                                               const CoreProfile& profile, std::string_view endpoint) {
    // The text reaches the core's command line: only an address and a port.
    const std::string_view trimmed = platform::trim_white_space(endpoint);
    if (!is_ip_socket_address(trimmed))
        return platform::fail(
            "the endpoint must be an IP address and a port, such as 162.159.198.1:443 or "
            "[2606:4700:103::1]:443");
    auto answer = run_endpoint_scan(app, supervisor, profile, {"--test-endpoint", std::string(trimmed)},
                                    profile_transport(profile));
    if (!answer) return std::move(answer).take_error();
    // Here the answer object itself is the candidate, not an entry of a results list.
    auto probe = parse_scan_candidate(*answer);
    if (!probe) return platform::fail("the core gave an unreadable answer");
    return *probe;
}

} // namespace scanner
