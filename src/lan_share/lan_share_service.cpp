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
    void set_upstream(const std::string& upstream) override {
        door_.set_upstream(platform::SocketAddress::parse(upstream));
    }
    void hold_traffic() override { door_.set_upstream(std::nullopt); }

private:
    LanDoor& door_;
    app::Timings timings_;
};

} // namespace

std::shared_ptr<core_supervisor::LanShareService> lan_share_service(LanDoor& door, const app::Timings& timings) {
    return std::make_shared<DoorService>(door, timings);
}
