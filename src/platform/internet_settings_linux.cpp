/*
 * Keeps named, typed settings in one JSON file and serves them through the key interface. Opening
 * checks that the file can be loaded, then hands out a key that shares one store with its opener
 * and the other keys opened from it. Nothing is cached: a read loads the whole file and picks one
 * member, while a write loads it, changes the named members and replaces the file atomically. The
 * store's mutex covers each of these sequences, so writes through keys of one store cannot lose
 * each other's changes.
 */
#include "platform/internet_settings.hpp"

#include <cerrno>
#include <mutex>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "platform/atomic_file.hpp"
#include "platform/stored_file.hpp"

namespace platform {
namespace {

using Json = nlohmann::ordered_json;

// Turns an errno number into the system's message, so refusals decided here read like those of a
// real system call.
std::string system_text(int error) { return std::error_code(error, std::system_category()).message(); }

// How each type is named in the file: the registry's own names.
struct TypeName {
    SettingType type;
    const char* name;
};
// Used in both directions, for reading and writing. SettingType::other has no row, so a type name
// not listed here falls through the loop in value_from_json and reads as other.
constexpr TypeName kTypeNames[] = {
    {SettingType::dword, "REG_DWORD"},
    {SettingType::dword_big_endian, "REG_DWORD_BIG_ENDIAN"},
    {SettingType::sz, "REG_SZ"},
    {SettingType::expand_sz, "REG_EXPAND_SZ"},
    {SettingType::multi_sz, "REG_MULTI_SZ"},
};

// One value of the file: {"type": "REG_SZ", "data": ...}. Anything this
// program cannot use as a number or a text reads as a value of another type.
SettingValue value_from_json(const Json& j) {
    // Starts as SettingType::other and gets its type only once the data has passed its check, so
    // each early return yields other with no number or text.
    SettingValue v;
    if (!j.is_object()) return v;
    auto type = j.find("type");
    auto data = j.find("data");
    if (type == j.end() || !type->is_string() || data == j.end()) return v;
    const std::string& name = type->get_ref<const std::string&>();
    for (const auto& t : kTypeNames) {
        if (name != t.name) continue;
        switch (t.type) {
            case SettingType::dword:
            case SettingType::dword_big_endian:
                // The range is checked at 64 bits before narrowing: 4294967295 is accepted, while
                // 4294967296 would wrap to 0 and so stays other. Negative numbers and fractions
                // are not unsigned and are refused too.
                if (data->is_number_unsigned() && data->get<std::uint64_t>() <= 0xFFFFFFFFu) {
                    v.type = t.type;
                    v.number = data->get<std::uint32_t>();
                }
                return v;
            case SettingType::sz:
            case SettingType::expand_sz:
                if (data->is_string()) {
                    v.type = t.type;
                    v.text = data->get<std::string>();
                }
                return v;
            case SettingType::multi_sz:
                if (data->is_array()) {
                    // Collected aside, so that a non-text element halfway through the list leaves
                    // v without a partial list.
                    std::vector<std::string> parts;
                    for (const auto& p : *data) {
                        if (!p.is_string()) return v;
                        parts.push_back(p.get<std::string>());
                    }
                    v.type = t.type;
                    v.parts = std::move(parts);
                }
                return v;
            case SettingType::other:
                return v;
        }
    }
    return v;
}

// The inverse of value_from_json for each type in the table. A value of type other would give an
// empty object, which is why write_all refuses it first.
Json value_to_json(const SettingValue& v) {
    Json j = Json::object();
    for (const auto& t : kTypeNames)
        if (t.type == v.type) j["type"] = t.name;
    switch (v.type) {
        case SettingType::dword:
        case SettingType::dword_big_endian:
            j["data"] = v.number;
            break;
        case SettingType::sz:
        case SettingType::expand_sz:
            j["data"] = v.text;
            break;
        case SettingType::multi_sz:
            j["data"] = v.parts;
            break;
        case SettingType::other:
            break;
    }
    return j;
}

class FileStore;

class FileKey final : public InternetSettingsKey {
public:
    FileKey(std::shared_ptr<FileStore> store, SettingsAccess access) : store_(std::move(store)), access_(access) {}
    Result<std::optional<SettingValue>> read(std::string_view name) override;
    Result<void> write(std::string_view name, const SettingValue& value) override;
    Result<void> write_all(const std::vector<NamedSetting>& values) override;

private:
    std::shared_ptr<FileStore> store_;
    SettingsAccess access_;
};

class FileStore final {
public:
    // Takes only the path; the disk is first touched by load.
    explicit FileStore(std::filesystem::path file) : file_(std::move(file)) {}

