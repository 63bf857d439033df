#include "system_proxy/system_proxy.hpp"

#include <mutex>

#include "http_bridge/http_bridge.hpp"
#include "system_proxy/proxy_settings_internal.hpp"

namespace system_proxy {

// Lock order: target, then bridge, then the log's (inside push_log).
struct SystemProxy::State {
    std::mutex target_mutex;
    std::optional<ProxyTarget> target;
    std::mutex bridge_mutex;
    std::optional<HttpBridge> bridge;
    // The target is via the chain, and while the tunnel is down the settings
    // point at a held bridge of our own instead (under the target's lock).
    bool moved_for_hold = false;
};

namespace {

// A bridge's warnings go to the log; the bridge (its listener's threads
// with it) stops before the supervisor goes.
std::function<void(const std::string&)> bridge_warnings(CoreSupervisor& supervisor) {
    return [&supervisor](const std::string& line) { supervisor.push_log("supervisor", "warn", line); };
}

// What the backup's handling has to tell goes to the log at its own level.
platform::LogLine backup_log(CoreSupervisor& supervisor) {
    return [&supervisor](std::string_view level, std::string message) {
        supervisor.push_log("supervisor", level, std::move(message));
    };
}

} // namespace

std::unique_ptr<platform::InternetSettings> internet_settings_of(const app::AppHandle& app) {
    return platform::file_internet_settings(app.paths().app_dir / kSettingsFileName);
}

SystemProxy::SystemProxy(const app::AppHandle& app, CoreSupervisor& supervisor,
                         std::shared_ptr<platform::InternetSettings> settings,
                         std::shared_ptr<platform::GnomeProxySettings> gnome,
                         std::shared_ptr<platform::KdeProxySettings> kde,
                         std::shared_ptr<platform::KdeProxySettings> kde_outside)
    : paths_(app.paths()),
      timings_(app.timings()),
      supervisor_(supervisor),
      settings_(std::move(settings)),
      gnome_(std::move(gnome)),
      kde_(std::move(kde)),
      kde_outside_(std::move(kde_outside)),
      state_(std::make_unique<State>()) {}

SystemProxy::~SystemProxy() = default;

platform::Result<void> SystemProxy::apply(const ProxyTarget& target) {
    std::lock_guard target_lock(state_->target_mutex);
    if (state_->target && *state_->target == target && !state_->moved_for_hold) {
        std::lock_guard bridge_lock(state_->bridge_mutex);
        if (state_->bridge) state_->bridge->carry_traffic();
        return {};
    }

    std::optional<HttpBridge> fresh;
    std::string listener;
    if (target.via_chain) {
        listener = target.address;
    } else {
        auto upstream = platform::SocketAddress::parse(target.address);
        if (!upstream) {
            std::string sentence = "could not start the local HTTP proxy: " + target.address + " is not an address";
            supervisor_.push_log("supervisor", "warn", sentence);
            return platform::fail(std::move(sentence));
        }
        auto bridge = HttpBridge::start(*upstream, timings_, bridge_warnings(supervisor_));
        if (!bridge) {
            std::string sentence = "could not start the local HTTP proxy: " + bridge.error();
            supervisor_.push_log("supervisor", "warn", sentence);
            return platform::fail(std::move(sentence));
        }
        listener = bridge->address().to_string();
        fresh.emplace(std::move(*bridge));
    }

    const bool had_target = state_->target.has_value();
    ProxyStores stores(*settings_, gnome_.get(), kde_.get(), kde_outside_.get());
    const platform::LogLine log = backup_log(supervisor_);
    if (auto set = set_system_proxy_with_backup(paths_, stores, listener, log); !set) {
        std::string sentence = "could not set the system proxy: " + set.error();
        supervisor_.push_log("supervisor", "warn", sentence);
        if (fresh) fresh->stop();
        // With no target recorded, no later restore would run, and a partly
        // written set would leave the settings pointing at a dead port: put
        // the user's values back from the backup now. With a target, the
        // old bridge still serves what the settings held, and the restore to
        // come does this.
        if (!had_target) {
            if (auto back = restore_proxy_backup(paths_, stores, log); !back)
                supervisor_.push_log("supervisor", "error", "could not restore the system proxy: " + back.error());
        }
        return platform::fail(std::move(sentence));
    }

    {
        std::lock_guard bridge_lock(state_->bridge_mutex);
        if (state_->bridge) state_->bridge->stop();
        state_->bridge = std::move(fresh);
    }
    state_->target = target;
    state_->moved_for_hold = false;
    if (target.via_chain)
        supervisor_.push_log("supervisor", "info", "system proxy set to the chain at " + target.address);
    else supervisor_.push_log("supervisor", "info", "system proxy set to " + target.address + " via " + listener);
    return {};
}

platform::Result<void> SystemProxy::restore() {
    supervisor_.clear_blocking();
    std::lock_guard target_lock(state_->target_mutex);
    if (!state_->target) return {};
    ProxyStores stores(*settings_, gnome_.get(), kde_.get(), kde_outside_.get());
    auto back = restore_proxy_backup(paths_, stores, backup_log(supervisor_));
    if (!back) {
        std::string sentence = "could not restore the system proxy: " + back.error();
        supervisor_.push_log("supervisor", "error", sentence);
        return platform::fail(std::move(sentence));
    }
    {
        std::lock_guard bridge_lock(state_->bridge_mutex);
        if (state_->bridge) state_->bridge->stop();
        state_->bridge.reset();
    }
    state_->target.reset();
    state_->moved_for_hold = false;
    switch (*back) {
        case Restored::no_proxy:
            supervisor_.push_log(
                "supervisor", "info",
                "system proxy restored to no proxy: the settings from before the connect were not known");
            break;
        case Restored::untouched:
            supervisor_.push_log("supervisor", "info",
                                 "system proxy left as it is: the settings from before the connect were not known, "
                                 "and it no longer points at the program");
            break;
        case Restored::nothing:
        case Restored::previous:
            supervisor_.push_log("supervisor", "info", "system proxy restored");
            break;
    }
    return {};
}

void SystemProxy::hold_traffic() {
    std::lock_guard target_lock(state_->target_mutex);
    {
        std::lock_guard bridge_lock(state_->bridge_mutex);
        if (state_->bridge) state_->bridge->hold_traffic();
    }
    if (!state_->target || !state_->target->via_chain || state_->moved_for_hold) return;
    // The settings name the chain engine's listener, which stops with the
    // tunnel behind it: they move to a bridge of ours that holds, so the
    // port they name is never one nobody owns.
    // Its upstream is never dialled: it holds from the start.
    const auto engine = platform::SocketAddress::parse(state_->target->address);
    auto held = HttpBridge::start(engine.value_or(platform::SocketAddress::loopback(0)), timings_,
                                  bridge_warnings(supervisor_));
    if (!held) {
        supervisor_.push_log("supervisor", "error",
                             "could not start the local HTTP proxy that holds traffic: " + held.error());
        return;
    }
    held->hold_traffic();
    ProxyStores stores(*settings_, gnome_.get(), kde_.get());
    const platform::LogLine log = backup_log(supervisor_);
    const std::string listener = held->address().to_string();
    if (auto set = set_system_proxy_with_backup(paths_, stores, listener, log); !set) {
        supervisor_.push_log("supervisor", "error",
                             "could not point the system proxy at the program while traffic is held: " + set.error());
        held->stop();
        return;
    }
    {
        std::lock_guard bridge_lock(state_->bridge_mutex);
        state_->bridge = std::move(*held);
    }
    state_->moved_for_hold = true;
    supervisor_.push_log("supervisor", "info", "system proxy moved to " + listener + ", which holds traffic");
}

bool SystemProxy::has_target() {
    std::lock_guard target_lock(state_->target_mutex);
    return state_->target.has_value();
}

std::optional<std::string> SystemProxy::bridge_address() {
    std::lock_guard target_lock(state_->target_mutex);
    std::lock_guard bridge_lock(state_->bridge_mutex);
    if (!state_->bridge) return std::nullopt;
    return state_->bridge->address().to_string();
}

std::string_view store_in_use() {
    if (platform::kde_proxy_settings()) return "kde";
    if (platform::gnome_proxy_settings()) return "gnome";
    return "file";
}

bool set_system_proxy(CoreSupervisor& supervisor, bool enabled) {
    const bool chain_wanted = supervisor.follow_system_proxy_choice(enabled);
    const auto proxy = supervisor.system_proxy_service();
    if (!proxy) return false;
    if (!enabled) {
        // A failure is logged, and the target kept for the next try.
        if (proxy->restore()) supervisor.say_proxy_put_back();
        return false;
    }

    const CoreStatus status = supervisor.status();
    if (status.state != "connected") return false;

    std::optional<ProxyTarget> target;
    const auto engine = supervisor.chain_listen_address();
    if (engine || chain_wanted) {
        if (!engine) {
            supervisor.push_log("supervisor", "info",
                                "system proxy is waiting for the requested chain to become ready");
            return false;
        }
        target = ProxyTarget{true, *engine};
    } else if (!platform::SocketAddress::parse(status.socksAddress)) {
        supervisor.push_log("supervisor", "warn", "cannot use " + status.socksAddress + " as a system proxy address");
    } else {
        target = ProxyTarget{false, status.socksAddress};
    }
    if (target) (void)proxy->apply(*target); // a failure is logged
    return proxy->has_target();
}

} // namespace system_proxy
