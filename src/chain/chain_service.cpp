/*
 * Adapts Chain to the interface the supervisor calls, so that the supervisor needs no knowledge of
 * Chain itself. Calls are passed straight on; starting also hands over the app handle and log kept
 * here, and the two traffic switches reduce their result to a yes or no.
 */
#include "chain/chain_service.hpp"

#include "core_supervisor/core_supervisor.hpp"

namespace {

class ChainEngine final : public core_supervisor::ChainEngineService {
public:
    ChainEngine(Chain& chain, app::AppHandle& app, CoreSupervisor& log) : chain_(chain), app_(app), log_(log) {}
    platform::Result<std::string> start(const core_supervisor::ChainStart& launch) override {
        return chain_.start(app_, log_, launch);
    }
    void stop() override { chain_.stop(); }
    void retire(const std::string& listener) override { chain_.retire(listener); }
    // The interface has room only for success or failure, so the error text goes to the log here
    // or it would be lost; the caller must act on false.
    bool hold_traffic() override {
        auto held = chain_.hold_traffic();
        if (!held) log_.push_log("supervisor", "warn", "the full tunnel could not turn traffic away: " + held.error());
        return held.ok();
    }
    bool carry_traffic() override {
        auto carried = chain_.carry_traffic();
        if (!carried)
            log_.push_log(
                "supervisor", "warn",
                "the full tunnel could not carry traffic again, so its engine starts afresh: " + carried.error());
        return carried.ok();
    }
    std::optional<std::string> listen_address() override { return chain_.listen_address(); }
    platform::UniqueFd take_listener_copy() override { return chain_.take_listener_copy(); }
    std::optional<std::vector<core_supervisor::CarrierHop>> fronted_hops() override { return chain_.fronted_hops(); }
    void on_unexpected_end(std::function<void(std::string)> ended) override {
        chain_.on_unexpected_end(std::move(ended));
    }

private:
    Chain& chain_;
    app::AppHandle& app_;
    CoreSupervisor& log_;
};

} // namespace

std::shared_ptr<core_supervisor::ChainEngineService> chain_engine_service(Chain& chain, app::AppHandle& app,
                                                                          CoreSupervisor& log) {
    // The adapter owns none of the three objects: dropping the last pointer to it does not stop
    // the engine.
    return std::make_shared<ChainEngine>(chain, app, log);
}
