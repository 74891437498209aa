#include "main/records.hpp"

#include <gtest/gtest.h>

#include <string>

#include "app.hpp"
#include "app_printers.hpp"
#include "json_write.hpp"

namespace corvale::app {
namespace {

using nlohmann::json;

// Takes ordered_json, which keeps keys in insertion order. A plain nlohmann::json would sort them
// and hide a change of order from the text comparisons.
std::string compact(const nlohmann::ordered_json& value) {
  return json_write::compact_text(value);
}

// An absent code or suggestion drops its key altogether, unlike the warning of the state payload,
// which stays in the output as null.
TEST(ApiErrorJson, KeysComeOutSortedAndAbsentOnesAreLeftOut) {
  EXPECT_EQ(compact(to_json(ApiError{"estado interno travado", {}, {}})),
            R"({"message":"estado interno travado"})");
  // The initializer gives the message first, yet "code" leads the text: the keys follow the
  // alphabet, not the order of the fields.
  EXPECT_EQ(compact(to_json(ApiError{"escolha", "needs_version", "v1"})),
            R"({"code":"needs_version","message":"escolha","suggested":"v1"})");
  // A suggestion without a code shows that the two optional keys are dropped independently of one
  // another.
  EXPECT_EQ(compact(to_json(ApiError{"escolha", {}, "v1"})),
            R"({"message":"escolha","suggested":"v1"})");
}

TEST(ApiErrorConversions, CarryTheDisplayTextUnchangedAndNothingElse) {
  const ApiError service = ApiError::from(ServiceError{EnvironmentNotFound{}});
  EXPECT_EQ(service, (ApiError{"ambiente não encontrado", {}, {}}));

  // The expected text is taken from the error itself, so this holds the conversion to message()
  // without fixing the library's own wording.
  const auto library_error = library::LibraryError::not_found("/nada/aqui");
  EXPECT_EQ(ApiError::from(library_error), (ApiError{library_error.message(), {}, {}}));

  // The two parts are joined with nothing in between, so the prefix has to bring its own colon and
  // trailing space.
  EXPECT_EQ(ApiError::unexpected_failure("a troca falhou inesperadamente: ", "boom"),
            (ApiError{"a troca falhou inesperadamente: boom", {}, {}}));
}

// Leaves the configuration at its default, which the config comparison below relies on, and puts
// one process in the running list so that the array is not empty.
ViewState sample_view(std::optional<std::string> warning) {
  ViewState view;
  view.running = {procs::ProcInfo{42, "web-agent", std::filesystem::path("/a/web-agent")}};
  view.path = "/dados/config.json";
  view.warning = std::move(warning);
  return view;
}

TEST(StatePayloadJson, KeysInOrderWithNullWarningAndTheMacosPlatform) {
  const auto j = to_json(state_payload(sample_view(std::nullopt)));
  std::vector<std::string> keys;
  // Collecting the keys by iteration checks their order as well as their presence; looking them up
  // by name would check presence alone.
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys,
            (std::vector<std::string>{"config", "running", "dataPath", "warning", "platform"}));
  EXPECT_TRUE(j["warning"].is_null());
  EXPECT_EQ(j["platform"], "macos");
  EXPECT_EQ(j["dataPath"], "/dados/config.json");
  // The expected array is built with procs::to_json from the same sample process, so this checks
  // the nesting and leaves the format of a process to its own function. The {} argument is an
  // absent warning.
  EXPECT_EQ(compact(j["running"]),
            compact(nlohmann::ordered_json::array({procs::to_json(sample_view({}).running[0])})));
  EXPECT_EQ(compact(j["config"]), compact(model::to_json(model::Config{})));

