/*
 * Runs the state commands directly on an application state with hand-made calls, so no window or
 * bridge is needed. A test seeds a BackendFixture with a configuration, runs a command and
 * compares the reply with what the fixture has stored or with the configuration held behind the
 * service lock. Refusals have two shapes: plain text when the arguments cannot be decoded, and an
 * object with a message when the service or its lock refuses. The commands share the service
 * mutex, so a test that holds it or marks it broken changes what later calls on the same fixture
 * answer.
 */
#include "main/data_commands.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>

#include "backend_fixture.hpp"
#include "json_write.hpp"
#include "library.hpp"
#include "service.hpp"

namespace corvale::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::BackendFixture;
using testing::make_call;

// Takes the value or the error, whichever the reply holds, so it can be streamed into an assertion
// before the outcome is known. The compact form has no added whitespace, which lets tests compare
// whole answers byte for byte.
std::string text_of(const Reply& reply) {
  return json_write::compact_text(reply ? *reply : reply.error());
}

// The creation time is fixed at 1000, so a test can tell a kept time from one taken during the
// call. The optional version and last use stay unset unless a test fills them in.
model::Environment environment(std::string id, std::string name) {
  model::Environment e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.url = "https://erp.example/webapp";
  e.created_at = 1000;
  return e;
}

// The creation time of 500 differs from the 1000 used for environments, so a mix-up of the two
// shows in an expected value.
model::Version version(std::string id, std::string label, fs::path executable) {
  model::Version v;
  v.id = std::move(id);
  v.label = std::move(label);
  v.executable = std::move(executable);
  v.created_at = 500;
  return v;
}

TEST(GetState, AnswersTheWholeStateFromAFreshSnapshot) {
  BackendFixture fixture;
  // One process carries an agent name and the other does not. The count of 1 below therefore
  // proves that the running list is filtered by name and is not the whole table.
  fixture.system().add_process({1, "web-agent", fs::path("/a/web-agent")});
  fixture.system().add_process({2, "bash", fs::path("/bin/bash")});
  const Reply reply = get_state(fixture.state(), make_call("get_state"));
  ASSERT_TRUE(reply) << text_of(reply);
  EXPECT_EQ((*reply)["running"].size(), 1u);
  EXPECT_EQ((*reply)["running"][0]["pid"], 1);
  EXPECT_EQ((*reply)["dataPath"], fixture.config_path().string());
  EXPECT_TRUE((*reply)["warning"].is_null());
  EXPECT_EQ((*reply)["platform"], "macos");

  // The next answer takes the table again.
  fixture.system().add_process({3, "webagent", fs::path("/b/webagent")});
  // The added name is spelt without a hyphen and still counts, because the default settings list
  // that spelling among the agent process names. The result goes from 1 to 2 while the shell stays
  // out.
  EXPECT_EQ((*get_state(fixture.state(), make_call("get_state")))["running"].size(), 2u);
}