    // The whole file as a JSON object; a missing file is an empty one.
    Result<Json> load() {
        // The program writes three short values here.
        auto stored = read_stored_file(file_, 1024 * 1024);
        if (!stored) return fail("cannot read " + file_.string() + ": " + stored.error());
        if (stored->state == StoredFile::State::absent) return Json::object();
        if (stored->state == StoredFile::State::refused)
            return fail("cannot read " + file_.string() + ": " + stored->refusal);
        const std::string& text = stored->bytes;
        // With exceptions off, bad JSON comes back as a discarded value and becomes an ordinary
        // error. Empty text counts as bad JSON, unlike an absent file.
        Json j = Json::parse(text, nullptr, false);
        if (j.is_discarded() || !j.is_object())
            return fail(file_.string() + " does not hold a JSON object of settings");
        return j;
    }

    // load does not lock by itself: callers hold this across load and whatever write follows from
    // it.
    std::mutex& mutex() { return mutex_; }
    const std::filesystem::path& file() const { return file_; }

private:
    std::filesystem::path file_;
    std::mutex mutex_;
};

Result<std::optional<SettingValue>> FileKey::read(std::string_view name) {
    std::lock_guard lock(store_->mutex());
    auto all = store_->load();
    if (!all) return std::move(all).take_error();
    auto it = all->find(std::string(name));
    // A missing name is a success holding nothing, distinct from a failed load. A stored value of
    // unusable form is still returned, as other.
    if (it == all->end()) return std::optional<SettingValue>();
    return std::optional<SettingValue>(value_from_json(*it));
}

Result<void> FileKey::write(std::string_view name, const SettingValue& value) {
    // Takes no lock here, since write_all locks the same non-recursive mutex.
    return write_all({{std::string(name), value}});
}

Result<void> FileKey::write_all(const std::vector<NamedSetting>& values) {
    if (access_ != SettingsAccess::read_write) return fail(system_text(EACCES));
    // The whole batch is checked before the file is loaded, so one unusable value means none is
    // written.
    for (const auto& [name, value] : values)
        if (value.type == SettingType::other) return fail(system_text(EINVAL));
    std::lock_guard lock(store_->mutex());
    auto all = store_->load();
    if (!all) return std::move(all).take_error();
    // Members not named in the batch stay as loaded. When a name occurs twice, the later value
    // wins.
    for (const auto& [name, value] : values) (*all)[name] = value_to_json(value);
    std::error_code ec;
    std::filesystem::create_directories(store_->file().parent_path(), ec);
    if (ec) return fail(ec.message());
    return write_file_atomically(store_->file(), all->dump(2) + "\n");
}

class FileInternetSettings final : public InternetSettings {
public:
    explicit FileInternetSettings(std::filesystem::path file) : store_(std::make_shared<FileStore>(std::move(file))) {}

    Result<std::unique_ptr<InternetSettingsKey>> open(SettingsAccess access) override {
        {
            // A file that is not ours to read or parse refuses the open, so
            // nothing is written over it.
            std::lock_guard lock(store_->mutex());
            // Loaded only as a check and then dropped; the key loads the file again on each call
            // and so sees later writes.
            auto all = store_->load();
            if (!all) return std::move(all).take_error();
        }
        return std::unique_ptr<InternetSettingsKey>(std::make_unique<FileKey>(store_, access));
    }
    // Nothing on this desktop reads the store, so there is no one to tell.
    void notify_settings_changed() override {}
    void refresh() override {}

private:
    // Shared with the keys, so a key stays usable after this object is gone.
    std::shared_ptr<FileStore> store_;
};

} // namespace

std::unique_ptr<InternetSettings> file_internet_settings(std::filesystem::path file) {
    return std::make_unique<FileInternetSettings>(std::move(file));
}

} // namespace platform
