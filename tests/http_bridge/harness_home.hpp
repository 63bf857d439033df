#pragma once
// A user's folders for a run of the headless harness whose system proxy goes
// to the program's own settings file (GNOME's schema hidden), and the local
// bridge those settings point at.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "platform/internet_settings.hpp"
#include "platform/socket.hpp"
#include "support/fake_app.hpp"

namespace doubles {

struct HarnessHome {
    testing_support::TempDir dir;
    std::filesystem::path app_dir = dir.path() / "config" / "com.ostrelmark.corbellane";

    HarnessHome() { std::filesystem::create_directories(app_dir); }
    std::map<std::string, std::string> env() const {
        return {{"HOME", dir.path().string()},
                {"XDG_CONFIG_HOME", (dir.path() / "config").string()},
                {"XDG_STATE_HOME", (dir.path() / "state").string()},
                {"XDG_DATA_DIRS", (dir.path() / "no-schemas").string()},
                {"GSETTINGS_BACKEND", "keyfile"}};
    }
    // The bridge of "http=127.0.0.1:P;https=..." while the settings name one.
    std::optional<platform::SocketAddress> bridge() const {
        auto key =
            platform::file_internet_settings(app_dir / "internet-settings.json")->open(platform::SettingsAccess::read);
        if (!key) return std::nullopt;
        auto server = (*key)->read("ProxyServer");
        if (!server.ok() || !server->has_value()) return std::nullopt;
        const std::string text = (*server)->text;
        if (text.rfind("http=", 0) != 0) return std::nullopt;
        return platform::SocketAddress::parse(text.substr(5, text.find(';') - 5));
    }
};

} // namespace doubles