TEST(GetState, AnswersTheBytesOfTheViewStatesRecord) {
  model::Config initial;
  // The first environment has neither a version nor a last use and the second has both, so one
  // answer shows an optional field left out and written. The accented names must come back as raw
  // UTF-8, not as escapes.
  initial.versions = {version("v1", "1.0.24", "/a/web-agent"), version("v2", "1.0.25", "/b/x")};
  initial.environments = {environment("e1", "Produção"), environment("e2", "Homologação")};
  initial.environments[1].version_id = "v1";
  initial.environments[1].last_used_at = 2000;
  BackendFixture fixture(initial);
  fixture.system().add_process({7, "web-agent", fs::path("/a/web-agent")});
  fixture.system().add_process({8, "bash", fs::path("/bin/bash")});
  const Reply reply = get_state(fixture.state(), make_call("get_state"));
  ASSERT_TRUE(reply) << text_of(reply);
  // Written out by hand: only the agent runs, and absent optional fields are left out.
  EXPECT_EQ(text_of(reply),
            R"({"config":{"schema":1,"settings":{"browserPath":null,"openBrowser":true,)"
            R"("killOthers":true,"killTimeoutMs":8000,"startTimeoutMs":15000,)"
            R"("agentProcessNames":["web-agent","web_agent","webagent"],)"
            R"("updates":{"autoCheck":true,"channel":"stable"},"keepLibrary":true,)"
            R"("downloadMissing":true},)"
            R"("versions":[{"id":"v1","label":"1.0.24","executable":"/a/web-agent","os":"macos",)"
            R"("createdAt":500,"managed":false},)"
            R"({"id":"v2","label":"1.0.25","executable":"/b/x","os":"macos","createdAt":500,)"
            R"("managed":false}],)"
            R"("environments":[{"id":"e1","name":"Produção","url":"https://erp.example/webapp",)"
            R"("favorite":false,"notes":"","createdAt":1000},)"
            R"({"id":"e2","name":"Homologação","url":"https://erp.example/webapp",)"
            R"("versionId":"v1","favorite":false,"lastUsedAt":2000,"notes":"","createdAt":1000}]},)"
            R"("running":[{"pid":7,"name":"web-agent","exe":"/a/web-agent"}],)"
            R"("dataPath":")" +
                fixture.config_path().string() + R"(","warning":null,"platform":"macos"})");
}

TEST(SaveEnvironment, NewOneGetsAnIdOverTheNameAsSentAndTheCallsTime) {
  BackendFixture fixture;
  // The command reads the clock itself, so the test cannot know the exact creation time. Readings
  // on either side give the range in which it must fall.
  const std::uint64_t before = now_ms();
  const Reply reply = save_environment(
      fixture.state(),
      make_call("save_environment",
                {{"payload", {{"name", " Produção "}, {"url", "https://erp.example/webapp"}}}}));
  const std::uint64_t after = now_ms();
  ASSERT_TRUE(reply) << text_of(reply);
  const auto& stored = fixture.stored().environments;
  ASSERT_EQ(stored.size(), 1u);
  const model::Environment& e = stored[0];
  EXPECT_EQ(e.name, "Produção");  // the service trims what it stores
  EXPECT_GE(e.created_at, before);
  EXPECT_LE(e.created_at, after);
  // The id is derived from the name with its outer spaces, although the stored name has lost them.
  // Hashing the trimmed name would give a different input, so the order of deriving and trimming
  // matters. The time used is the stored one, which makes the id reproducible here.
  EXPECT_EQ(e.id, model::new_id(" Produção ", e.created_at));
  EXPECT_FALSE(e.last_used_at);
  EXPECT_EQ((*reply)["config"]["environments"][0]["id"], e.id);
}

// The payload carries no times, so both must come from the stored record found by id. The other
// fields come from the payload, even where that means going back to a default.
TEST(SaveEnvironment, AnEditKeepsBothTimesAndTakesEverythingElse) {
  model::Config initial;
  auto stored = environment("e1", "Homologação");
  stored.favorite = true;
  stored.notes = "antes";
  stored.last_used_at = 4242;
  initial.environments.push_back(stored);
  BackendFixture fixture(initial);

  // The favourite mark is left out on purpose: the stored record has it set, so a merge with the
  // old record would leave it true and fail the check below.
  const Reply reply = save_environment(fixture.state(),
                                       make_call("save_environment", {{"payload",
                                                                       {{"id", "e1"},
                                                                        {"name", "Homologação 2"},
                                                                        {"url", "http://h.example"},
                                                                        {"notes", "depois"}}}}));
  ASSERT_TRUE(reply) << text_of(reply);
  const model::Config saved = fixture.stored();
  const auto& e = saved.environments.at(0);
  EXPECT_EQ(e.created_at, 1000u);
  EXPECT_EQ(e.last_used_at, 4242u);
  EXPECT_FALSE(e.favorite);  // absent in the payload means not favourite
  EXPECT_EQ(e.notes, "depois");
  EXPECT_EQ(e.name, "Homologação 2");
}

