/*
 * Hands the fuzzer's bytes straight to readers of stored text and outside replies, and checks
 * properties that must hold for any input. Where a format can also be written, what was read is
 * written out and read again, and the two values must be equal. A refused input is a normal
 * outcome, though for profiles and backups it must carry a reason. Results cast to void are run
 * only to see that they neither crash nor throw.
 */
#include "fuzz_entries.hpp"

#include <string_view>

#include "fuzz_doubles.hpp"
#include "latency/latency.hpp"
#include "moat/moat_internal.hpp"
#include "profile/profile.hpp"
#include "profile/stored.hpp"
#include "profile/validation.hpp"
#include "tls_options/tls_options.hpp"

using fuzz::require;

void fuzz_profile_reader(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    // The last argument turns parse exceptions off, so text that is not JSON comes back as
    // discarded and ends the run quietly.
    app::Json value = app::Json::parse(text.begin(), text.end(), nullptr, false);
    if (value.is_discarded()) return;
    auto profile = CoreProfile::from_json(value);
    // The nested readers see the same value, as the set_* commands would.
    (void)read_lan_settings(value);
    (void)read_chain_settings(value);
    (void)read_carrier_chain(value);
    (void)read_tor_settings(value);
    if (!profile) {
        require(!profile.error().empty(), "a refusal names its reason");
        return;
    }
    (void)validate_profile(*profile);
    (void)core_tls_args(*profile);
    (void)needs_option_check(*profile);
    const std::string compact = profile->to_json();
    // Parsed with exceptions on, unlike the input: to_json must give valid JSON, and an exception
    // here counts as a failure.
    auto again = CoreProfile::from_json(app::Json::parse(compact));
    require(again.ok(), "the compact text reads back");
    require(*again == *profile, "the compact text reads back to an equal profile");
    require(again->to_json() == compact, "writing again gives the same bytes");
}

void fuzz_stored_readers(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    RouteMemory memory = RouteMemory::parse(text);
    require(RouteMemory::parse(memory.to_text()) == memory, "the route memory reads back");
    // A fixed number in place of the clock, so an input gives the same result on every run. The
    // read-back check comes first because pruning changes the memory.
    memory.prune(1'700'000'000);
    require(memory.networks.size() <= RouteMemory::kMaxNetworks, "trimming bounds the memory");

    auto backup = ProxyBackup::parse(text);
    if (backup) {
        auto again = ProxyBackup::parse(backup->to_text());
        require(again.ok() && *again == *backup, "the proxy backup reads back");
    } else {
        require(!backup.error().empty(), "a refusal names its reason");
    }
}

void fuzz_outside_replies(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string decoded = moat::decode_chunks_leniently(text);
    require(decoded.size() <= text.size(), "the chunk decoder made more than it read");
    auto lines = moat::read_reply(text, "ir");
    if (lines) {
        require(!lines->empty(), "a reply read as no lines");
        for (const auto& line : *lines) require(!line.empty(), "an empty bridge line");
    }
    // Strictly shorter, because the name in front of the value takes up bytes of the same text.
    if (auto ip = latency::trace_value(text, "ip")) require(ip->size() < size, "a trace value longer than its line");
}