  const auto warned = to_json(state_payload(sample_view("o arquivo foi copiado")));
  EXPECT_EQ(warned["warning"], "o arquivo foi copiado");
  EXPECT_EQ(warned["platform"], "macos");
}

TEST(StatePayloadJson, InvalidUtf8InThePathBecomesReplacementCharacters) {
  ViewState view;
  // The byte \xff cannot occur in valid UTF-8, so it stands for a file name that JSON cannot carry
  // as it is. It comes out as the three bytes EF BF BD, which encode U+FFFD, and the rest of the
  // path is untouched.
  view.path = "/dados/\xff/config.json";
  EXPECT_EQ(to_json(state_payload(view))["dataPath"], "/dados/\xEF\xBF\xBD/config.json");
}

TEST(ActivateOutJson, ElevenReportKeysAndAutoAssignedTwelfthOnlyWhenPresent) {
  // Two fields are set and the others keep their defaults, yet eleven keys are expected: a default
  // value does not remove its key.
  launcher::ActivationReport report;
  report.environment = "Produção";
  report.version = "1.0.24";
  const std::vector<std::string> report_keys{
      "environment",   "version",      "port",      "killed",   "alreadyRunning", "startedPid",
      "browserOpened", "browserRoute", "openedUrl", "warnings", "elapsedMs"};
  auto keys_of = [](const nlohmann::ordered_json& j) {
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    return keys;
  };

  const auto plain = to_json(ActivateOut{report, std::nullopt});
  EXPECT_EQ(keys_of(plain), report_keys);
  // Without an auto-assigned text the wrapper has to match the bare report byte for byte, so
  // values are compared here and not just keys.
  EXPECT_EQ(compact(plain), compact(launcher::to_json(report)));

  const auto chosen = to_json(ActivateOut{report, "1.0.24 escolhido automaticamente"});
  // The expected list is the report's own keys with one appended, so the extra key must come last
  // and leave the order of the others alone.
  auto with_auto = report_keys;
  with_auto.push_back("autoAssigned");
  EXPECT_EQ(keys_of(chosen), with_auto);
  EXPECT_EQ(chosen["autoAssigned"], "1.0.24 escolhido automaticamente");
}

TEST(ImportOutJson, NestsTheStateThenTheVersionThenReused) {
  model::Version version;
  version.id = "v1";
  version.label = "1.0.24";
  version.executable = "/lib/web-agent";
  // The payload nests the state as its own object rather than merging its keys, which is why the
  // platform is read through "state" below.
  const auto j = to_json(ImportOut{state_payload(sample_view({})), version, true});
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"state", "version", "reused"}));
  EXPECT_EQ(j["state"]["platform"], "macos");
  EXPECT_EQ(compact(j["version"]), compact(model::to_json(version)));
  EXPECT_EQ(j["reused"], true);
}