// An id that matches no record is not an error and is not replaced by a generated one. The
// caller's id becomes the key of the new record.
TEST(SaveEnvironment, AnUnknownIdCreatesOneUnderExactlyThatId) {
  BackendFixture fixture;
  for (const char* id : {"", "meu-id"}) {
    // Both rounds use one fixture, so the id is also put into the name. Without that the second
    // save would meet the rule against two environments with the same name.
    const Reply reply = save_environment(
        fixture.state(),
        make_call(
            "save_environment",
            {{"payload", {{"id", id}, {"name", std::string("Amb ") + id}, {"url", "http://a"}}}}));
    ASSERT_TRUE(reply) << text_of(reply);
    // The guard is a temporary that lives until the end of this statement. It has to be gone
    // before the next round, whose save takes the same lock.
    EXPECT_NE(fixture.state().service.lock()->config().environment(id), nullptr) << id;
  }
}

TEST(SaveEnvironment, ValidationTextsBecomeApiErrors) {
  model::Config initial;
  initial.environments.push_back(environment("e1", "Produção"));
  BackendFixture fixture(initial);
  // Each payload breaks one rule and satisfies the others, so the message shows which check
  // refused it. The last name collides only once trimmed: " Produção " becomes the stored
  // "Produção", and the message quotes the trimmed form.
  struct Case {
    json payload;
    const char* message;
  } cases[] = {
      {{{"name", "  "}, {"url", "http://a"}}, "informe o nome do ambiente"},
      {{{"name", "B"}, {"url", "ftp://a"}}, "a URL precisa começar com http:// ou https://"},
      {{{"name", "B"}, {"url", "http://a"}, {"versionId", "nenhuma"}},
       "versão de WebAgent não encontrada: nenhuma"},
      {{{"name", " Produção "}, {"url", "http://a"}}, "já existe um ambiente chamado \"Produção\""},
  };
  for (const auto& c : cases) {
    const Reply reply =
        save_environment(fixture.state(), make_call("save_environment", {{"payload", c.payload}}));
    ASSERT_FALSE(reply) << c.payload;
    // The whole error object is compared, so this also proves that a validation error carries no
    // key besides the message.
    EXPECT_EQ(text_of(reply), json({{"message", c.message}}).dump()) << c.payload;
  }
  // The count is still the one seeded environment, so none of the four refusals left a record
  // behind.
  EXPECT_EQ(fixture.stored().environments.size(), 1u);
}

TEST(StateCommands, BridgeRejectionsAreTextsAndTakeNoLock) {
  BackendFixture fixture;
  // The function pointer lets one loop drive different commands. The name travels beside it
  // because the rejection text quotes the name given in the call.
  struct Case {
    Reply (*command)(AppState&, const desktop::Call&);
    const char* name;
    json args;
    const char* text;
  } cases[] = {
      {save_environment, "save_environment", json::object(),
       "invalid args `payload` for command `save_environment`: command save_environment missing "
       "required key payload"},
      {save_environment,
       "save_environment",
       {{"payload", {{"name", "A"}, {"url", "http://a"}, {"favorite", nullptr}}}},
       "invalid args `payload` for command `save_environment`: invalid type: null, expected a "
       "boolean"},
      {save_version,
       "save_version",
       {{"payload", {{"executable", "/x"}}}},
       "invalid args `payload` for command `save_version`: missing field `label`"},
      {delete_environment,
       "delete_environment",
       {{"id", nullptr}},
       "invalid args `id` for command `delete_environment`: invalid type: null, expected a "
       "string"},
      {delete_version, "delete_version", json::object(),
       "invalid args `id` for command `delete_version`: command delete_version missing required "
       "key id"},
      {toggle_favorite,
       "toggle_favorite",
       {{"id", 1}},
       "invalid args `id` for command `toggle_favorite`: invalid type: integer `1`, expected a "
       "string"},
      {save_settings,
       "save_settings",
       {{"settings", {{"killOthers", "sim"}}}},
       "invalid args `settings` for command `save_settings`: invalid type: string \"sim\", "
       "expected a boolean"},
  };
  // Held here: a command that took the lock would wait forever.
  auto held = fixture.state().service.lock();
  // Decoding has to finish before a command asks for the service lock. If that order were
  // reversed, this loop would hang on the guard held by this very thread instead of failing an
  // assertion.
  for (const auto& c : cases) {
    const Reply reply = c.command(fixture.state(), make_call(c.name, c.args));
    ASSERT_FALSE(reply) << c.name;
    // The error is a bare JSON string here, not an object with a message key, so a caller must
    // handle both shapes.
    EXPECT_EQ(reply.error(), c.text);
  }
}

