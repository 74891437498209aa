/*
 * Pins the JSON form of the configuration in both directions. The writer tests compare exact text,
 * first with literals and then with nlohmann's own dump, over broken UTF-8, extreme numbers and
 * random strings. The reader tests feed whole documents to parse_config: accepted ones are written
 * back as compact text and compared, so they rely on the writer being right, and refused ones are
 * matched on a piece of the error. The last tests build settings from values already parsed, with
 * both nlohmann object types.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <iterator>
#include <limits>
#include <random>
#include <string>

#include "json_write.hpp"
#include "model.hpp"

namespace corvale::model {
namespace {

using json_write::compact_text;
using nlohmann::ordered_json;

// The exact file text of an untouched configuration: two spaces of indent, no newline at the end.
// The unset browserPath is written as null, while the equally unset updates.skipped is left out.
const char* const kDefaultFile = R"({
  "schema": 1,
  "settings": {
    "browserPath": null,
    "openBrowser": true,
    "killOthers": true,
    "killTimeoutMs": 8000,
    "startTimeoutMs": 15000,
    "agentProcessNames": [
      "web-agent",
      "web_agent",
      "webagent"
    ],
    "updates": {
      "autoCheck": true,
      "channel": "stable"
    },
    "keepLibrary": true,
    "downloadMissing": true
  },
  "versions": [],
  "environments": []
})";

// Fills in each field that may be absent, so that every key appears in the written text, and moves
// many others off their defaults so that a value lost on the way would show.
Config full_config() {
  Config c;
  c.schema = 3;
  c.settings.browser_path = "/Applications/Firefox.app";
  c.settings.kill_others = false;
  c.settings.agent_process_names = {"agent"};
  c.settings.updates.channel = "beta";
  c.settings.updates.skipped = "0.4.7";
  Version v;
  v.id = "0a1b2c3d4e5f6071";
  v.label = "WebAgent 2.8.1";
  v.executable = "/Users/ana/Library/Application Support/Corvale/webagent/2.8.1/web-agent.app";
  v.os = OsKind::Macos;
  v.port = 21022;
  v.created_at = 1700000000000ULL;
  v.managed = true;
  v.detected = "2.8.1";
  c.versions.push_back(v);
  Environment e;
  e.id = "ffeeddccbbaa9988";
  e.name = "Produção";
  e.url = "https://erp.example.com/webapp";
  // The environment refers to its version by id, not by position. The version was copied into the
  // list above, so `v` can still be read here.
  e.version_id = v.id;
  e.favorite = true;
  e.last_used_at = 1700000000999ULL;
  e.notes = "linha 1\nlinha 2";
  e.created_at = 1700000000500ULL;
  c.environments.push_back(e);
  return c;
}

TEST(Writers, DefaultConfigurationFileForm) {
  EXPECT_EQ(to_pretty_text(Config{}), kDefaultFile);
}

TEST(Writers, EveryFieldInDeclarationOrderInBothForms) {
  const Config c = full_config();
  // Inside a raw literal the \n in the notes is a backslash and a letter, which is exactly what
  // the file must contain; the line break in the value must not be written raw.
  EXPECT_EQ(to_pretty_text(c), R"({
  "schema": 3,
  "settings": {
    "browserPath": "/Applications/Firefox.app",
    "openBrowser": true,
    "killOthers": false,
    "killTimeoutMs": 8000,
    "startTimeoutMs": 15000,
    "agentProcessNames": [
      "agent"
    ],
    "updates": {
      "autoCheck": true,
      "channel": "beta",
      "skipped": "0.4.7"
    },
    "keepLibrary": true,
    "downloadMissing": true
  },
  "versions": [
    {
      "id": "0a1b2c3d4e5f6071",
      "label": "WebAgent 2.8.1",
      "executable": "/Users/ana/Library/Application Support/Corvale/webagent/2.8.1/web-agent.app",
      "os": "macos",
      "port": 21022,
      "createdAt": 1700000000000,
      "managed": true,
      "detected": "2.8.1"
    }
  ],
  "environments": [
    {
      "id": "ffeeddccbbaa9988",
      "name": "Produção",
      "url": "https://erp.example.com/webapp",
      "versionId": "0a1b2c3d4e5f6071",
      "favorite": true,
      "lastUsedAt": 1700000000999,
      "notes": "linha 1\nlinha 2",
      "createdAt": 1700000000500
    }
  ]
})");
  EXPECT_EQ(compact_text(to_json(c.versions[0])),
            R"({"id":"0a1b2c3d4e5f6071","label":"WebAgent 2.8.1","executable":)"
            R"("/Users/ana/Library/Application Support/Corvale/webagent/2.8.1/web-agent.app",)"
            R"("os":"macos","port":21022,"createdAt":1700000000000,"managed":true,)"
            R"("detected":"2.8.1"})");
  EXPECT_EQ(compact_text(to_json(Settings{})),
            R"({"browserPath":null,"openBrowser":true,"killOthers":true,"killTimeoutMs":8000,)"
            R"("startTimeoutMs":15000,"agentProcessNames":["web-agent","web_agent","webagent"],)"
            R"("updates":{"autoCheck":true,"channel":"stable"},"keepLibrary":true,)"
            R"("downloadMissing":true})");
  // Round trip through the strict reader.
  auto back = parse_config(to_pretty_text(c));
  ASSERT_TRUE(back) << back.error();
  // The two configurations are compared through their written text, so a field that the writer
  // dropped would go unnoticed here; the literals above cover that side.
  EXPECT_EQ(to_pretty_text(*back), to_pretty_text(c));
}

TEST(Writers, EscapesOnlyWhatJsonRequires) {
  const std::pair<std::string, std::string> cases[] = {
      {"a\"b\\c", R"("a\"b\\c")"},
      {"\b\t\n\f\r", R"("\b\t\n\f\r")"},
      {std::string("\x00\x01\x0b\x1f", 4), R"("\u0000\u0001\u000b\u001f")"},
      {"\x7f/<>'", "\"\x7f/<>'\""},
      {"ação € \xF0\x9F\x98\x80", "\"ação € \xF0\x9F\x98\x80\""},
      {"bad\xFF\xC3", "\"bad\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& [value, written] : cases) {
    Environment e;
    e.notes = value;
    const std::string compact = compact_text(to_json(e));
    // The key before and the comma after fix the value's ends, so an extra character on either
    // side would break the match.
    EXPECT_NE(compact.find("\"notes\":" + written + ","), std::string::npos) << compact;
  }
}

TEST(Writers, PathsAndNamesThatAreNotUtf8AreWrittenLossily) {
  Config c;
  Version v;
  v.id = "v";
  // E9 announces a sequence of three bytes, but an ordinary "s" follows the first one. Only the E9
  // is replaced and the "s" stays; the second E9 ends the text and is replaced as well.
  v.label = "r\xE9sum\xE9";
  v.executable = std::filesystem::path("/opt/\xFFweb-agent");
  c.versions.push_back(v);
  // The literal is split after C0 because a hex escape takes all the hex digits that follow, and
  // the "b" of "browser" would become part of it.
  c.settings.browser_path = std::filesystem::path(
      "/opt/\xC0"
      "browser");
  const std::string text = to_pretty_text(c);
  EXPECT_NE(text.find(R"("label": "r�sum�")"), std::string::npos);
  EXPECT_NE(text.find(R"("executable": "/opt/�web-agent")"), std::string::npos);
  EXPECT_NE(text.find(R"("browserPath": "/opt/�browser")"), std::string::npos);
}

TEST(Writers, SameBytesAsNlohmannsDumpForAnyText) {
  // By default nlohmann's dump throws on text that is not UTF-8. With this handler it writes
  // U+FFFD, which makes it usable as the yardstick for broken input.
  constexpr auto kReplace = ordered_json::error_handler_t::replace;
  // The rows sit on both sides of the UTF-8 limits: F4 8F BF BF is U+10FFFF, the last code point,
  // and F4 90 80 80 would be the one after it. ED A0 80 encodes a surrogate and C0 80 is zero in
  // too many bytes. What matters is how many replacement characters each gives, which is where
  // writers tend to differ.
  const std::string texts[] = {
      "",
      "plain",
      "a\"b\\c/d",
      std::string("\x00\x01\x1f\x7f\b\t\n\f\r", 9),
      "ação € \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF",
      "bad\xFF",
      "\xC0\x80 overlong",
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80 too large",
      "\xE2\x82 cut short",
      "at the end \xF0\x9F\x98",
      "\x80\xBF lone continuations",
  };
  for (const std::string& s : texts) {
    Config c;
    c.settings.browser_path = s;
    c.settings.agent_process_names = {s, s};
    Version v;
    v.id = s;
    v.executable = s;
    c.versions.push_back(v);
    Environment e;
    e.name = s;
    e.notes = s;
    c.environments.push_back(e);
    // The same text is placed in paths, lists and plain strings, since these may reach the writer
    // by different ways, and all must agree with the dump.
    EXPECT_EQ(to_pretty_text(c), to_json(c).dump(2, ' ', false, kReplace)) << s;

    // Values built elsewhere keep nlohmann's own replacement and number forms.
    const ordered_json value = {
        {s, s}, {"n", {-3, 2.5, 1e300, nullptr, ordered_json::object(), ordered_json::array()}}};
    // The text is both key and value here, so keys have to be escaped and repaired by the same
    // rules as values.
    EXPECT_EQ(compact_text(value), value.dump(-1, ' ', false, kReplace)) << s;
  }
}

// The bridge writes every answer and event with compact_text, so it must write what nlohmann's
// dump(-1, ' ', false, replace) writes, for values in insertion order and sorted alike.
TEST(Writers, CompactTextIsNlohmannsCompactDumpByteForByte) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  ordered_json unsorted = ordered_json::object();
  // The keys are inserted out of order, with an empty one, one needing an escape and some that are
  // not UTF-8. An ordered_json must give them back in this order.
  for (const char* key : {"b", "a", "", "B", "\xC3\xA9", "a\"b", "\x01", "bad\xFF", "\xC0\x80"}) {
    unsorted[key] = key;
  }
  ordered_json deep = ordered_json::array();
  // Each round wraps the previous value, so the first rounds give [[],0] and then [[[],0],1].
  // After 500 rounds the closing brackets test that nesting is unwound correctly.
  for (int i = 0; i < 500; ++i) deep = ordered_json::array({deep, i});
  // The numbers cover the ends of both integer types and doubles whose short form is easy to get
  // wrong, such as -0.0, 1.0 and the smallest denormal. JSON has no NaN or infinity, and nlohmann
  // writes null for them. One string breaks off a sequence right before a newline and a quote, so
  // that a replacement and two escapes meet with no plain character between them.
  const ordered_json values[] = {
      nullptr,
      true,
      false,
      ordered_json::object(),
      ordered_json::array(),
      0,
      -1,
      std::numeric_limits<std::int64_t>::min(),
      std::numeric_limits<std::int64_t>::max(),
      std::numeric_limits<std::uint64_t>::max(),
      0.0,
      -0.0,
      1.0,
      0.1,
      -2.5,
      1e-7,
      1e300,
      123456789012345678.0,
      std::numeric_limits<double>::max(),
      std::numeric_limits<double>::denorm_min(),
      std::numeric_limits<double>::quiet_NaN(),
      kInf,
      -kInf,
      "",
      "a/b </script>",
      "\"\\",
      std::string("\x00\x01\x08\x09\x0a\x0b\x0c\x0d\x1b\x1f \x7f", 12),
      "ação € \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBF",
      "bad\xFF",
      "\xC0\x80 overlong",
      "\xED\xA0\x80 surrogate",
      "\xF4\x90\x80\x80 too large",
      "cut \xE2\x82",
      "cut before an escape \xE2\x82\n\"",
      "\x80\xBF lone continuations",
      unsorted,
      {{"n", {1, -2, 3.5, nullptr, {{"x", ordered_json::array({ordered_json::object()})}}}},
       {"s", {"\t", "\xFF"}}},
      ordered_json::binary({1, 2, 255}),
      deep,
  };
  for (const ordered_json& value : values) {
    const std::string dumped = value.dump(-1, ' ', false, ordered_json::error_handler_t::replace);
    EXPECT_EQ(compact_text(value), dumped);
    // The text begins with a few characters so that a function that cleared or overwrote its
    // target, instead of adding to it, would be caught.
    std::string appended = "head:";
    json_write::append_compact_text(appended, value);
    EXPECT_EQ(appended, "head:" + dumped);
    // Converting to the plain json type sorts the keys, and the same function must write that type
    // too, in its own order.
    const nlohmann::json sorted = value;
    EXPECT_EQ(compact_text(sorted),
              sorted.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }

  // Short strings of the bytes where escapes and UTF-8 rules change, as values and as keys.
  const unsigned char edges[] = {0x00, 0x1F, ' ',  '"',  '\\', '/',  'a',  0x7F,
                                 0x80, 0x8F, 0x90, 0x9F, 0xA0, 0xBF, 0xC0, 0xC2,
                                 0xDF, 0xE0, 0xED, 0xEF, 0xF0, 0xF4, 0xF5, 0xFF};
  // A fixed seed gives the same strings in every run, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    // The remainder by 9 gives lengths from 0 to 8, enough for a four-byte sequence with something
    // before and after it, and short enough for 20,000 rounds to mix the edge bytes in many ways.
    std::string s(random() % 9, '\0');
    for (char& c : s) c = static_cast<char>(edges[random() % std::size(edges)]);
    // A list holding one pair that begins with a string is taken by nlohmann as an object, so this
    // is a single member with the text as key and value.
    const ordered_json value = {{s, s}};
    EXPECT_EQ(compact_text(value),
              value.dump(-1, ' ', false, ordered_json::error_handler_t::replace));
  }
}

// What a document reads as, shown as the compact text of the record read.
struct Accepted {
  const char* name;
  std::string input;
  // Compared as text, so these rows also fix the order of keys and which absent fields are left
  // out, not just the values.
  std::string versions;  // compact "versions" array, or empty to skip
  std::string environments;
  std::string settings;
  // Matches the schema of an empty document, so that only rows that set another number need to
  // give one.
  std::uint32_t schema = 1;
};

// `"k0": 0, "k1": 1, ...`
std::string many_keys(int count) {
  std::string members;
  for (int i = 0; i < count; ++i) {
    // The first member gets no comma, so two keys give "k0": 0, "k1": 1 without braces, and
    // callers can add a further member after them.
    members += (i ? ", \"k" : "\"k") + std::to_string(i) + "\": " + std::to_string(i);
  }
  return members;
}

TEST(Reader, AcceptsTheFileFormWithDefaultsNullsUnknownKeysAndArrays) {
  const std::string default_settings = compact_text(to_json(Settings{}));
  // Optional fields given as null read as absent, but port 0 is a value and is kept. Field names
  // are case-sensitive, so "ID" is an unknown key. Records given as arrays are filled by position
  // in declaration order: [9, {}, []] sets schema, settings and versions and leaves environments
  // empty. Values under unknown keys are checked for form but not converted, so 1e400, beyond any
  // double, passes. The 100,000 nested brackets would strain a reader that calls itself once per
  // level.
  const Accepted cases[] = {
      {"empty object", "{}", "[]", "[]", default_settings},
      {"white space between tokens", " \t\r\n{ \"schema\" :\n7 , \"versions\":[ ]}\n\n ", "[]",
       "[]", default_settings, 7},
      {"schema at its limit", R"({"schema": 4294967295})", "[]", "[]", default_settings,
       4294967295u},
      {"some settings keep their values, the rest take defaults",
       R"({"settings": {"killOthers": false, "updates": {"channel": "beta"}}})", "[]", "[]",
       R"({"browserPath":null,"openBrowser":true,"killOthers":false,"killTimeoutMs":8000,)"
       R"("startTimeoutMs":15000,"agentProcessNames":["web-agent","web_agent","webagent"],)"
       R"("updates":{"autoCheck":true,"channel":"beta"},"keepLibrary":true,)"
       R"("downloadMissing":true})"},
      {"null in every optional field",
       R"({"settings": {"browserPath": null, "updates": {"skipped": null}},
           "versions": [{"id": "v", "label": "", "executable": "/x", "port": null,
                         "detected": null}],
           "environments": [{"id": "e", "name": "N", "url": "u", "versionId": null,
                             "lastUsedAt": null}]})",
       R"([{"id":"v","label":"","executable":"/x","os":"macos","createdAt":0,"managed":false}])",
       R"([{"id":"e","name":"N","url":"u","favorite":false,"notes":"","createdAt":0}])",
       default_settings},
      {"port 0 is kept, largest numbers",
       R"({"versions": [{"id": "v", "label": "l", "executable": "/x", "port": 0, "os": "linux",
           "createdAt": 18446744073709551615}, {"id": "w", "label": "l", "executable": "/y",
           "port": 65535, "os": "windows"}]})",
       R"([{"id":"v","label":"l","executable":"/x","os":"linux","port":0,)"
       R"("createdAt":18446744073709551615,"managed":false},)"
       R"({"id":"w","label":"l","executable":"/y","os":"windows","port":65535,"createdAt":0,)"
       R"("managed":false}])",
       "[]", default_settings},
      {"unknown keys anywhere, whatever they hold",
       R"({"extra": {"a": [1, -2.5e3, null, {"b": {}}]}, "settings": {"Theme": "dark",
           "openBrowser": false, "updates": {"x": [[]]}},
           "versions": [{"ID": 1, "id": "v", "label": "l", "executable": "/x", "more": null}],
           "environments": []})",
       R"([{"id":"v","label":"l","executable":"/x","os":"macos","createdAt":0,"managed":false}])",
       "[]",
       R"({"browserPath":null,"openBrowser":false,"killOthers":true,"killTimeoutMs":8000,)"
       R"("startTimeoutMs":15000,"agentProcessNames":["web-agent","web_agent","webagent"],)"
       R"("updates":{"autoCheck":true,"channel":"stable"},"keepLibrary":true,)"
       R"("downloadMissing":true})"},
      {"records given as arrays, missing values at the end take defaults",
       R"({"settings": ["/usr/bin/firefox", false, true, 1, 2, ["a"], [false]],
           "versions": [["v", "l", "/x"], ["w", "m", "/y", "linux", 9, 5, true, "1.2.3"]],
           "environments": [["e", "N", "http://h", "v", true, 3, "n", 4]]})",
       R"([{"id":"v","label":"l","executable":"/x","os":"macos","createdAt":0,"managed":false},)"
       R"({"id":"w","label":"m","executable":"/y","os":"linux","port":9,"createdAt":5,)"
       R"("managed":true,"detected":"1.2.3"}])",
       R"([{"id":"e","name":"N","url":"http://h","versionId":"v","favorite":true,)"
       R"("lastUsedAt":3,"notes":"n","createdAt":4}])",
       R"({"browserPath":"/usr/bin/firefox","openBrowser":false,"killOthers":true,)"
       R"("killTimeoutMs":1,"startTimeoutMs":2,"agentProcessNames":["a"],)"
       R"("updates":{"autoCheck":false,"channel":"stable"},"keepLibrary":true,)"
       R"("downloadMissing":true})"},
      {"the whole configuration as an array", "[9, {}, []]", "[]", "[]", default_settings, 9},
      {"escapes decoded, in keys too",
       R"({"environments": [{"\u0069d": "e", "name": "\u00c7\u00e3o \ud83d\ude00", "url": "\/\"\\",)"
       R"( "notes": "\b\f\n\r\t\u0000\u001F", "createdAt": 1}]})",
       "[]",
       R"([{"id":"e","name":"Ção 😀","url":"/\"\\","favorite":false,)"
       R"("notes":"\b\f\n\r\t\u0000\u001f","createdAt":1}])",
       default_settings},
      {"any depth inside an unknown key",
       R"({"deep": )" + std::string(100000, '[') + std::string(100000, ']') + "}", "[]", "[]",
       default_settings},
      {"many keys in an unknown object", R"({"wide": {)" + many_keys(100) + "}}", "[]", "[]",
       default_settings},
      {"numbers too large for a double in unknown keys",
       R"({"huge": 1e400, "more": [-1e400, )" + std::string(400, '9') + "]}", "[]", "[]",
       default_settings},
  };
  for (const Accepted& c : cases) {
    auto config = parse_config(c.input);
    // This must stop the test on failure, because the lines below read the configuration, which
    // exists only on success.
    ASSERT_TRUE(config) << c.name << ": " << config.error();
    const ordered_json j = to_json(*config);
    EXPECT_EQ(config->schema, c.schema) << c.name;
    EXPECT_EQ(compact_text(j["settings"]), c.settings) << c.name;
    EXPECT_EQ(compact_text(j["versions"]), c.versions) << c.name;
    EXPECT_EQ(compact_text(j["environments"]), c.environments) << c.name;
  }
}

TEST(Reader, RefusesTheWholeDocumentOnAnyBrokenRule) {
  const std::string version_ok = R"({"id": "v", "label": "l", "executable": "/x"})";
  // The broken record comes second, after a good one, so each of these rows also shows that one
  // bad record refuses the whole document instead of being skipped.
  const auto with_version = [&](const std::string& fields) {
    return R"({"versions": [)" + version_ok +
           R"(, {"id": "w", "label": "l", "executable": "/y", )" + fields + "}]}";
  };
  struct Refused {
    std::string input;
    std::string message_part;  // a piece of the failure message, or empty
  };
  const Refused cases[] = {
      {"", ""},
      {"  \n\t ", ""},
      {"\xEF\xBB\xBF{}", "byte-order mark"},
      {"x{}", ""},
      {"{} x", ""},
      {std::string("{}\0", 3), "unexpected text after the document"},
      {"{}{}", ""},
      {"{} // note", ""},
      {"/* note */ {}", ""},
      {R"({"versions": [)" + version_ok + R"(, {"id": "w", "label": "l"}]})",
       "missing field `executable`"},
      {R"({"environments": [{"id": "e", "url": "http://h"}]})", "missing field `name`"},
      {with_version(R"("os": "Macos")"), "unknown variant `Macos`"},
      {with_version(R"("os": 1)"), "expected enum OsKind"},
      {with_version(R"("port": 65536)"), "invalid value: integer `65536`, expected u16"},
      {with_version(R"("port": -1)"), "invalid value: integer `-1`, expected u16"},
      {with_version(R"("port": 80.0)"), "invalid type: floating point"},
      {with_version(R"("port": 8e1)"), "invalid type: floating point"},
      {with_version(R"("createdAt": 18446744073709551616)"), "expected u64"},
      {with_version(R"("createdAt": -0)"), "expected u64"},
      {with_version(R"("managed": 1)"), "expected a boolean"},
      {with_version(R"("managed": null)"), "invalid type: null, expected a boolean"},
      {R"({"versions": [{"id": "w", "label": null, "executable": "/y"}]})",
       "invalid type: null, expected a string"},
      {R"({"versions": [{"id": "w", "label": "l", "executable": 5}]})", "expected a path string"},
      {R"({"schema": "1"})", R"(invalid type: string "1", expected u32)"},
      {R"({"schema": 1.5})", "floating point `1.5`"},
      {R"({"schema": 4294967296})", "expected u32"},
      {R"({"schema": null})", ""},
      {R"({"settings": null})", "expected struct Settings"},
      {R"({"settings": {"updates": "stable"}})", "expected struct UpdatePrefs"},
      {R"({"settings": {"agentProcessNames": {}}})", "expected a sequence"},
      {R"({"settings": {"agentProcessNames": ["ok", 1]}})", "expected a string"},
      {R"({"settings": {"killTimeoutMs": "8000"}})", "expected u64"},
      {R"({"settings": {"updates": {"autoCheck": true, "autoCheck": false}}})",
       "duplicate field `autoCheck`"},
      {R"({"schema": 1, "schema": 1})", "duplicate field `schema`"},
      {R"({"unknown": {"a": 1, "a": 2}})", "duplicate field `a`"},
      {R"({"versions": {}})", "expected a sequence"},
      {R"({"versions": null})", ""},
      {R"({"versions": [["v", "l"]]})", "invalid length 2"},
      {R"({"versions": [["v", "l", "/x", "macos", 1, 2, false, "1.0.0", null]]})",
       "invalid length 9, expected fewer elements in array"},
      {R"({"settings": [null, true, true, 1, 2, [], {}, true, true, true]})",
       "invalid length 10, expected fewer elements in array"},
      {R"({"environments": [["e", "N"]]})", "invalid length 2"},
      {R"({"environments": [{"id": "e", "name": "N", "url": "u", "favorite": "yes"}]})", ""},
      {R"([1, {}, [], [], 5])", "invalid length 5"},
      {"[1, {}, [], [], ]", ""},
      {R"({"notes": "raw)"
       "\n"
       R"(line"})",
       ""},
      {R"({"schema": NaN})", ""},
      {R"({"a": "\ud800"})", ""},
      {"5", "expected struct Config"},
      {R"({"a": 1, "\u0061": 2})", "duplicate field `a`"},
      {R"({"wide": {)" + many_keys(100) + R"(, "k57": 0}})", "duplicate field `k57`"},
      {R"({"deep": )" + std::string(100000, '[') + std::string(99999, ']') + "}", ""},
      {R"({"notes": "\x"})", ""},
      {R"({"notes": "\u12"})", ""},
      {R"({"notes": "\udc00"})", ""},
      {R"({"notes": "\ud800\u0041"})", ""},
      {"{\"notes\": \"\xC3\"}", ""},
      {"{\"notes\": \"\xED\xA0\x80\"}", ""},
      {R"({"notes": "open)", ""},
      {R"({"schema": 01})", ""},
      {R"({"schema": 1.})", ""},
      {R"({"schema": -})", ""},
      {R"({"schema": +1})", ""},
      {R"({"schema": .5})", ""},
      {R"({"schema": 1e})", ""},
      {R"({"schema": tru})", ""},
      {R"({"schema": truex})", ""},
      {R"({"schema" 1})", ""},
      {R"({"schema": 1,})", ""},
      {R"({schema: 1})", ""},
      {R"({"versions": [1,]})", ""},
  };
  for (const Refused& c : cases) {
    auto config = parse_config(c.input);
    ASSERT_FALSE(config) << c.input;
    // An empty piece is found at position 0 of any text, so rows without a message check just the
    // refusal and leave the wording open.
    EXPECT_NE(config.error().find(c.message_part), std::string::npos)
        << c.input << "\n  gave: " << config.error();
  }
}

