#pragma once
// The thin layer over the JSON library that the record readers share: the
// reader's sentences ("invalid type: null, expected a string"), a walk of an
// object's members in ascending byte order of their keys, a strict parse that
// refuses a key given twice, and one table-driven reader for every record's
// object and array forms.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.hpp"
#include "platform/result.hpp"
#include "profile/json_text.hpp"

namespace json_reader {

using Json = platform::Json;
using Status = platform::Result<void>;

platform::Error invalid_length(std::size_t length, std::string_view expected);
platform::Error missing_field(std::string_view key);
platform::Error unknown_variant(std::string_view found, std::initializer_list<std::string_view> forms);

// Where a text that does not parse stops being JSON, in our own words ("it
// is not JSON from line 3, column 14 on", "it holds a number too large to
// read at line 2, column 9" for one past a double): the parser's would quote
// the bytes it stopped at, whatever they are. Nothing when the text is JSON.
std::optional<std::string> not_json(std::string_view text);

// The object's members sorted by key (byte order).
std::vector<const Json::object_t::value_type*> sorted_members(const Json& object);

// Value readers of the plain kinds.
Status read_value(const Json& v, bool& out);
Status read_value(const Json& v, std::uint64_t& out);
Status read_value(const Json& v, std::uint16_t& out);
Status read_value(const Json& v, std::int64_t& out);
Status read_value(const Json& v, std::string& out);
Status read_value(const Json& v, std::optional<std::string>& out);
Status read_value(const Json& v, std::vector<std::string>& out);
Status read_value(const Json& v, std::optional<std::uint64_t>& out);

// Writers of the plain kinds.
inline Json to_value(bool v) { return v; }
inline Json to_value(std::uint64_t v) { return v; }
inline Json to_value(std::uint16_t v) { return v; }
inline Json to_value(std::int64_t v) { return v; }
inline Json to_value(const std::string& v) { return v; }
inline Json to_value(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
inline Json to_value(const std::optional<std::uint64_t>& v) { return v ? Json(*v) : Json(nullptr); }
inline Json to_value(const std::vector<std::string>& v) {
    Json a = Json::array();
    for (const auto& s : v) a.push_back(s);
    return a;
}

// A record field: its key, its reader and its writer, and whether an object
// form must hold it.
template <class R>
struct Field {
    std::string_view key;
    Status (*read)(const Json&, R&);
    Json (*write)(const R&);
    bool required;
};

template <auto Member, class R>
Status read_member(const Json& v, R& record) {
    return read_value(v, record.*Member);
}
template <auto Member, class R>
Json write_member(const R& record) {
    return to_value(record.*Member);
}

// How a record reads: its name in messages ("TorSettings") and whether a
// short array keeps the record's defaults for its tail.
struct RecordForm {
    std::string_view name;
    bool short_array_keeps_defaults;
    bool objects_only = false; // the proxy backup takes no array forms
};

template <class R, std::size_t N>
platform::Result<R> read_record(const Json& v, const RecordForm& form, const std::array<Field<R>, N>& fields) {
    R record{};
    if (v.is_object()) {
        std::array<bool, N> given{};
        for (const auto* member : sorted_members(v)) {
            for (std::size_t i = 0; i < N; ++i) {
                if (fields[i].key != member->first) continue;
                if (auto s = fields[i].read(member->second, record); !s) return std::move(s).take_error();
                given[i] = true;
                break;
            }
        }
        for (std::size_t i = 0; i < N; ++i)
            if (fields[i].required && !given[i]) return missing_field(fields[i].key);
        return record;
    }
    if (v.is_array() && !form.objects_only) {
        const std::size_t n = v.size();
        for (std::size_t i = 0; i < N && i < n; ++i)
            if (auto s = fields[i].read(v[i], record); !s) return std::move(s).take_error();
        bool required_missing = false;
        for (std::size_t i = n; i < N; ++i) required_missing = required_missing || fields[i].required;
        if (n < N && (!form.short_array_keeps_defaults || required_missing))
            return invalid_length(n, "struct " + std::string(form.name) + " with " + std::to_string(N) +
                                         (N == 1 ? " element" : " elements"));
        if (n > N) return invalid_length(n, "fewer elements in array");
        return record;
    }
    return invalid_type(v, "struct " + std::string(form.name));
}

template <class R, std::size_t N>
Json write_record(const R& record, const std::array<Field<R>, N>& fields) {
    Json o = Json::object();
    for (const auto& f : fields) o[std::string(f.key)] = f.write(record);
    return o;
}

} // namespace json_reader