// An unknown id counts as already deleted: the command succeeds and answers the state. Toggling a
// favourite differs, as it refuses an id it does not know.
TEST(DeleteCommands, AnUnknownIdAnswersTheStateWithoutRewritingTheFile) {
  model::Config initial;
  initial.versions.push_back(version("v1", "1.0", "/a/web-agent"));
  auto e = environment("e1", "A");
  e.version_id = "v1";
  initial.environments.push_back(e);
  BackendFixture fixture(initial);
  // The file's time is moved back an hour, so a rewrite would show even on a file system with
  // coarse time stamps. It is then read again, because the file system may round the value it was
  // given.
  const auto written = fs::last_write_time(fixture.config_path());
  fs::last_write_time(fixture.config_path(), written - std::chrono::hours(1));
  const auto marked = fs::last_write_time(fixture.config_path());

  ASSERT_TRUE(delete_environment(fixture.state(), make_call("delete_environment", {{"id", "x"}})));
  ASSERT_TRUE(delete_version(fixture.state(), make_call("delete_version", {{"id", "x"}})));
  EXPECT_EQ(fs::last_write_time(fixture.config_path()), marked);

  // A removed version leaves the environments that used it without one.
  const Reply reply = delete_version(fixture.state(), make_call("delete_version", {{"id", "v1"}}));
  ASSERT_TRUE(reply) << text_of(reply);
  EXPECT_TRUE((*reply)["config"]["versions"].empty());
  // The reference is cleared together with the version, and an unset reference leaves the key out
  // instead of writing null. No environment is left pointing at a version that is gone.
  EXPECT_FALSE((*reply)["config"]["environments"][0].contains("versionId"));
  ASSERT_TRUE(delete_environment(fixture.state(), make_call("delete_environment", {{"id", "e1"}})));
  EXPECT_TRUE(fixture.stored().environments.empty());
}

TEST(ToggleFavorite, FlipsTheMarkAndRejectsAnUnknownId) {
  model::Config initial;
  initial.environments.push_back(environment("e1", "A"));
  BackendFixture fixture(initial);
  const Reply on = toggle_favorite(fixture.state(), make_call("toggle_favorite", {{"id", "e1"}}));
  ASSERT_TRUE(on) << text_of(on);
  EXPECT_EQ((*on)["config"]["environments"][0]["favorite"], true);
  EXPECT_TRUE(fixture.stored().environments[0].favorite);

  // The id differs from the stored one in case alone, so this also shows that ids are matched
  // exactly.
  const Reply unknown =
      toggle_favorite(fixture.state(), make_call("toggle_favorite", {{"id", "E1"}}));
  EXPECT_EQ(text_of(unknown), R"({"message":"ambiente não encontrado"})");
}

