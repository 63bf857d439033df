/*
 * Turns JSON text into a tree and tree values into typed fields, and words what goes wrong on the
 * way. The library's SAX parser calls StrictBuilder for each value, key and bracket; the builder
 * grows the tree in place and may stop at a repeated key. Callers hand the resulting values to the
 * read_value overloads, which check JSON type and range before they assign, so a failed read
 * leaves its target as it was. WhereItStops is a second handler that builds no tree and only
 * locates where parsing ends.
 */
#include "profile/json_reader_internal.hpp"

#include <algorithm>
#include <limits>

namespace json_reader {

namespace {

// Compact text with non-ASCII characters kept. The replace handler puts U+FFFD where a string is
// not valid UTF-8; the library's default would throw there, in the middle of wording an error.
std::string dump(const Json& v) { return v.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Builds the value like the library's own reader, but stops at a key that an
// object already holds unless the later one is to win.
class StrictBuilder : public nlohmann::json_sax<Json> {
public:
    StrictBuilder(bool later_key_wins, std::string_view repeatable)
        : later_key_wins_(later_key_wins), repeatable_(repeatable) {}

    Json root;
    std::optional<std::string> duplicate;
    // Where each key given again stood, as a JSON pointer (later_key_wins).
    std::vector<std::string> repeated;

    bool null() override { return put(nullptr); }
    bool boolean(bool v) override { return put(v); }
    bool number_integer(number_integer_t v) override { return put(v); }
    bool number_unsigned(number_unsigned_t v) override { return put(v); }
    bool number_float(number_float_t v, const string_t&) override { return put(v); }
    bool string(string_t& v) override { return put(std::move(v)); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override {
        // Decided before open(), which adds the object to the root and the stack: afterwards
        // neither the size of 1 nor the empty root array would still hold. With repeatable "m",
        // {"m":{"a":1,"a":2}} gives a = 2, while {"x":{"a":1,"a":2}} stops at the second "a".
        const bool repeatable =
            stack_.size() == 1 && !repeatable_.empty() &&
            ((root.is_object() && pending_key_ == repeatable_) || (root.is_array() && root.empty()));
        if (!open(Json::object())) return false;
        if (repeatable) repeatable_map_ = stack_.back();
        return true;
    }
    bool key(string_t& k) override {
        Json& object = *stack_.back();
        if (!later_key_wins_ && object.contains(k) && stack_.back() != repeatable_map_) {
            duplicate = k;
            return false;
        }
        // Reached only for a repeat that is let through, so a key given three times is noted
        // twice. It has to come before the move below, which leaves k unspecified.
        if (object.contains(k)) repeated.push_back(pointers_.back() + "/" + pointer_token(k));
        pending_key_ = std::move(k);
        return true;
    }
    bool end_object() override {
        // Forgotten once the map closes, since its address may later belong to another object,
        // whose repeated keys would then be let through.
        if (stack_.back() == repeatable_map_) repeatable_map_ = nullptr;
        stack_.pop_back();
        pointers_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(Json::array()); }
    bool end_array() override {
        stack_.pop_back();
        pointers_.pop_back();
        return true;
    }
    // Copies the message, because sax_parse itself answers only false. A number past a double's
    // range arrives here too, as out_of_range.
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
        error_ = e.what();
        return false;
    }

    std::string error() const {
        // "[json.exception.parse_error.101] parse error at ..." without the tag.
        auto cut = error_.find("] ");
        return cut == std::string::npos ? error_ : error_.substr(cut + 2);
    }

private:
    bool later_key_wins_;
    // A view, not a copy: the caller's text must outlive the builder. Empty means that no map is
    // exempt.
    std::string_view repeatable_;
    const Json* repeatable_map_ = nullptr;
    // Open containers, innermost last, as pointers into the tree under root. They stay valid
    // because place() adds only to the innermost one, so no ancestor's storage moves while a child
    // is open.
    std::vector<Json*> stack_;
    std::vector<std::string> pointers_; // the JSON pointer of each open container
    // One slot serves every depth: the value after a key uses it at once, and the next member of
    // an outer object brings its own key first.
    std::string pending_key_;

    // "/" separates the tokens of a JSON pointer and "~" starts an escape, so both are escaped:
    // "a/b~c" becomes "a~1b~0c".
    static std::string pointer_token(std::string_view key) {
        std::string token;
        for (char c : key) token += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
        return token;
    }
    std::string error_;

    // Puts the value where the parser stands and returns its address in the tree: the root when
    // nothing is open, the end of an array, or the pending key, where it replaces the value of a
    // key given again.
    Json* place(Json v) {
        if (stack_.empty()) {
            root = std::move(v);
            return &root;
        }
        Json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(v));
            return &parent.back();
        }
        return &(parent[pending_key_] = std::move(v));
    }
    bool put(Json v) {
        place(std::move(v));
        return true;
    }
    bool open(Json v) {
        // Built before place() adds the value, while the array's size is still the index the new
        // element will get: the third element of the array at "/a" gets "/a/2". The root's pointer
        // stays empty.
        std::string pointer;
        if (!stack_.empty())
            pointer = pointers_.back() + "/" +
                      (stack_.back()->is_array() ? std::to_string(stack_.back()->size()) : pointer_token(pending_key_));
        stack_.push_back(place(std::move(v)));
        pointers_.push_back(std::move(pointer));
        return true;
    }
};

} // namespace

