#pragma once
// The system proxy: pointing the user's Internet Settings at the program
// while a tunnel runs (through the local HTTP bridge, or at the chain
// engine's listener), keeping the user's own values in a backup file until
// they are put back, and putting back what an earlier run left behind.
// Outcomes go to the supervisor's log under the stream "supervisor".
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_handle/app_handle.hpp"
#include "core_supervisor/core_supervisor.hpp"
#include "core_supervisor/follow_ups.hpp"
#include "platform/gnome_proxy_settings.hpp"
#include "platform/internet_settings.hpp"
#include "platform/kde_proxy_settings.hpp"
#include "platform/result.hpp"

namespace system_proxy {

using ProxyTarget = core_supervisor::ProxyTarget;

inline constexpr const char* kSettingsFileName = "internet-settings.json";

// The program's Internet Settings: internet-settings.json in the application directory.
std::unique_ptr<platform::InternetSettings> internet_settings_of(const app::AppHandle& app);

// At start, before any connection: puts back the settings a run that ended
// without restoring left in the backup file. True when it did, false when
// there was nothing to put back, or the error text. `say` hears what else
// there is to tell (a damaged backup set aside, no proxy set in its place).
// `kde` is KDE's store in a KDE session (found from the environment unless
// given); `kde_outside` is kioslaverc in another desktop's session, where a
// backup of KDE's values goes back.
platform::Result<bool> restore_proxy_left_by_earlier_run(
    const app::AppHandle& app, platform::InternetSettings& settings, platform::GnomeProxySettings* gnome,
    const std::function<void(const std::string&)>& say = {},
    const std::shared_ptr<platform::KdeProxySettings>& kde = platform::kde_proxy_settings(),
    const std::shared_ptr<platform::KdeProxySettings>& kde_outside = platform::kde_proxy_settings_outside_session());

// Whose settings a SystemProxy built with the defaults sets: "kde" in a KDE
// session, else "gnome" where GNOME's settings are there, else "file" (the
// program's own settings file, which no desktop reads).
std::string_view store_in_use();

// Where the system proxy points, and the bridge that serves it. One set or
// restore runs at a time, the settings and the backup file included.
class SystemProxy final : public core_supervisor::SystemProxyService {
public:
    // The proxy is set in KDE's settings when `kde` is there (in a KDE
    // session, found from the environment unless given), else in GNOME's
    // when `gnome` is given, else in `settings`. A backup of KDE's values
    // found outside a KDE session goes back to `kde_outside`.
    SystemProxy(
        const app::AppHandle& app, CoreSupervisor& supervisor, std::shared_ptr<platform::InternetSettings> settings,
        std::shared_ptr<platform::GnomeProxySettings> gnome = nullptr,
        std::shared_ptr<platform::KdeProxySettings> kde = platform::kde_proxy_settings(),
        std::shared_ptr<platform::KdeProxySettings> kde_outside = platform::kde_proxy_settings_outside_session());
    ~SystemProxy() override;

    // apply_system_proxy: a new bridge in front of a tunnel target (none via
    // the chain), the user's settings saved, the settings pointed at it; the
    // old bridge stops only once that worked. The same target again does
    // nothing but carry traffic again. A failure answers its logged sentence.
    platform::Result<void> apply(const ProxyTarget& target) override;
    // restore_system_proxy: clears the status's blocking flag; with a target
    // recorded, puts the user's settings back, stops the bridge, forgets the target.
    platform::Result<void> restore() override;
    bool has_target() override;
    // The bridge holds traffic until the same target is applied again; a
    // target via the chain is replaced in the settings by a held bridge.
    void hold_traffic() override;

    // The bridge's listener while one runs ("127.0.0.1:port").
    std::optional<std::string> bridge_address();

private:
    struct State;
    // Copies: the proxy may be restored while the application winds down.
    app::Paths paths_;
    app::Timings timings_;
    CoreSupervisor& supervisor_;
    std::shared_ptr<platform::InternetSettings> settings_;
    std::shared_ptr<platform::GnomeProxySettings> gnome_;
    std::shared_ptr<platform::KdeProxySettings> kde_;
    std::shared_ptr<platform::KdeProxySettings> kde_outside_;
    std::unique_ptr<State> state_;
};

// The body of set_system_proxy: records the choice on the active connection,
// then points the system proxy wired into the supervisor at the tunnel (or at
// the chain engine's listener) while connected, or puts the user's settings
// back. True when a target is recorded afterwards.
bool set_system_proxy(CoreSupervisor& supervisor, bool enabled);

} // namespace system_proxy