TEST(SaveSettings, ReplacesTheWholeSettingsWithDefaultsForMissingKeys) {
  // Each value set here differs from its default, so a setting that survived the save would show
  // up in the comparison with fresh settings.
  model::Config initial;
  initial.settings.kill_others = false;
  initial.settings.updates.auto_check = false;
  initial.settings.updates.skipped = "2.0.0";
  initial.settings.keep_library = false;
  BackendFixture fixture(initial);
  const Reply reply = save_settings(
      fixture.state(), make_call("save_settings", {{"settings", {{"openBrowser", false}}}}));
  ASSERT_TRUE(reply) << text_of(reply);
  // The expected value is built from defaults plus the one key that was sent. A caller that wants
  // to keep the other settings must therefore send them all, including the nested update settings.
  model::Settings expected;
  expected.open_browser = false;
  EXPECT_EQ(fixture.stored().settings, expected);
  EXPECT_EQ((*reply)["config"]["settings"]["updates"]["autoCheck"], true);
}

TEST(StateCommands, AFailedSaveIsTheStorageTextAndTheChangeShowsNextTime) {
  BackendFixture fixture;
  // A folder standing where the temporary file should be written makes opening it fail with the
  // system's "Is a directory". The failure thus comes at the write step, after the change was made
  // in memory.
  fs::create_directories(fixture.data_dir() / "config.json.tmp");
  const Reply reply = save_environment(
      fixture.state(),
      make_call("save_environment", {{"payload", {{"name", "A"}, {"url", "http://a"}}}}));
  ASSERT_FALSE(reply);
  EXPECT_EQ(
      text_of(reply),
      json({{"message", "falha de I/O em " + (fixture.data_dir() / "config.json.tmp").string() +
                            ": Is a directory"}})
          .dump());
  // The change is not rolled back when the save fails: the state already lists the new
  // environment. A caller must not take a storage error to mean that nothing changed in memory.
  EXPECT_EQ((*get_state(fixture.state(), make_call("get_state")))["config"]["environments"].size(),
            1u);
}

// ---- save_version -------------------------------------------------------------------------

class SaveVersion : public ::testing::Test {
 protected:
  // Wraps the payload in the argument object the command expects, so the tests below spell out
  // just the record's fields.
  Reply save(json payload) {
    return save_version(fixture.state(), make_call("save_version", {{"payload", payload}}));
  }
  // Looks the version up in memory under the lock and returns a copy, as the pointer is of no use
  // once the guard is released. A missing id records a failure and yields an empty version, which
  // lets the test continue without following a null pointer.
  model::Version stored(const std::string& id) {
    auto held = fixture.state().service.lock();
    const model::Version* v = held->config().version(id);
    EXPECT_NE(v, nullptr) << id;
    return v ? *v : model::Version{};
  }
  // The test framework builds a new fixture object for each test, so configuration and folders are
  // not carried from one test to the next.
  BackendFixture fixture;
};

TEST_F(SaveVersion, NewVersionIsProbedTrimmedAndIdentifiedByTheLabelAsSent) {
  const fs::path program =
      testing::install_standin(fixture.home() / "agents", "web-agent", "1.0.24");
  const std::uint64_t before = now_ms();
  // Label and path are both padded, the path with a space in front and a tab behind. The path must
  // be trimmed before it is used, or no program would be found to probe.
  const Reply reply = save({{"label", "  1.1.1 "}, {"executable", " " + program.string() + "\t"}});
  ASSERT_TRUE(reply) << text_of(reply);
  const auto& j = (*reply)["config"]["versions"];
  ASSERT_EQ(j.size(), 1u);
  const model::Version v = stored(j[0]["id"].get<std::string>());
  // As with environments, the id is taken over the label before trimming, so it is not the id of
  // the stored label "1.1.1".
  EXPECT_EQ(v.id, model::new_id("  1.1.1 ", v.created_at));
  EXPECT_GE(v.created_at, before);
  EXPECT_EQ(v.label, "1.1.1");
  EXPECT_EQ(v.executable, program);
  // The label says 1.1.1 and the program reports 1.0.24. Different values prove that the detected
  // version comes from the program and not from the label.
  EXPECT_EQ(v.detected, "1.0.24");
  EXPECT_EQ(v.os, model::OsKind::Macos);
  EXPECT_FALSE(v.managed);
  EXPECT_FALSE(v.port);
}