// A success carries "value" and a failure carries "error", after the "ok" flag. A null value still
// gets its key, and an error may be plain text or a whole object.
TEST(AnswerEnvelope, WrapsTheValueOrTheRejectionInItsOwnOrderWithInvalidUtf8Replaced) {
  struct Case {
    bool ok;
    nlohmann::ordered_json payload;
    std::string text;
  };
  nlohmann::ordered_json unsorted = nlohmann::ordered_json::object();
  // Inserted as b, then a, so the first row can tell kept insertion order from alphabetical order.
  unsorted["b"] = 1;
  unsorted["a"] = "x";
  // The last row is an ordinary literal because a raw string would keep \xEF\xBF\xBD as visible
  // characters instead of bytes. It also shows that a valid ç next to the stray byte survives.
  const Case cases[] = {
      {true, unsorted, R"({"ok":true,"value":{"b":1,"a":"x"}})"},
      {true, nullptr, R"({"ok":true,"value":null})"},
      {false, "Command x not found", R"({"ok":false,"error":"Command x not found"})"},
      {false, to_json(ApiError{"m", "needs_version", "v1"}),
       R"({"ok":false,"error":{"code":"needs_version","message":"m","suggested":"v1"}})"},
      {true, "/dados/\xff/ç", "{\"ok\":true,\"value\":\"/dados/\xEF\xBF\xBD/ç\"}"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(desktop::envelope_text(c.ok, c.payload), c.text);
  }
}

// ---- readers ----------------------------------------------------------------------------------

struct ReaderFailure {
  const char* name;
  // Must be well-formed JSON: json::parse throws on a syntax error before the reader is reached.
  const char* input;
  // Compared in full, so a change of wording, backticks or quotes in a reader fails the row.
  const char* message;
};

void PrintTo(const ReaderFailure& c, std::ostream* os) {
  *os << c.name << ": " << c.input;
}

// Adds nothing to the base. A separate class per reader lets the same row type drive a different
// test body and its own list of rows.
class VersionPayloadFailure : public ::testing::TestWithParam<ReaderFailure> {};

TEST_P(VersionPayloadFailure, FailsWithTheReadersMessage) {
  const auto read = read_version_payload(json::parse(GetParam().input));
  // Stops the test when the input was accepted, so that error() below is asked for only when there
  // is an error.
  ASSERT_FALSE(read) << GetParam().input;
  EXPECT_EQ(read.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, VersionPayloadFailure,
    ::testing::Values(
        ReaderFailure{"LabelMissing", R"({"executable":"/x"})", "missing field `label`"},
        ReaderFailure{"Empty", R"({})", "missing field `label`"},
        ReaderFailure{"ExecutableMissing", R"({"label":"1.0"})", "missing field `executable`"},
        ReaderFailure{"NullLabel", R"({"label":null,"executable":"/x"})",
                      "invalid type: null, expected a string"},
        ReaderFailure{"NumericExecutable", R"({"label":"1","executable":5})",
                      "invalid type: integer `5`, expected a string"},
        ReaderFailure{"PortAbove65535", R"({"label":"1","executable":"/x","port":70000})",
                      "invalid value: integer `70000`, expected u16"},
        ReaderFailure{"Port65536", R"({"label":"1","executable":"/x","port":65536})",
                      "invalid value: integer `65536`, expected u16"},
        ReaderFailure{"NegativePort", R"({"label":"1","executable":"/x","port":-1})",
                      "invalid value: integer `-1`, expected u16"},
        ReaderFailure{"FractionalPort", R"({"label":"1","executable":"/x","port":21021.5})",
                      "invalid type: floating point `21021.5`, expected u16"},
        ReaderFailure{"PortAsText", R"({"label":"1","executable":"/x","port":"21021"})",
                      "invalid type: string \"21021\", expected u16"},
        ReaderFailure{"NumericId", R"({"id":7,"label":"1","executable":"/x"})",
                      "invalid type: integer `7`, expected a string"},
        // Keys are examined in sorted order: "executable" fails before "label" is looked at.
        ReaderFailure{"KeysInSortedOrder", R"({"label":1,"executable":2})",
                      "invalid type: integer `2`, expected a string"},
        ReaderFailure{"EmptyArray", R"([])",
                      "invalid length 1, expected struct VersionPayload with 4 elements"},
        ReaderFailure{"ArrayOfOne", R"([null])",
                      "invalid length 1, expected struct VersionPayload with 4 elements"},
        ReaderFailure{"ArrayOfTwo", R"([null,"1"])",
                      "invalid length 2, expected struct VersionPayload with 4 elements"},
        ReaderFailure{"ArrayOfFive", R"([null,"1","/x",1,2])",
                      "invalid length 5, expected fewer elements in array"},
        ReaderFailure{"BooleanPortInArray", R"([null,"1","/x",true])",
                      "invalid type: boolean `true`, expected u16"},
        ReaderFailure{"String", R"("payload")",
                      "invalid type: string \"payload\", expected struct VersionPayload"},
        ReaderFailure{"Null", R"(null)", "invalid type: null, expected struct VersionPayload"}),
    testing::CaseName());

// Covers the edges that must pass: an unknown key is ignored, a null port or id equals an absent
// one, empty strings are kept as values, and ports 0 and 65535 are both in range. In an array the
// port may simply be left off.
TEST(VersionPayloadReader, ReadsObjectsAndArrays) {
  struct Case {
    const char* input;
    VersionPayload expected;
  } cases[] = {
      {R"({"label":"1.0.24","executable":"/x","port":null,"extra":1})",
       {std::nullopt, "1.0.24", "/x", std::nullopt}},
      {R"({"id":"","label":"","executable":"","port":0})", {"", "", "", 0}},
      {R"({"id":null,"label":"a","executable":"/x","port":65535})",
       {std::nullopt, "a", "/x", 65535}},
      {R"([null,"a","/x"])", {std::nullopt, "a", "/x", std::nullopt}},
      {R"(["v","a","/x",21022])", {"v", "a", "/x", 21022}},
  };
  for (const auto& c : cases) {
    const auto read = read_version_payload(json::parse(c.input));
    // Ends the whole test at the first refused row and prints the reader's message with the input,
    // so rows after it are not checked in that run.
    ASSERT_TRUE(read) << c.input << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.input;
  }
}

class ImportPayloadFailure : public ::testing::TestWithParam<ReaderFailure> {};

TEST_P(ImportPayloadFailure, FailsWithTheReadersMessage) {
  const auto read = read_import_payload(json::parse(GetParam().input));
  ASSERT_FALSE(read) << GetParam().input;
  EXPECT_EQ(read.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, ImportPayloadFailure,
    ::testing::Values(
        ReaderFailure{"PathMissing", R"({"label":"x"})", "missing field `path`"},
        ReaderFailure{"NullPath", R"({"path":null})", "invalid type: null, expected a string"},
        ReaderFailure{"BooleanLabel", R"({"path":"/x","label":false})",
                      "invalid type: boolean `false`, expected a string"},
        ReaderFailure{"PortWithExponent", R"({"path":"/x","port":1e3})",
                      "invalid type: floating point `1000.0`, expected u16"},
        ReaderFailure{"EmptyArray", R"([])",
                      "invalid length 0, expected struct ImportPayload with 3 elements"},
        ReaderFailure{"ArrayOfFour", R"(["/x",null,null,null])",
                      "invalid length 4, expected fewer elements in array"},
        ReaderFailure{"Number", R"(12)",
                      "invalid type: integer `12`, expected struct ImportPayload"}),
    testing::CaseName());

// Label and port may be left off the end of an array. To give a port without a label, null holds
// the label's place, and port 0 counts as given rather than absent.
TEST(ImportPayloadReader, ReadsObjectsAndShortArrays) {
  struct Case {
    const char* input;
    ImportPayload expected;
  } cases[] = {
      {R"({"path":"/x"})", {"/x", std::nullopt, std::nullopt}},
      {R"({"path":"/x","label":"L","port":21030})", {"/x", "L", 21030}},
      {R"(["/x"])", {"/x", std::nullopt, std::nullopt}},
      {R"(["/x","L"])", {"/x", "L", std::nullopt}},
      {R"(["/x",null,0])", {"/x", std::nullopt, 0}},
  };
  for (const auto& c : cases) {
    const auto read = read_import_payload(json::parse(c.input));
    ASSERT_TRUE(read) << c.input << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.input;
  }
}

class EnvironmentPayloadFailure : public ::testing::TestWithParam<ReaderFailure> {};

TEST_P(EnvironmentPayloadFailure, FailsWithTheReadersMessage) {
  const auto read = read_environment_payload(json::parse(GetParam().input));
  ASSERT_FALSE(read) << GetParam().input;
  EXPECT_EQ(read.error(), GetParam().message);
}

INSTANTIATE_TEST_SUITE_P(
    Rules, EnvironmentPayloadFailure,
    ::testing::Values(
        ReaderFailure{"NullFavorite", R"({"name":"A","url":"http://a","favorite":null})",
                      "invalid type: null, expected a boolean"},
        ReaderFailure{"NullNotes", R"({"name":"A","url":"http://a","notes":null})",
                      "invalid type: null, expected a string"},
        ReaderFailure{"NameMissing", R"({"url":"http://a"})", "missing field `name`"},
        ReaderFailure{"Empty", R"({})", "missing field `name`"},
        ReaderFailure{"UrlMissing", R"({"name":"A"})", "missing field `url`"},
        ReaderFailure{"NumericVersionId", R"({"name":"A","url":"http://a","versionId":3})",
                      "invalid type: integer `3`, expected a string"},
        ReaderFailure{"ArrayOfThree", R"(["","A","http://a"])",
                      "invalid length 3, expected struct EnvironmentPayload with 6 elements"},
        ReaderFailure{"EmptyArray", R"([])",
                      "invalid length 1, expected struct EnvironmentPayload with 6 elements"},
        ReaderFailure{"ArrayOfSeven", R"([null,"A","http://a",null,false,"",1])",
                      "invalid length 7, expected fewer elements in array"},
        ReaderFailure{"NullFavoriteInArray", R"([null,"A","http://a",null,null])",
                      "invalid type: null, expected a boolean"},
        ReaderFailure{"Boolean", R"(true)",
                      "invalid type: boolean `true`, expected struct EnvironmentPayload"}),
    testing::CaseName());

// Fields left out take their defaults: no id, no versionId, favorite false and empty notes. The
// array rows stop after four, five and six elements to show those defaults ending one at a time.
TEST(EnvironmentPayloadReader, ReadsObjectsAndArrays) {
  struct Case {
    const char* input;
    EnvironmentPayload expected;
  } cases[] = {
      {R"({"name":"A","url":"http://a"})",
       {std::nullopt, "A", "http://a", std::nullopt, false, ""}},
      {R"({"id":"e","name":"A","url":"http://a","versionId":"v","favorite":true,"notes":"n"})",
       {"e", "A", "http://a", "v", true, "n"}},
      // An empty id is an id, not an absent one.
      {R"(["","A","http://a",null])", {"", "A", "http://a", std::nullopt, false, ""}},
      {R"([null,"A","http://a","v",true])", {std::nullopt, "A", "http://a", "v", true, ""}},
      {R"([null,"A","http://a","v",false,"n"])", {std::nullopt, "A", "http://a", "v", false, "n"}},
  };
  for (const auto& c : cases) {
    const auto read = read_environment_payload(json::parse(c.input));
    ASSERT_TRUE(read) << c.input << ": " << read.error();
    EXPECT_EQ(*read, c.expected) << c.input;
  }
}

TEST(ArgumentReading, WrapsMissingKeysAndReaderMessagesInTheBridgeText) {
  desktop::Call call;
  call.command = "save_version";
  // With an empty object the key itself is missing, so the message tells of the required key and
  // not of a field inside the payload.
  call.args = json::object();
  auto missing = read_arg(call, "payload", read_version_payload);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "invalid args `payload` for command `save_version`: command save_version missing "
            "required key payload");

  // The nested braces build {"payload":{"executable":"/x"}}: nlohmann::json turns a list of pairs
  // that start with a string into an object. The key is now found, so the refusal comes from the
  // reader.
  call.args = {{"payload", {{"executable", "/x"}}}};
  auto refused = read_arg(call, "payload", read_version_payload);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "invalid args `payload` for command `save_version`: missing field `label`");

  // Changing the command and the argument name shows that the prefix is made from the call and not
  // fixed per reader. Here read_text refuses a bare number.
  call.command = "delete_version";
  call.args = {{"id", 5}};
  auto id = read_arg(call, "id", read_text);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error(),
            "invalid args `id` for command `delete_version`: invalid type: integer `5`, expected "
            "a string");
}

}  // namespace
}  // namespace corvale::app
