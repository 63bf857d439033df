#pragma once
// The desktop's proxy values a settings file holds (ProxyEnable,
// ProxyServer, ProxyOverride), those it has.
#include <filesystem>
#include <map>
#include <string>

#include "platform/internet_settings.hpp"

namespace testing_support {

inline std::map<std::string, platform::SettingValue> proxy_values(const std::filesystem::path& store_file) {
    std::map<std::string, platform::SettingValue> out;
    auto key = platform::file_internet_settings(store_file)->open(platform::SettingsAccess::read);
    if (!key) return out;
    for (const char* name : {"ProxyEnable", "ProxyServer", "ProxyOverride"}) {
        auto v = (*key)->read(name);
        if (v.ok() && v->has_value()) out[name] = **v;
    }
    return out;
}

} // namespace testing_support