TEST_F(SaveVersion, TheSameProgramKeepsWhatWasLearntWithoutAProbe) {
  // The program answers a different version now: a probe would be seen.
  const fs::path program =
      testing::install_standin(fixture.home() / "agents", "web-agent", "9.9.9");
  // The seeded values disagree with what a probe would find: the program answers 9.9.9 and the
  // system is not the platform reported elsewhere. Keeping them is visible proof that nothing was
  // learnt anew.
  model::Version v = version("v1", "velho", program);
  v.detected = "1.0.0";
  v.os = model::OsKind::Windows;
  ASSERT_TRUE(fixture.state().service.lock()->upsert_version(v));

  // Four spellings of one path: plain, with a trailing slash, padded with spaces, and with a "."
  // component in the middle. They must all count as the same program, so the comparison cannot be
  // on the raw text.
  for (const std::string& written :
       {program.string(), program.string() + "/", "  " + program.string() + " ",
        (program.parent_path() / "." / program.filename()).string()}) {
    const Reply reply =
        save({{"id", "v1"}, {"label", "novo"}, {"executable", written}, {"port", 0}});
    ASSERT_TRUE(reply) << text_of(reply);
    const model::Version after = stored("v1");
    EXPECT_EQ(after.detected, "1.0.0") << written;
    EXPECT_EQ(after.os, model::OsKind::Windows);
    EXPECT_EQ(after.created_at, 500u);
    EXPECT_EQ(after.label, "novo");
    // Comparing an empty optional with 0 is false, so this also proves that port 0 is stored as a
    // given value and not treated as absent.
    EXPECT_EQ(after.port, 0);
  }
}

TEST_F(SaveVersion, ANewProgramIsProbedAndManagedIsRecomputed) {
  const fs::path old_program =
      testing::install_standin(fixture.home() / "old", "web-agent", "1.0.0");
  model::Version v = version("v1", "x", old_program);
  v.detected = "1.0.0";
  v.os = model::OsKind::Linux;
  ASSERT_TRUE(fixture.state().service.lock()->upsert_version(v));

  // The new program lies inside the library folder, which is what turns the managed mark on. It
  // answers 2.0.1, unlike the old one, so the probe's result can be told apart.
  const fs::path in_library =
      testing::install_standin(library::library_dir() / "2.0.1", "web-agent", "2.0.1");
  ASSERT_TRUE(save({{"id", "v1"}, {"label", "x"}, {"executable", in_library.string()}}));
  model::Version after = stored("v1");
  EXPECT_EQ(after.detected, "2.0.1");
  EXPECT_TRUE(after.managed);
  // The operating system and the creation time belong to the record and survive a change of
  // program. The detected version and the managed mark are worked out again.
  EXPECT_EQ(after.os, model::OsKind::Linux);
  EXPECT_EQ(after.created_at, 500u);

  // A program whose version cannot be learnt drops the earlier one.
  const fs::path silent = testing::write_script(fixture.home() / "mudo" / "web-agent", "exit 1\n");
  ASSERT_TRUE(save({{"id", "v1"}, {"label", "x"}, {"executable", silent.string()}}));
  after = stored("v1");
  // The earlier 2.0.1 must go, because it described another program. The managed mark falls with
  // it, since the script lies outside the library.
  EXPECT_FALSE(after.detected);
  EXPECT_FALSE(after.managed);
}

TEST_F(SaveVersion, ABundleIsStoredAsTheProgramInsideIt) {
  const fs::path bundle = testing::install_standin_bundle(fixture.home() / "Apps", "web-agent.app",
                                                          "web-agent", "1.0.30");
  // The id is unknown, so this creates a record under "b", and the given path is the bundle folder
  // itself. The program inside has to be found before storing, as the folder cannot be run.
  const Reply reply = save({{"id", "b"}, {"label", "b"}, {"executable", bundle.string()}});
  ASSERT_TRUE(reply) << text_of(reply);
  EXPECT_EQ(stored("b").executable, bundle / "Contents" / "MacOS" / "web-agent");
  EXPECT_EQ(stored("b").detected, "1.0.30");
}

