// The tunnel core's notice lines: kept in the ring, and the few the program
// understands applied to the status.
#include <algorithm>

#include "profile/json_text.hpp"
#include "psiphon/psiphon_internal.hpp"

namespace psiphon {
using Json = app::Json;

std::optional<Notice> read_notice(std::string_view line) {
    auto parsed = json_reader::parse_strict(line);
    if (!parsed) return std::nullopt;
    const Json& v = *parsed;
    Notice notice;
    if (v.is_object()) {
        auto type = v.find("noticeType");
        if (type == v.end() || !type->is_string()) return std::nullopt;
        notice.noticeType = type->get<std::string>();
        // A line without data is still a notice: data stays null, and member() then finds nothing
        // in it.
        if (auto data = v.find("data"); data != v.end()) notice.data = *data;
        return notice;
    }
    if (v.is_array()) {
        // ["Tunnels", {"count": 1}] reads the same as the object form, and ["Tunnels"] alone is
        // accepted with null data. The emptiness test must come before v[0] is touched.
        if (v.empty() || v.size() > 2 || !v[0].is_string()) return std::nullopt;
        notice.noticeType = v[0].get<std::string>();
        if (v.size() == 2) notice.data = v[1];
        return notice;
    }
    return std::nullopt;
}

namespace {

// A member of data; data that is not an object has none.
const Json* member(const Notice& notice, const char* name) {
    // The pointer handed back points into notice.data, so it is good only as long as the notice
    // lives.
    if (!notice.data.is_object()) return nullptr;
    auto it = notice.data.find(name);
    return it == notice.data.end() ? nullptr : &*it;
}

// A JSON integer written without sign, fraction or exponent.
bool is_whole(const Json* v) { return v && v->is_number_unsigned(); }

} // namespace

void handle_notice(Shared& shared, const Notice& notice) {
    const std::string& type = notice.noticeType;
    // Filled under the lock and logged after it is released, so push_log does not run while
    // status_mutex is held.
    std::optional<std::string> warning;
    {
        std::lock_guard lock(shared.status_mutex);
        PsiphonStatus& s = shared.status;
        if (type == "Tunnels") {
            const Json* count = member(notice, "count");
            // A count of 0, a missing count and one such as 1.5 all mean that no tunnel is up.
            if (is_whole(count) && count->get<std::uint64_t>() >= 1) {
                if (s.state != "connected") {
                    s.state = "connected";
                    s.statusMessage.reset();
                    s.lastError.reset();
                }
            } else if (s.state == "connected") {
                // Only a tunnel that was up falls back to "connecting". A zero count during the
                // first attempt or after an error leaves state and message alone.
                s.state = "connecting";
                s.statusMessage = "Reconnecting";
            }
        } else if (type == "ConnectedServerRegion") {
            const Json* region = member(notice, "serverRegion");
            if (region && region->is_string()) s.exitRegion = region->get<std::string>();
            else s.exitRegion.reset();
        } else if (type == "AvailableEgressRegions") {
            const Json* regions = member(notice, "regions");
            // Without an array the earlier list stays, while an empty array replaces it with an
            // empty one. Of ["US", "USA", 7, "DE"], the entries DE and US are kept, in that order.
            if (regions && regions->is_array()) {
                std::vector<std::string> list;
                for (const auto& r : *regions)
                    if (r.is_string() && r.get_ref<const std::string&>().size() == 2)
                        list.push_back(r.get<std::string>());
                std::sort(list.begin(), list.end());
                s.availableRegions = std::move(list);
            }
        } else if (type == "EstablishTunnelTimeout") {
            // Not final for the status: a later Tunnels notice with a count of 1 or more still
            // turns it to "connected" and clears the error.
            s.state = "error";
            s.statusMessage.reset();
            s.lastError =
                "Psiphon could not reach any server in time. If an exit country is chosen, it may have no capacity "
                "right now -- try Best available, which can use every server it knows about.";
        } else if (type == "ListeningSocksProxyPort") {
            const Json* port = member(notice, "port");
            if (is_whole(port)) {
                const auto p = port->get<std::uint64_t>();
                // Compared as 64 bits before narrowing, since 65616 would otherwise wrap to port
                // 80. A number out of range clears the port; a value that is not a whole number
                // leaves the earlier one.
                if (p < 65536) s.socksPort = static_cast<std::uint16_t>(p);
                else s.socksPort.reset();
            }
        } else if (type == "Alert" || type == "Error") {
            const Json* message = member(notice, "message");
            if (message && message->is_string()) warning = message->get<std::string>();
        }
    }
    if (warning) shared.push_log("warn", std::move(*warning));
}

void read_psiphon_notices(const std::shared_ptr<Shared>& shared, platform::UniqueFd pipe, std::uint64_t generation) {
    // The pipe is only lent to the reading loop and stays owned by this call. A line read_notice
    // cannot read changes nothing in the status.
    carrier::read_run_lines(*shared, pipe.get(), generation, [&](std::string_view line) {
        if (auto notice = read_notice(line)) handle_notice(*shared, *notice);
    });
}

} // namespace psiphon
