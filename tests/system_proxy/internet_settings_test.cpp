// The file store that stands in for the per-user Internet Settings key.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "platform/internet_settings.hpp"
#include "support/fake_app.hpp"
#include "support/file_size_limit.hpp"
#include "support/hostile_files.hpp"

namespace {

using platform::SettingsAccess;
using platform::SettingValue;
using testing_support::TempDir;

// Reads in binary so comparisons are byte for byte. A file that cannot be opened gives "", the
// same as an empty one, so a test that must tell the two apart also checks that the file exists.
std::string read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces whatever the file held. The stream is a temporary, closed at the end of its statement,
// so the text is out before the caller opens the store on it.
void write_file(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(InternetSettingsFile, KeepsEveryTypeAndTheOtherValuesAcrossWrites) {
    TempDir dir;
    const auto file = dir.path() / "cfg" / "internet-settings.json"; // folder created by the first write
    auto store = platform::file_internet_settings(file);
    {
        // No file exists yet, and opening for reading still succeeds. An absent value is then a
        // good result holding an empty optional, not an error.
        auto none = store->open(SettingsAccess::read);
        ASSERT_TRUE(none.ok()) << none.error();
        auto missing = (*none)->read("ProxyEnable");
        ASSERT_TRUE(missing.ok());
        EXPECT_FALSE(missing->has_value());
    }
    // The values sit at the edges: the largest 32-bit number, an empty string inside a list and a
    // quote that JSON must escape. "C" passes its length, 5, to keep the two NULs after "x;y";
    // without it the string would end at 3 characters.
    const std::pair<std::string, SettingValue> values[] = {
        {"A", SettingValue::dword(0xFFFFFFFFu)},
        {"B", SettingValue::dword_big_endian(1)},
        {"C", SettingValue::sz(std::string("x;y\0\0", 5))},
        {"D", SettingValue::expand_sz("%USERPROFILE%\\p")},
        {"E", SettingValue::multi_sz({"one", "", "tw\"o"})},
    };
    {
        auto key = store->open(SettingsAccess::read_write);
        ASSERT_TRUE(key.ok());
        // All five go through one open key, so a write that dropped the earlier values would show
        // up below as a missing "A".
        for (const auto& [name, value] : values) ASSERT_TRUE((*key)->write(name, value).ok()) << name;
    }
    // A second store on the same file sees what the first one wrote.
    auto again = platform::file_internet_settings(file)->open(SettingsAccess::read);
    ASSERT_TRUE(again.ok());
    for (const auto& [name, value] : values) {
        auto got = (*again)->read(name);
        ASSERT_TRUE(got.ok() && got->has_value()) << name;
        EXPECT_EQ(**got, value) << name;
    }
}

TEST(InternetSettingsFile, RefusesWhatItMustNotDo) {
    TempDir dir;
    const auto file = dir.path() / "internet-settings.json";
    auto store = platform::file_internet_settings(file);

    auto reader = store->open(SettingsAccess::read);
    ASSERT_TRUE(reader.ok());
    EXPECT_FALSE((*reader)->write("ProxyEnable", SettingValue::dword(1)).ok());
    // The refused write must not leave even an empty file behind.
    EXPECT_FALSE(std::filesystem::exists(file));

    // A file that is not a settings object is never opened, so never written over.
    for (const std::string text :
         {"", "{", "[1,2]", "\"x\"", R"({"ProxyEnable": 1e999})", R"({"ProxyEnable": -1e999})"}) {
        // The texts are an empty file, a cut-off object, valid JSON that is no object, and objects
        // whose number is beyond the range of a double.
        write_file(file, text);
        auto key = store->open(SettingsAccess::read_write);
        ASSERT_FALSE(key.ok()) << text;
        EXPECT_NE(key.error().find("internet-settings.json"), std::string::npos) << key.error();
        EXPECT_EQ(read_file(file), text);
    }
    // Nor is a FIFO, a link to a device or a huge file: refused at once, left as it stands.
    for (const auto& hostile : testing_support::hostile_files()) {
        SCOPED_TRACE(hostile.what);
        // The path still holds the last text or the previous round's plant, so it is cleared
        // first.
        std::filesystem::remove(file);
        hostile.plant(file);
        // Compares the kind and not the content, since reading a FIFO could block and a device may
        // have no end.
        const auto before = testing_support::kind_at(file);
        auto key = store->open(SettingsAccess::read_write);
        ASSERT_FALSE(key.ok());
        EXPECT_NE(key.error().find(file.string() + ": " + hostile.refusal), std::string::npos) << key.error();
        EXPECT_EQ(testing_support::kind_at(file), before);
    }
}

TEST(InternetSettingsFile, ValuesItCannotUseReadAsAnotherType) {
    TempDir dir;
    const auto file = dir.path() / "internet-settings.json";
    write_file(file, R"({
      "unknown": {"type": "REG_BINARY", "data": "00"},
      "numberAsText": {"type": "REG_DWORD", "data": "1"},
      "tooBig": {"type": "REG_DWORD", "data": 4294967296},
      "negative": {"type": "REG_DWORD", "data": -1},
      "textAsNumber": {"type": "REG_SZ", "data": 5},
      "listOfNumbers": {"type": "REG_MULTI_SZ", "data": [1]},
      "noType": {"data": "x"},
      "plain": "x"
    })");
    auto key = platform::file_internet_settings(file)->open(SettingsAccess::read);
    // One unusable entry does not make the whole file unreadable.
    ASSERT_TRUE(key.ok()) << key.error();
    for (const char* name :
         {"unknown", "numberAsText", "tooBig", "negative", "textAsNumber", "listOfNumbers", "noType", "plain"}) {
        auto got = (*key)->read(name);
        ASSERT_TRUE(got.ok() && got->has_value()) << name;
        // The value counts as present, so a caller can tell it from a missing one. "tooBig" is
        // 4294967296, one more than a 32-bit number can hold.
        EXPECT_EQ((*got)->type, platform::SettingType::other) << name;
    }
}

TEST(InternetSettingsFile, AFailedWriteLeavesTheOldFileWhole) {
    TempDir dir;
    const auto file = dir.path() / "internet-settings.json";
    auto store = platform::file_internet_settings(file);
    auto key = store->open(SettingsAccess::read_write);
    ASSERT_TRUE(key.ok());
    ASSERT_TRUE((*key)->write("ProxyServer", SettingValue::sz("mine")).ok());
    const std::string before = read_file(file);

    // A file-size limit below the new file's size makes the write fail
    // part-way, as a full disk would.
    auto w = [&] {
        // The limit lives only inside this lambda, so the checks below run after it is gone. The
        // 200 characters alone exceed 16.
        testing_support::FileSizeLimit full_disk(16);
        return (*key)->write("ProxyOverride", SettingValue::sz(std::string(200, 'x')));
    }();

    EXPECT_FALSE(w.ok());
    EXPECT_EQ(read_file(file), before);
    // The settings file must be the folder's single entry.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1) << "a temporary file stayed";
}

} // namespace