TEST_F(SaveVersion, AnEmptyProgramFailsWithTheValidationText) {
  // The path consists of spaces, so it passes decoding as a string and is refused once trimming
  // leaves nothing.
  const Reply reply = save({{"label", "x"}, {"executable", "   "}});
  EXPECT_EQ(text_of(reply), R"({"message":"o caminho do executável está vazio"})");
}

// ---- the broken service mutex --------------------------------------------------------------

TEST(BrokenServiceMutex, AFaultUnderTheLockMarksItForEveryLaterStateCommand) {
  BackendFixture fixture;
  // The exception unwinds through the guard while it holds the mutex, and that is what marks the
  // mutex broken. The mark records that the protected configuration may have been left half
  // changed.
  EXPECT_THROW(
      {
        auto held = lock_service(fixture.state());
        ASSERT_TRUE(held);
        throw std::runtime_error("falha inesperada");
      },
      std::runtime_error);
  EXPECT_TRUE(fixture.state().service.broken());

  const char* locked = R"({"message":"estado interno travado"})";
  // Asking twice shows that a refusal does not clear the mark and does not keep the mutex locked,
  // which would make the second call hang.
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(text_of(get_state(fixture.state(), make_call("get_state"))), locked);
  EXPECT_EQ(text_of(save_environment(
                fixture.state(), make_call("save_environment",
                                           {{"payload", {{"name", "A"}, {"url", "http://a"}}}}))),
            locked);
  EXPECT_EQ(text_of(toggle_favorite(fixture.state(), make_call("toggle_favorite", {{"id", "x"}}))),
            locked);
  EXPECT_EQ(text_of(save_settings(fixture.state(),
                                  make_call("save_settings", {{"settings", json::object()}}))),
            locked);
  // The mutex itself is released each time, and nothing was stored.
  EXPECT_FALSE(fs::exists(fixture.config_path()) && !fixture.stored().environments.empty());
  // Taking the lock directly still works on a marked mutex, and the guard reports the mark. The
  // refusal is thus a decision made by lock_service, not by the mutex.
  auto again = fixture.state().service.lock();
  EXPECT_TRUE(again.broken());
}

TEST(BrokenServiceMutex, AnErrorReturnedAsAValueLeavesItUnmarked) {
  BackendFixture fixture;
  // The unknown id is refused while the lock is held, but as a returned value, so no exception
  // passes the guard. Ordinary refusals therefore leave the application usable.
  EXPECT_FALSE(toggle_favorite(fixture.state(), make_call("toggle_favorite", {{"id", "x"}})));
  EXPECT_FALSE(fixture.state().service.broken());
  EXPECT_TRUE(get_state(fixture.state(), make_call("get_state")));
}

TEST(BrokenServiceMutex, AFaultInsideACommandBecomesItsRejectionAndMarksTheMutex) {
  BackendFixture fixture;
  // The fake refuses a snapshot by throwing, the way a fault inside a service call would escape.
  fixture.fail_snapshots(true);
  const Reply reply = get_state(fixture.state(), make_call("get_state"));
  ASSERT_FALSE(reply);
  // The exception does not reach the caller. The command turns it into a rejection that names the
  // command and ends with the exception's own text.
  EXPECT_EQ(reply.error()["message"],
            "o comando get_state falhou inesperadamente: snapshot falhou");
  // Snapshots work again from here, so the refusal that follows can come only from the mark left
  // by the first call.
  fixture.fail_snapshots(false);
  EXPECT_EQ(text_of(get_state(fixture.state(), make_call("get_state"))),
            R"({"message":"estado interno travado"})");
}

}  // namespace
}  // namespace corvale::app
