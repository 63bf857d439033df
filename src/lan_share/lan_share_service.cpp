/*
 * Adapts a LanDoor to the interface the supervisor calls, turning upstream texts into socket
 * addresses and supplying the timings. The door keeps the share's state; fit alone makes a
 * decision here, by comparing the running share with a connection's settings.
 */
#include "lan_share/lan_share_service.hpp"

namespace {

class DoorService final : public core_supervisor::LanShareService {
public:
    DoorService(LanDoor& door, const app::Timings& timings) : door_(door), timings_(timings) {}

    platform::Result<LanShareStatus> start(const std::string& upstream, const LanSettings& settings) override {
        return door_.start(platform::SocketAddress::parse(upstream), settings, timings_);
    }
    void stop() override { door_.stop(); }
    bool running() override { return door_.status().running; }
    // Empty when no share runs or the running one already matches; otherwise a line telling what
    // was done, or an error. A share on port 1080 with no sign-in is reopened when the settings
    // name 1080 with one.
    std::optional<platform::Result<std::string>> fit(const LanSettings& settings) override {
        using Said = platform::Result<std::string>;
        if (!door_.status().running || (settings.enabled && door_.serves(settings))) return std::nullopt;
        if (!settings.enabled) {
            door_.stop();
            return Said("network sharing stopped: this connection does not share");
        }
        // No upstream is passed, so the new share turns clients away until set_upstream gives it
        // one.
        auto opened = door_.start(std::nullopt, settings, timings_);
        if (!opened) {
            // On another port the old share would go on with its own settings.
            door_.stop();
            return Said(platform::fail("network sharing stopped: it could not open with this connection's settings: " +
                                       opened.error()));
        }
        return Said(lan_share_opened_line(*opened) +
                    " (opened anew with this connection's settings; it carries once the tunnel is up)");
    }
    void set_upstream(const std::string& upstream) override {
        door_.set_upstream(platform::SocketAddress::parse(upstream));
    }
    // Unlike stop, this leaves the port open, so set_upstream can resume without binding again.
    void hold_traffic() override { door_.set_upstream(std::nullopt); }

private:
    LanDoor& door_;
    app::Timings timings_;
};

} // namespace

std::shared_ptr<core_supervisor::LanShareService> lan_share_service(LanDoor& door, const app::Timings& timings) {
    return std::make_shared<DoorService>(door, timings);
}