// Containers are named by kind alone, without their content. The parser stores 8 as unsigned and
// -1 as signed; both are worded as "integer".
std::string describe(const Json& v) {
    switch (v.type()) {
        case Json::value_t::null:
            return "null";
        case Json::value_t::boolean:
            return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
        case Json::value_t::number_integer:
            return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
        case Json::value_t::number_unsigned:
            return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
        case Json::value_t::number_float:
            return "floating point `" + dump(v) + "`";
        case Json::value_t::string:
            return "string " + dump(v);
        case Json::value_t::array:
            return "sequence";
        case Json::value_t::object:
            return "map";
        default:
            return "a value";
    }
}

platform::Error invalid_type(const Json& value, std::string_view expected) {
    std::string t = "invalid type: " + describe(value) + ", expected ";
    return platform::fail(t.append(expected));
}

platform::Error invalid_value(const Json& value, std::string_view expected) {
    std::string t = "invalid value: " + describe(value) + ", expected ";
    return platform::fail(t.append(expected));
}

platform::Error invalid_length(std::size_t length, std::string_view expected) {
    std::string t = "invalid length " + std::to_string(length) + ", expected ";
    return platform::fail(t.append(expected));
}

platform::Error missing_field(std::string_view key) {
    std::string t = "missing field `";
    return platform::fail(t.append(key).append("`"));
}

platform::Error unknown_variant(std::string_view found, std::initializer_list<std::string_view> forms) {
    std::string t = "unknown variant `";
    t.append(found).append("`, expected one of ");
    bool first = true;
    for (auto f : forms) {
        if (!first) t.append(", ");
        t.append("`").append(f).append("`");
        first = false;
    }
    return platform::fail(std::move(t));
}

// The pointers lead into `object`, which must outlive them and stay unchanged. Strings compare as
// unsigned bytes, so "Z" comes before "a". read_record walks this order, so of several bad members
// the one with the lowest key is reported, wherever it stands in the text.
std::vector<const Json::object_t::value_type*> sorted_members(const Json& object) {
    std::vector<const Json::object_t::value_type*> members;
    members.reserve(object.size());
    for (const auto& m : object.get_ref<const Json::object_t&>()) members.push_back(&m);
    std::sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    return members;
}

namespace {
platform::Result<Json> parse(std::string_view text, bool later_key_wins, std::string_view repeatable) {
    StrictBuilder builder(later_key_wins, repeatable);
    // The last argument refuses anything but white space after the document, so "{} 1" fails.
    bool ok = Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true);
    if (ok) return std::move(builder.root);
    // Tested before error(): when key() returns false the parser stops without calling
    // parse_error, and the message would be empty.
    if (builder.duplicate) {
        std::string t = "duplicate field `";
        return platform::fail(t.append(*builder.duplicate).append("`"));
    }
    return platform::fail(builder.error());
}
} // namespace

platform::Result<Json> parse_strict(std::string_view text, std::string_view repeatable) {
    return parse(text, false, repeatable);
}

platform::Result<Json> parse_later_key_wins(std::string_view text) { return parse(text, true, {}); }

platform::Result<NotedRepeats> parse_noting_repeats(std::string_view text) {
    // With later keys winning, key() never refuses, so a failure is the parser's own. Repeats
    // inside a value that is itself replaced stay listed: {"a":{"b":1,"b":2},"a":3} gives "/a/b"
    // and "/a".
    StrictBuilder builder(true, {});
    if (!Json::sax_parse(text.begin(), text.end(), &builder, nlohmann::detail::input_format_t::json, true))
        return platform::fail(builder.error());
    return NotedRepeats{std::move(builder.root), std::move(builder.repeated)};
}