TEST(Reader, AbsentFieldsRoundTripAsLeftOutOrNull) {
  const auto config = parse_config(R"({
    "versions": [{"id": "a", "label": "A", "executable": "/a", "port": 0},
                 {"id": "b", "label": "B", "executable": "/b"}],
    "environments": [{"id": "e", "name": "E", "url": "http://h", "versionId": null,
                      "lastUsedAt": null}],
    "settings": {"updates": {}}
  })");
  ASSERT_TRUE(config) << config.error();
  const std::string text = compact_text(to_json(*config));
  // Each search spans neighbouring keys to show what lies between them. For "/a" the port 0 is
  // written; for "/b" createdAt follows os directly, so the absent port left no key behind.
  EXPECT_NE(text.find(R"("executable":"/a","os":"macos","port":0,)"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("executable":"/b","os":"macos","createdAt":0)"), std::string::npos);
  // The url is followed at once by favorite and the notes by createdAt, which proves that
  // versionId and lastUsedAt, read as null, are left out when written.
  EXPECT_NE(text.find(R"("url":"http://h","favorite":false,"notes":"","createdAt":0})"),
            std::string::npos);
  // browserPath is the exception among the absent fields: it is written as null and not left out.
  EXPECT_NE(text.find(R"("browserPath":null)"), std::string::npos);
  EXPECT_NE(text.find(R"("updates":{"autoCheck":true,"channel":"stable"})"), std::string::npos);
}

// The parameter is the nlohmann type of the parsed value. Keys arrive sorted in one and in
// document order in the other, and neither the result nor the message may depend on that.
template <class J>
void check_settings_from_value() {
  struct Row {
    const char* value;
    std::string message;  // empty: accepted
  };
  // The message names the type found, its value where it is a scalar, and what was expected at
  // that place, so a wrong updates value speaks of UpdatePrefs and not of Settings. Settings has
  // nine fields and updates three, so arrays of ten and four values are too long. Both {} and []
  // are accepted, because each field has a default to fall back on.
  const Row rows[] = {
      {R"("x")", R"(invalid type: string "x", expected struct Settings)"},
      {"null", "invalid type: null, expected struct Settings"},
      {"5", "invalid type: integer `5`, expected struct Settings"},
      {"true", "invalid type: boolean `true`, expected struct Settings"},
      {"2.5", "invalid type: floating point `2.5`, expected struct Settings"},
      {R"({"updates": 1})", "invalid type: integer `1`, expected struct UpdatePrefs"},
      {R"({"updates": "beta"})", R"(invalid type: string "beta", expected struct UpdatePrefs)"},
      {R"({"updates": [true, "beta", null, 1]})",
       "invalid length 4, expected fewer elements in array"},
      {R"([null, true, true, 1, 2, [], {}, true, true, true])",
       "invalid length 10, expected fewer elements in array"},
      {R"({"killTimeoutMs": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"killTimeoutMs": 1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"openBrowser": "yes"})", R"(invalid type: string "yes", expected a boolean)"},
      {R"({"agentProcessNames": "web-agent"})",
       R"(invalid type: string "web-agent", expected a sequence)"},
      {R"({"updates": {"channel": null}})", "invalid type: null, expected a string"},
      {"{}", ""},
      {"[]", ""},
  };
  for (const Row& r : rows) {
    auto settings = settings_from_value(J::parse(r.value));
    if (r.message.empty()) {
      ASSERT_TRUE(settings) << r.value << ": " << settings.error();
      EXPECT_EQ(*settings, Settings{});
    } else {
      ASSERT_FALSE(settings) << r.value;
      // The whole message must match here, not just a piece of it as in the document reader's
      // tests.
      EXPECT_EQ(settings.error(), r.message) << r.value;
    }
  }

  // Three values fill the first three fields by position; the other six keep their defaults.
  auto three = settings_from_value(J::parse(R"(["/usr/bin/firefox", false, false])"));
  ASSERT_TRUE(three) << three.error();
  Settings expected;
  expected.browser_path = "/usr/bin/firefox";
  expected.open_browser = false;
  expected.kill_others = false;
  EXPECT_EQ(*three, expected);

  // A timeout of 0 is a given value and must not be replaced by the default, while the null path
  // stays unset and the unknown "theme" is ignored. The default channel is replaced without
  // disturbing autoCheck beside it.
  auto partial = settings_from_value(
      J::parse(R"({"browserPath": null, "updates": {"channel": "beta", "skipped": "1.0.0"},
                   "startTimeoutMs": 0, "theme": [1, 2]})"));
  ASSERT_TRUE(partial) << partial.error();
  // The expected record is started afresh, or the browser path and the two switches set for the
  // array case would still be in it.
  expected = Settings{};
  expected.updates.channel = "beta";
  expected.updates.skipped = "1.0.0";
  expected.start_timeout_ms = 0;
  EXPECT_EQ(*partial, expected);
}

TEST(SettingsFromValue, ReadsAWholeSettingsOrNamesWhatWasExpected) {
  check_settings_from_value<nlohmann::json>();
  check_settings_from_value<nlohmann::ordered_json>();
}

}  // namespace
}  // namespace corvale::model
