#pragma once
// The per-user Internet Settings: the typed named values that say where the
// system proxy points (ProxyEnable, ProxyServer, ProxyOverride), with the two
// notifications sent after a change. On Linux nothing of the desktop reads
// them: they live in a small JSON file of the program's own, written
// atomically, so the user's values survive a crash at any point.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/result.hpp"

namespace platform {

// The value types of the settings store, with the registry's meanings.
enum class SettingType {
    dword,            // 32-bit number
    dword_big_endian, // 32-bit number stored high byte first
    sz,               // text
    expand_sz,        // text that may name environment variables (kept unexpanded)
    multi_sz,         // a list of texts
    other,            // any other type: neither a number nor a text
};

struct SettingValue {
    SettingType type = SettingType::other;
    std::uint32_t number = 0;       // dword, dword_big_endian
    std::string text;               // sz, expand_sz; may end in NUL characters
    std::vector<std::string> parts; // multi_sz

    static SettingValue dword(std::uint32_t n) { return {SettingType::dword, n, {}, {}}; }
    static SettingValue dword_big_endian(std::uint32_t n) { return {SettingType::dword_big_endian, n, {}, {}}; }
    static SettingValue sz(std::string t) { return {SettingType::sz, 0, std::move(t), {}}; }
    static SettingValue expand_sz(std::string t) { return {SettingType::expand_sz, 0, std::move(t), {}}; }
    static SettingValue multi_sz(std::vector<std::string> p) { return {SettingType::multi_sz, 0, {}, std::move(p)}; }

    bool operator==(const SettingValue&) const = default;
};

enum class SettingsAccess {
    read,       // query values only
    read_write, // query, set values and create subkeys
};

using NamedSetting = std::pair<std::string, SettingValue>;

// An open Internet Settings key; closed when dropped. Every write is kept at
// once (there is nothing to commit).
class InternetSettingsKey {
public:
    virtual ~InternetSettingsKey() = default;
    // The value, nothing when there is no value of that name, or the system's
    // error text.
    virtual Result<std::optional<SettingValue>> read(std::string_view name) = 0;
    virtual Result<void> write(std::string_view name, const SettingValue& value) = 0;
    // Several values as one change where the store can make one (the file
    // store replaces its file once, so a crash leaves all or none of them);
    // otherwise one after the other, the first failure ending it.
    virtual Result<void> write_all(const std::vector<NamedSetting>& values) {
        for (const auto& [name, value] : values)
            if (auto w = write(name, value); !w) return w;
        return {};
    }
};

class InternetSettings {
public:
    virtual ~InternetSettings() = default;
    // The key, or the system's error text. The key is opened, never created.
    virtual Result<std::unique_ptr<InternetSettingsKey>> open(SettingsAccess access) = 0;
    // Tell the system that the settings changed, then that it should reload them.
    virtual void notify_settings_changed() = 0;
    virtual void refresh() = 0;
};

// The store kept in `file` (internet-settings.json in the application
// directory). A missing file is an empty key; the file and its folder are
// created by the first write.
std::unique_ptr<InternetSettings> file_internet_settings(std::filesystem::path file);

} // namespace platform