namespace {
// Takes every value and keeps nothing: only where the text stops being
// JSON, and whether it stopped at a number past what a double holds.
struct WhereItStops : nlohmann::json_sax<Json> {
    std::size_t at = 0;
    bool number_too_large = false;
    bool null() override { return true; }
    bool boolean(bool) override { return true; }
    bool number_integer(number_integer_t) override { return true; }
    bool number_unsigned(number_unsigned_t) override { return true; }
    bool number_float(number_float_t, const string_t&) override { return true; }
    bool string(string_t&) override { return true; }
    bool binary(binary_t&) override { return true; }
    bool start_object(std::size_t) override { return true; }
    bool key(string_t&) override { return true; }
    bool end_object() override { return true; }
    bool start_array(std::size_t) override { return true; }
    bool end_array() override { return true; }
    bool parse_error(std::size_t position, const std::string& last_token,
                     const nlohmann::detail::exception& e) override {
        // A number too large is reported once it has been read whole: its
        // place is where it begins.
        number_too_large = dynamic_cast<const nlohmann::detail::out_of_range*>(&e) != nullptr;
        // `position` counts the bytes read. In {"a":1e999} it is 10 after the number, and less the
        // token's 5 bytes that is offset 5. Otherwise the last byte read is the one refused: in
        // [1,] that is byte 4, offset 3. Both branches keep the unsigned subtraction from going
        // below zero.
        at = number_too_large ? position - std::min(position, last_token.size()) : (position > 0 ? position - 1 : 0);
        return false;
    }
};
} // namespace

std::optional<std::string> not_json(std::string_view text) {
    WhereItStops where;
    if (Json::sax_parse(text.begin(), text.end(), &where, nlohmann::detail::input_format_t::json, true))
        return std::nullopt;
    const std::size_t at = std::min(where.at, text.size());
    const auto before = text.substr(0, at);
    const auto line = static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n')) + 1;
    const auto line_start = before.rfind('\n');
    const auto column = at - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
    const std::string place = "line " + std::to_string(line) + ", column " + std::to_string(column);
    if (where.number_too_large) return "it holds a number too large to read at " + place;
    return "it is not JSON from " + place + " on";
}

Status read_value(const Json& v, bool& out) {
    if (!v.is_boolean()) return invalid_type(v, "a boolean");
    out = v.get<bool>();
    return {};
}

namespace {
template <class T>
Status read_unsigned(const Json& v, T& out, std::string_view name) {
    // Tested first because is_number_integer() is true for unsigned values as well. For u16, 65536
    // is an invalid value, while 2.0 is an invalid type: floats are not converted, even whole
    // ones.
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        if (n > std::numeric_limits<T>::max()) return invalid_value(v, name);
        out = static_cast<T>(n);
        return {};
    }
    if (v.is_number_integer()) { // the library keeps only negative integers here
        auto n = v.get<std::int64_t>();
        // The sign is tested before the cast: -1 would turn into the largest u64 and pass as one.
        if (n < 0 || static_cast<std::uint64_t>(n) > std::numeric_limits<T>::max()) return invalid_value(v, name);
        out = static_cast<T>(n);
        return {};
    }
    return invalid_type(v, name);
}
} // namespace

Status read_value(const Json& v, std::uint64_t& out) { return read_unsigned(v, out, "u64"); }
Status read_value(const Json& v, std::uint16_t& out) { return read_unsigned(v, out, "u16"); }

Status read_value(const Json& v, std::int64_t& out) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
        out = v.get<std::int64_t>();
        return {};
    }
    if (v.is_number_unsigned()) {
        auto n = v.get<std::uint64_t>();
        // 9223372036854775807 is the last value that fits. An integer past the u64 range never
        // gets here: the parser stores it as a float, so it ends as an invalid type.
        if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return invalid_value(v, "i64");
        out = static_cast<std::int64_t>(n);
        return {};
    }
    return invalid_type(v, "i64");
}

Status read_value(const Json& v, std::string& out) {
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return {};
}

Status read_value(const Json& v, std::optional<std::string>& out) {
    // null is a value here, not an absence: it clears whatever default the record held.
    if (v.is_null()) {
        out.reset();
        return {};
    }
    if (!v.is_string()) return invalid_type(v, "a string");
    out = v.get<std::string>();
    return {};
}

Status read_value(const Json& v, std::optional<std::uint64_t>& out) {
    if (v.is_null()) {
        out.reset();
        return {};
    }
    std::uint64_t n = 0;
    if (auto s = read_value(v, n); !s) return s;
    out = n;
    return {};
}

Status read_value(const Json& v, std::vector<std::string>& out) {
    if (!v.is_array()) return invalid_type(v, "a sequence");
    // Collected aside and moved in at the end, so a bad element leaves `out` whole. The list
    // replaces the old one instead of adding to it, and an empty array empties it.
    std::vector<std::string> items;
    items.reserve(v.size());
    for (const auto& e : v) {
        if (!e.is_string()) return invalid_type(e, "a string");
        items.push_back(e.get<std::string>());
    }
    out = std::move(items);
    return {};
}

} // namespace json_reader
