// The profile's JSON forms: the built-in profile's compact text, the object
// and array readers with the reader's sentences, and the nested records.
#include <gtest/gtest.h>

#include <functional>

#include "profile/profile.hpp"

using platform::Json;

namespace {

// The built-in profile, written out by hand from the field table.
constexpr std::string_view kBuiltInText =
    R"({"name":"Adaptive · Iran","carriers":{"first":"velcor","second":null},"protocol":"masque",)"
    R"("masqueTransport":"h2","scanMode":"balanced","ipFamily":"both","socksAddress":"127.0.0.1:1819",)"
    R"("quickReconnect":true,"validateSecs":10,"startupSecs":30,"reconnectSecs":2,"dns":["1.1.1.1","1.0.0.1"],)"
    R"("fragmentClientHello":true,"fragmentSize":"16-32","fragmentDelay":"2-10","dataCheck":true,"h2Peer":null,)"
    R"("ech":null,"tlsGroups":null,"tlsCiphers":null,"disableGrease":false,"enrollAddress":null,"echResolver":null,)"
    R"("echDomain":null,"performanceProfile":"auto","keepaliveSecs":25,"noize":"balanced","profileRetry":true,)"
    R"("logLevel":"info","endpointMode":"automatic","peer":null,"wgPeer":null,"corePath":null,"routeBlock":"",)"
    R"("routeDirect":"","routesFile":null,"fullTunnel":false,"upstreamProxy":"","routeSniff":true,)"
    R"("autoReprovision":true,"bypassIranSites":false,"team":null,"accessClientId":null,"accessClientSecret":null,)"
    R"("accessEmail":null,"accessToken":null,"gateway":false,"systemProxy":false,"autoReconnect":true,)"
    R"("autoRoute":true,"chain":{"enabled":false,"throughTunnel":true,"sources":[],"manual":"","node":null},)"
    R"("psiphon":{"egressRegion":""},"tor":{"bridges":"none","transport":"","customBridges":""},)"
    R"("lanShare":{"enabled":false,"port":1080,"username":"","password":""},"killSwitch":false})";

// Shape and type errors come back in the Result, while the text itself has to parse as JSON first.
platform::Result<CoreProfile> read(std::string_view text) { return CoreProfile::from_json(Json::parse(text)); }

// The reader's sentence when `error` is given; else the profile, checked.
void expect_read(const platform::Result<CoreProfile>& p, const char* error,
                 const std::function<void(const CoreProfile&)>& check) {
    // The pointer itself selects the branch: nullptr means the read must succeed, any text means
    // it must fail with exactly that sentence.
    if (error) {
        // An ASSERT leaves only this helper, not the calling test, so a loop over cases still goes
        // on to its next row. It also keeps error() from being asked of a successful read.
        ASSERT_FALSE(p.ok());
        EXPECT_EQ(p.error(), error);
    } else {
        ASSERT_TRUE(p.ok()) << p.error();
        // Calling an empty std::function throws, so rows without a check stop at the success test.
        if (check) check(*p);
    }
}

// No top-level key is required: an object without keys and an array without elements both leave
// each field at its default, so both write the same text as defaults().
TEST(ProfileJson, BuiltInProfileWritesTheGoldenTextAndEmptyFormsReadAsIt) {
    EXPECT_EQ(CoreProfile::defaults().to_json(), kBuiltInText);
    // size() counts UTF-8 bytes, not characters: the name has 15 characters, but the middle dot
    // takes two bytes, which makes 16.
    EXPECT_EQ(CoreProfile::defaults().name.size(), 16u);
    for (auto empty : {"{}", "[]"}) {
        auto p = read(empty);
        ASSERT_TRUE(p.ok()) << empty << ": " << p.error();
        EXPECT_EQ(p->to_json(), kBuiltInText) << empty;
    }
}

// Field numbers follow the written order of the keys, starting at 0 for name. Moving a key in the
// golden text without moving its number, or the reverse, fails here.
TEST(ProfileJson, EveryKeyOfTheGoldenTextMatchesItsFieldNumber) {
    auto keys = Json::parse(kBuiltInText);
    std::size_t i = 0;
    // The counter is both the expected number and the tally, so after the loop it must equal
    // kFieldCount. This relies on items() giving the keys in text order.
    for (const auto& [key, value] : keys.items()) EXPECT_EQ(match_profile_field(key), i++) << key;
    EXPECT_EQ(i, CoreProfile::kFieldCount);
    // Matching is exact: other letter case, a cut-off key such as "carrier", a leading space and
    // the empty key find no field.
    for (auto other : {"Name", "DNS", "carrier", " name", ""})
        EXPECT_EQ(match_profile_field(other), std::nullopt) << other;
}

// Writes a profile, reads it back, and compares both the fields and the second text. The filled
// profile holds values that are easy to lose: the top of u64 and of u16, an empty list, a text
// that is set but empty, control characters and a source with no name or URL.
TEST(ProfileJson, CompactTextReadsBackToTheSameBytes) {
    CoreProfile p;
    // The space after \x01 ends the hex escape, which would otherwise take in any hex digits that
    // follow it.
    p.name = "quote \" backslash \\ line\nfeed \x01 and \u00e9\u4e2d";
    p.carriers = {CarrierKind::psiphon, CarrierKind::tor};
    p.validateSecs = 18446744073709551615ULL;
    p.keepaliveSecs = 65535;
    p.dns = {};
    // Set but empty, which is different from not set; the round trip must not turn it into null.
    p.peer = "";
    p.ech = "auto";
    // The explicit length 3 keeps the NUL inside the text; built from the literal alone, the
    // string would end after "a".
    p.routeBlock = std::string("a\0b", 3);
    p.chain.sources = {{"one", "https://example.test/a", true}, {"", "", false}};
    p.chain.node = "exit-1";
    p.tor = {BridgeMode::built_in, "snowflake", "Bridge x"};
    p.psiphon.egressRegion = "de";
    p.lanShare = {true, 0, "u", "p"};
    p.killSwitch = true;
    for (const CoreProfile& original : {CoreProfile{}, p}) {
        std::string text = original.to_json();
        // The name contains a line feed, so this also shows that it is written as an escape and
        // that the text stays on one line.
        EXPECT_EQ(text.find('\n'), std::string::npos);
        auto back = read(text);
        ASSERT_TRUE(back.ok()) << back.error();
        EXPECT_EQ(*back, original);
        // Equal fields alone would not show a change in key order or number format; comparing the
        // bytes does.
        EXPECT_EQ(back->to_json(), text);
    }
}

// One row of the reader table. Rows that expect an error leave check out, since there is no
// profile to look at.
struct ReadCase {
    const char* what;
    const char* json;
    const char* error; // nullptr: reads
    std::function<void(const CoreProfile&)> check = {};
};

// Number rows separate type from range. 10.0 and 1e1 are floating point, so a u64 refuses them
// although the value is whole. 65536 is an integer one above the u16 top, hence "invalid value";
// 18446744073709551616 is one above the u64 top, arrives as floating point and is therefore an
// "invalid type".
TEST(ProfileJson, ObjectArrayAndValueRules) {
    // Which error is reported does not depend on the order in the text: with validateSecs written
    // before dns and both bad, dns wins because "dns" sorts before "validateSecs". In the array
    // form positions count from 0, so the ninth element, index 8, is validateSecs and must be a
    // u64.
    const ReadCase cases[] = {
        {"other letter case is ignored", R"({"Name":"x","DNS":[],"carrier":"tor"})", nullptr,
         [](const CoreProfile& p) { EXPECT_EQ(p, CoreProfile{}); }},
        {"unknown keys with any value are dropped", R"({"x":{"a":1},"y":null,"z":-5})", nullptr,
         [](const CoreProfile& p) { EXPECT_EQ(p, CoreProfile{}); }},
        {"a repeated key: the later wins", R"({"name":"a","name":"b"})", nullptr,
         [](const CoreProfile& p) { EXPECT_EQ(p.name, "b"); }},
        {"validateSecs 0 reads", R"({"validateSecs":0})", nullptr,
         [](const CoreProfile& p) { EXPECT_EQ(p.validateSecs, 0u); }},
        {"u64 top reads", R"({"validateSecs":18446744073709551615})", nullptr,
         [](const CoreProfile& p) { EXPECT_EQ(p.validateSecs, 18446744073709551615ULL); }},
        {"negative u64", R"({"validateSecs":-1})", "invalid value: integer `-1`, expected u64"},
        {"u64 with fraction", R"({"validateSecs":10.0})", "invalid type: floating point `10.0`, expected u64"},
        {"u64 with exponent", R"({"validateSecs":1e1})", "invalid type: floating point `10.0`, expected u64"},
        {"u64 as text", R"({"validateSecs":"10"})", "invalid type: string \"10\", expected u64"},
        {"u64 beyond range", R"({"validateSecs":18446744073709551616})",
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {"u16 top reads", R"({"keepaliveSecs":65535})", nullptr,
         [](const CoreProfile& p) { EXPECT_EQ(p.keepaliveSecs, 65535); }},
        {"u16 above range", R"({"keepaliveSecs":65536})", "invalid value: integer `65536`, expected u16"},
        {"lanShare port above range", R"({"lanShare":{"enabled":true,"port":65536,"username":"","password":""}})",
         "invalid value: integer `65536`, expected u16"},
        {"name null", R"({"name":null})", "invalid type: null, expected a string"},
        {"peer null is not set", R"({"peer":null})", nullptr,
         [](const CoreProfile& p) { EXPECT_EQ(p.peer, std::nullopt); }},
        {"peer empty is a set text", R"({"peer":""})", nullptr,
         [](const CoreProfile& p) {
             // Null in the row above means not set, while "" is a value of its own.
             EXPECT_EQ(p.peer, std::optional<std::string>(""));
             // The writer has to keep that difference too, giving "" and not null.
             EXPECT_NE(p.to_json().find(R"("peer":"")"), std::string::npos);
         }},
        {"optional text kept untrimmed", R"({"ech":"  auto "})", nullptr,
         [](const CoreProfile& p) { EXPECT_EQ(p.ech, std::optional<std::string>("  auto ")); }},
        {"flag as number", R"({"quickReconnect":1})", "invalid type: integer `1`, expected a boolean"},
        {"flag as text", R"({"quickReconnect":"true"})", "invalid type: string \"true\", expected a boolean"},
        {"dns empty reads", R"({"dns":[]})", nullptr, [](const CoreProfile& p) { EXPECT_TRUE(p.dns.empty()); }},
        {"dns as text", R"({"dns":"1.1.1.1"})", "invalid type: string \"1.1.1.1\", expected a sequence"},
        {"dns with a number", R"({"dns":["1.1.1.1",5]})", "invalid type: integer `5`, expected a string"},
        {"tor null", R"({"tor":null})", "invalid type: null, expected struct TorSettings"},
        {"tor empty object is the default", R"({"tor":{}})", nullptr,
         [](const CoreProfile& p) { EXPECT_EQ(p.tor, TorSettings{}); }},
        {"the first bad key in byte order wins", R"({"validateSecs":"x","dns":5})",
         "invalid type: integer `5`, expected a sequence"},
        {"array of three sets three fields", R"(["n",{"first":"tor"},"wg"])", nullptr,
         [](const CoreProfile& p) {
             // Elements fill fields by position: 0 is name, 1 carriers, 2 protocol. The expected
             // profile starts from the defaults, so the comparison also shows that the 52 fields
             // after them are untouched, and that carriers.second stays unset when only first is
             // given.
             CoreProfile expected;
             expected.name = "n";
             expected.carriers.first = CarrierKind::tor;
             expected.protocol = "wg";
             EXPECT_EQ(p, expected);
         }},
        {"array element 8 as text", R"(["n",["velcor"],"masque","h2","balanced","both","127.0.0.1:1819",true,"10"])",
         "invalid type: string \"10\", expected u64"},
        {"null only where optional", R"([null])", "invalid type: null, expected a string"},
        {"whole profile as text", R"("x")", "invalid type: string \"x\", expected struct CoreProfile"},
        {"whole profile as number", R"(5)", "invalid type: integer `5`, expected struct CoreProfile"},
        {"whole profile as null", R"(null)", "invalid type: null, expected struct CoreProfile"},
    };
    for (const auto& c : cases) {
        // Failures are raised inside expect_read, whose own location is the same for each row; the
        // trace adds which row it was.
        SCOPED_TRACE(c.what);
        expect_read(read(c.json), c.error, c.check);
    }
}

// At the top level an array may be shorter than the field list, as the tests above show, but not
// longer. This test covers the exact length and one more.
TEST(ProfileJson, ArrayFormLengths) {
    Json full = CoreProfile{}.to_json_value();
    Json array = Json::array();
    // Taking the values in key order puts each one at its field number, which is what the array
    // form expects.
    for (const auto& [k, v] : full.items()) array.push_back(v);
    ASSERT_EQ(array.size(), 55u);
    // A value that differs from the default proves that the array was really read by position;
    // otherwise a reader that ignored it would pass as well.
    array[0] = "by position";
    auto p = CoreProfile::from_json(array);
    ASSERT_TRUE(p.ok()) << p.error();
    EXPECT_EQ(p->name, "by position");

    // Even a null past the last field is refused, and the message gives the whole length, 55 + 1 =
    // 56.
    array.push_back(nullptr);
    auto longer = CoreProfile::from_json(array);
    ASSERT_FALSE(longer.ok());
    EXPECT_EQ(longer.error(), "invalid length 56, expected fewer elements in array");
}

// Like ReadCase, but json is only the value of one nested record, and key says where in the
// profile it goes.
struct SettingsCase {
    const char* what;
    const char* key;  // the profile key holding the record
    const char* json; // its value
    const char* error;
    std::function<void(const CoreProfile&)> check = {};
};

// Nested records follow two rules. lanShare, chain and its sources need their fields, so a missing
// key or a short array is an error; only the chain's node may be left out, and just in the object
// form, since an array of four is refused. tor and carriers fill what is absent from their
// defaults, so {} and short arrays read. Too many elements are refused in chain and carriers
// alike.
TEST(ProfileJson, NestedRecordRules) {
    // An enum is given as its exact, case-sensitive name, or as an object with that name as its
    // single key and null as its value: {"custom":null} reads, {"custom":1} does not. An object
    // with no key or with two is refused before any name is looked at.
    const SettingsCase cases[] = {
        {"empty lanShare", "lanShare", "{}", "missing field `enabled`"},
        {"open lanShare", "lanShare", R"({"enabled":true,"port":1080,"username":"","password":""})", nullptr,
         [](const CoreProfile& p) {
             // Sharing can be on without a sign-in: with username and password both empty nobody
             // is asked for one.
             EXPECT_TRUE(p.lanShare.enabled);
             EXPECT_FALSE(p.lanShare.asks_sign_in());
         }},
        {"port 0", "lanShare", R"({"enabled":true,"port":0,"username":"","password":""})", nullptr},
        {"port 65535", "lanShare", R"([true,65535,"u","p"])", nullptr,
         [](const CoreProfile& p) {
             // 65535 is the highest port a u16 holds. With both texts filled in, the same record
             // now asks for a sign-in.
             EXPECT_EQ(p.lanShare.port, 65535);
             EXPECT_TRUE(p.lanShare.asks_sign_in());
         }},
        {"port as text", "lanShare", R"({"enabled":true,"port":"1080","username":"","password":""})",
         "invalid type: string \"1080\", expected u16"},
        {"short lanShare array", "lanShare", R"([true,1080,"u"])",
         "invalid length 3, expected struct LanSettings with 4 elements"},
        {"first bad key wins over a missing one", "lanShare", R"({"username":5,"enabled":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {"chain without throughTunnel", "chain", R"({"enabled":true,"sources":[],"manual":""})",
         "missing field `throughTunnel`"},
        {"chain with throughTunnel", "chain", R"({"enabled":true,"throughTunnel":false,"sources":[],"manual":""})",
         nullptr, [](const CoreProfile& p) { EXPECT_EQ(p.chain.node, std::nullopt); }},
        {"chain array of four", "chain", R"([true,true,[],""])",
         "invalid length 4, expected struct ChainSettings with 5 elements"},
        {"chain array of five", "chain", R"([true,true,[],"",null])", nullptr},
        {"chain array of six", "chain", R"([true,true,[],"",null,1])",
         "invalid length 6, expected fewer elements in array"},
        {"source without url", "chain",
         R"({"enabled":true,"throughTunnel":true,"sources":[{"name":"a","enabled":true}],"manual":""})",
         "missing field `url`"},
        {"sources keep order and duplicates", "chain",
         R"({"enabled":true,"throughTunnel":true,"manual":"","sources":[{"name":"","url":"u","enabled":true},["b","u",false],{"name":"","url":"u","enabled":true}]})",
         nullptr,
         [](const CoreProfile& p) {
             // The size is asserted first, because indexing a shorter list would be undefined
             // behaviour.
             ASSERT_EQ(p.chain.sources.size(), 3u);
             // This source was written as an array between two objects, so both forms can be mixed
             // in one list.
             EXPECT_EQ(p.chain.sources[1].name, "b");
             // Two identical sources stay two entries; the reader does not merge them.
             EXPECT_EQ(p.chain.sources[0], p.chain.sources[2]);
         }},
        {"sources not a list", "chain", R"({"enabled":true,"throughTunnel":true,"sources":{},"manual":""})",
         "invalid type: map, expected a sequence"},
        {"bridges without hyphen", "tor", R"({"bridges":"builtin"})",
         "unknown variant `builtin`, expected one of `none`, `built-in`, `custom`"},
        {"bridges capitalised", "tor", R"({"bridges":"Built-in"})",
         "unknown variant `Built-in`, expected one of `none`, `built-in`, `custom`"},
        {"bridges as single-key object", "tor", R"({"bridges":{"custom":null}})", nullptr,
         [](const CoreProfile& p) { EXPECT_EQ(p.tor.bridges, BridgeMode::custom); }},
        {"bridges object with a value", "tor", R"({"bridges":{"custom":1}})",
         "invalid type: integer `1`, expected unit variant"},
        {"bridges as number", "tor", R"({"bridges":2})", "invalid type: integer `2`, expected string or map"},
        {"tor short array keeps defaults", "tor", R"(["custom"])", nullptr,
         [](const CoreProfile& p) {
             // Only bridges was given; transport and customBridges keep their empty defaults.
             EXPECT_EQ(p.tor, (TorSettings{BridgeMode::custom, "", ""}));
         }},
        {"carriers with only second", "carriers", R"({"second":"tor"})", nullptr,
         [](const CoreProfile& p) {
             // The default for first holds even when second is given, so the chain gets two
             // carriers from a single key.
             EXPECT_EQ(p.carriers, (CarrierChain{CarrierKind::velcor, CarrierKind::tor}));
         }},
        {"carriers empty object", "carriers", "{}", nullptr,
         [](const CoreProfile& p) { EXPECT_EQ(p.carriers, CarrierChain{}); }},
        {"first null", "carriers", R"({"first":null})", "invalid type: null, expected string or map"},
        {"first with two keys", "carriers", R"({"first":{"psiphon":null,"tor":null}})",
         "invalid value: map, expected map with a single key"},
        {"first as empty object", "carriers", R"({"first":{}})", "invalid value: map, expected map with a single key"},
        {"first single-key object", "carriers", R"({"first":{"tor":null}})", nullptr,
         [](const CoreProfile& p) { EXPECT_EQ(p.carriers.first, CarrierKind::tor); }},
        {"unknown carrier", "carriers", R"({"first":"Tor"})",
         "unknown variant `Tor`, expected one of `velcor`, `psiphon`, `tor`"},
        {"carriers empty array", "carriers", "[]", nullptr,
         [](const CoreProfile& p) { EXPECT_EQ(p.carriers, CarrierChain{}); }},
        {"carriers tor alone", "carriers", R"(["tor"])", nullptr,
         [](const CoreProfile& p) {
             // A missing second element means no second carrier, the same result as the explicit
             // null in the next row.
             EXPECT_EQ(p.carriers, (CarrierChain{CarrierKind::tor, std::nullopt}));
         }},
        {"carriers tor then null", "carriers", R"(["tor",null])", nullptr,
         [](const CoreProfile& p) {
             EXPECT_EQ(p.carriers, (CarrierChain{CarrierKind::tor, std::nullopt}));
         }},
        {"carriers of three", "carriers", R"(["tor","tor","tor"])",
         "invalid length 3, expected fewer elements in array"},
        {"egressRegion null", "psiphon", R"({"egressRegion":null})", "invalid type: null, expected a string"},
        {"lower-case region reads", "psiphon", R"({"egressRegion":"de"})", nullptr,
         [](const CoreProfile& p) { EXPECT_EQ(p.psiphon.egressRegion, "de"); }},
        {"unknown keys inside a record are dropped", "tor", R"({"extra":[1,2],"transport":"meek"})", nullptr,
         [](const CoreProfile& p) {
             // Looking at the written text shows that the unknown key is not carried along: it is
             // gone when the profile is saved again, while transport is kept.
             EXPECT_NE(p.to_json().find(R"("tor":{"bridges":"none","transport":"meek","customBridges":""})"),
                       std::string::npos);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Each record is placed in a profile with just that one key, so the other fields take
        // their defaults and cannot cause the error. The expected sentences also show that a
        // nested error reaches the caller without the key's name in front.
        Json profile = Json::object();
        profile[c.key] = Json::parse(c.json);
        expect_read(CoreProfile::from_json(profile), c.error, c.check);
    }
}

// Source keys come from the URL alone: the source named "x" with URL "a" gets the hash of "a", and
// being disabled does not leave it out. Stored values tied to such a key would lose their source
// if the hash or its input changed.
TEST(ProfileJson, CarrierLabelsAndHelpers) {
    EXPECT_EQ(CarrierChain{}.label(), "Velcor");
    // The extra parentheses are needed: the preprocessor does not treat braces as grouping, so the
    // comma inside them would split the macro's arguments.
    EXPECT_EQ((CarrierChain{CarrierKind::psiphon, CarrierKind::tor}.label()), "Psiphon \u2192 Tor");
    EXPECT_TRUE((CarrierChain{CarrierKind::psiphon, CarrierKind::tor}.contains(CarrierKind::tor)));
    EXPECT_FALSE(CarrierChain{}.contains(CarrierKind::tor));

    // FNV-1a 64 of "" is the offset basis; of "a" a published check value.
    EXPECT_EQ(chain_source_keys({{"", "", true}, {"x", "a", false}}),
              (std::vector<std::string>{"cbf29ce484222325", "af63dc4c8601ec8c"}));
    // White space is removed throughout the text, not just at its ends. The no-break space U+00A0
    // is not ASCII and stays.
    EXPECT_EQ(strip_ascii_whitespace(" a\tb\nc\r\fd \u00a0e"), "abcd\u00a0e");

    // Outer spaces are ignored, so " DE " passes and "  " counts as empty, which is allowed. What
    // is left must be exactly two capital letters: "de", "DEU" and "D1" fail on case, length and
    // the digit.
    for (auto [region, ok] : std::vector<std::pair<std::string, bool>>{
             {"", true}, {"  ", true}, {" DE ", true}, {"de", false}, {"DEU", false}, {"D1", false}}) {
        auto r = PsiphonSettings{region}.validate();
        EXPECT_EQ(r.ok(), ok) << region;
    }
    // The message quotes the trimmed text. Reading a profile with "de" succeeds, as the nested
    // cases show, so only validate() catches it.
    EXPECT_EQ(PsiphonSettings{" de "}.validate().error(),
              "de is not a two-letter country code; leave it empty for the best available exit");
}

} // namespace
