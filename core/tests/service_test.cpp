/*
 * Checks the service's basic operations: opening, viewing, editing environments, versions and
 * settings, and preparing and finishing an activation. The fixture's open() optionally writes a
 * configuration file, then opens a Service with a FakeSystem that tests can fill with processes.
 * Tests call the service and compare its answer with the configuration in memory and with the file
 * parsed again by stored(). Two techniques recur: deleting the file after opening, so that its
 * return reveals a save, and blocking the temporary file's name, so that a save fails after the
 * change was made.
 */
#include "service.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <iterator>

#include "fake_system.hpp"
#include "printers.hpp"
#include "standin.hpp"

namespace corvale {
namespace {

namespace fs = std::filesystem;
using testing::FakeSystem;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::touch;

const std::string kUrl = "https://erp.example.com/webapp";

// Builds a record only: no file is created at the path, so tests that need a program on disk must
// create it themselves. The id is copied because the label is built from it as well.
model::Version version(std::string id, fs::path exe, bool managed = false) {
  model::Version v;
  v.id = id;
  v.label = "rótulo " + id;
  v.executable = std::move(exe);
  v.managed = managed;
  v.created_at = 1000;
  return v;
}

// The address is valid and the times are fixed, so records can be compared whole. The version id
// is not checked here, which lets tests store references to versions that do not exist.
model::Environment environment(std::string id, std::string name,
                               std::optional<std::string> version_id = std::nullopt) {
  model::Environment e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.url = kUrl;
  e.version_id = std::move(version_id);
  e.created_at = 2000;
  return e;
}

class ServiceTest : public ::testing::Test {
 protected:
  // Writes `initial` as the configuration file first, when given.
  Service& open(const std::optional<model::Config>& initial = std::nullopt) {
    if (initial) {
      EXPECT_TRUE(store::Store(config_path).save(*initial));
    }
    auto system = std::make_unique<FakeSystem>();
    // The service takes ownership of the fake, so its address has to be noted before the move.
    // Moving the unique_ptr does not relocate the object, and the pointer stays usable for adding
    // processes while this service lives.
    fake = system.get();
    auto opened = Service::open(config_path, std::move(system));
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    // Replaces a service from an earlier call, which lets a loop open a new one per case;
    // references to the old one must not be used afterwards.
    service.emplace(std::move(*opened));
    return *service;
  }

  // Reads the disk and not the service, so a check against it fails if a change was never saved.
  model::Config stored() const {
    auto parsed = model::parse_config(testing::read_file(config_path));
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
    return parsed ? *parsed : model::Config{};
  }

  // A folder where the temporary file goes makes every save fail after the change is made.
  void block_saves() const { fs::create_directory(temp_path); }
  // Removes the blocking folder, which works because it is empty. A loop needs this before its
  // next open(), whose save uses the same name.
  void unblock_saves() const { fs::remove(temp_path); }
  std::string blocked_message() const {
    return "falha de I/O em " + temp_path.string() + ": Is a directory";
  }

  // Declared first because the variables and paths below are built from it.
  TempFolder dir;
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv corvale_home{"CORVALE_HOME", (dir / "data").string()};
  fs::path config_path = dir / "config.json";
  fs::path temp_path = dir / "config.json.tmp";
  // Not owned; it refers to the fake inside the most recently opened service.
  FakeSystem* fake = nullptr;
  std::optional<Service> service;
};

TEST_F(ServiceTest, OpenWithoutAFileStartsFromTheDefaultsAndWritesNothing) {
  Service& s = open();
  const ViewState view = s.view_state();
  EXPECT_EQ(view.configuration.settings, model::Settings::defaults());
  EXPECT_TRUE(view.configuration.environments.empty());
  EXPECT_EQ(view.path, config_path.string());
  EXPECT_FALSE(view.warning);
  EXPECT_FALSE(fs::exists(config_path));
}

TEST_F(ServiceTest, UnparsableFileLeavesTheSameWarningInEveryView) {
  // Present but not JSON, which opens with a warning and fresh contents, unlike an unreadable
  // path, where opening fails.
  std::ofstream(config_path) << "{ not json";
  Service& s = open();
  const ViewState first = s.view_state();
  ASSERT_TRUE(first.warning);
  EXPECT_TRUE(first.warning->starts_with("A configuração estava ilegível e foi reiniciada."));
  // This call saves a valid file, yet the warning must remain, since it belongs to the opened
  // service and not to the present state of the file.
  ASSERT_TRUE(s.upsert_environment(environment("e1", "Produção")));
  const ViewState second = s.view_state();
  EXPECT_EQ(second.warning, first.warning);
  EXPECT_EQ(second.configuration.environments.size(), 1u);
}

TEST_F(ServiceTest, OpenFailsWithTheStoreTextWhenTheFileCannotBeRead) {
  // A folder at the path exists but cannot be read as a file, so it must not be treated like a
  // missing file, which would start from the defaults.
  fs::create_directory(config_path);
  auto opened = Service::open(config_path, std::make_unique<FakeSystem>());
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error().kind(), ServiceError::Kind::Storage);
  EXPECT_EQ(opened.error().message(),
            "falha de I/O em " + config_path.string() + ": Is a directory");
}

TEST_F(ServiceTest, ViewListsOnlyTheAgentsAmongTheProcessesInSnapshotOrder) {
  model::Config config;
  // A configured underscore also matches a hyphen, so "meu_agente" finds the process "meu-agente".
  // The separator still counts: "web-agent" does not find "webagent".
  config.settings.agent_process_names = {"web-agent", "meu_agente"};
  Service& s = open(config);
  const auto a = fake->add_process({101, "web-agent", fs::path("/lib/1.0/web-agent")});
  fake->add_process({102, "bash", fs::path("/bin/bash")});
  const auto b = fake->add_process({103, "meu-agente", std::nullopt});
  fake->add_process({104, "webagent", fs::path("/opt/x/agente")});  // not configured here

  const ViewState view = s.view_state();
  // Has to stop the test on a wrong count, because the next lines index both entries.
  ASSERT_EQ(view.running.size(), 2u);
  EXPECT_EQ(view.running[0].pid, a);
  EXPECT_EQ(view.running[1].pid, b);
  EXPECT_EQ(view.configuration.settings.agent_process_names, config.settings.agent_process_names);
}

TEST_F(ServiceTest, UpsertEnvironmentAnswersTheTrimmedRecordAndSavesIt) {
  Service& s = open();
  model::Environment given = environment("e1", "  Produção \t");
  given.url = "  " + kUrl + "\n";
  auto result = s.upsert_environment(given);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->name, "Produção");
  EXPECT_EQ(result->url, kUrl);
  EXPECT_EQ(stored().environments, std::vector{*result});
  EXPECT_EQ(s.config().environments, std::vector{*result});

  // Saving again under the same id must replace the record; a second entry would make the count
  // below two.
  given = *result;
  given.notes = "segunda";
  ASSERT_TRUE(s.upsert_environment(given));
  ASSERT_EQ(stored().environments.size(), 1u);
  EXPECT_EQ(stored().environments[0].notes, "segunda");
}

TEST_F(ServiceTest, ValidationFailuresChangeNothingAndSaveNothing) {
  struct Case {
    std::string name;
    // Reduces operations with different result types to an optional error, so one loop can run
    // them all.
    std::function<std::optional<ServiceError>(Service&)> call;
    std::string message;
  };
  const auto env_error = [](model::Environment e) {
    // The environment is captured by value because the function stored in the table runs long
    // after the factory's parameter is gone.
    return [e](Service& s) -> std::optional<ServiceError> {
      auto r = s.upsert_environment(e);
      return r ? std::nullopt : std::optional(r.error());
    };
  };
  model::Environment bad_url = environment("e2", "Outro");
  bad_url.url = "ftp://erp.example.com";
  // A no-break space counts as blank. The duplicate row uses the new id e2, so it clashes with e1
  // by name and is not an update of it; the message quotes the name after trimming, without its
  // leading space.
  const std::vector<Case> cases = {
      {"blank name", env_error(environment("e2", " \u00a0 ")), "informe o nome do ambiente"},
      {"bad address", env_error(bad_url), "a URL precisa começar com http:// ou https://"},
      {"unknown version", env_error(environment("e2", "Outro", "nada")),
       "versão de WebAgent não encontrada: nada"},
      {"duplicate name", env_error(environment("e2", " PRODUÇÃO")),
       "já existe um ambiente chamado \"PRODUÇÃO\""},
      {"empty executable",
       [](Service& s) -> std::optional<ServiceError> {
         auto r = s.upsert_version(version("v2", ""));
         return r ? std::nullopt : std::optional(r.error());
       },
       "o caminho do executável está vazio"},
  };
  model::Config initial;
  initial.environments = {environment("e1", "PRODUÇÃO")};
  // One service serves all rows, which works because each row must leave memory and file as it
  // found them.
  Service& s = open(initial);
  const std::string before = testing::read_file(config_path);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto error = c.call(s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ServiceError::Kind::Validation);
    EXPECT_EQ(error->message(), c.message);
    EXPECT_EQ(s.config().environments, initial.environments);
    EXPECT_TRUE(s.config().versions.empty());
    EXPECT_EQ(testing::read_file(config_path), before);
  }
}

TEST_F(ServiceTest, RemoveEnvironmentSavesOnlyWhenOneWent) {
  model::Config initial;
  initial.environments = {environment("e1", "Um"), environment("e2", "Dois")};
  Service& s = open(initial);
  // Deleting the file makes a save visible: it must stay absent after a removal that found nothing
  // and return after one that did.
  fs::remove(config_path);

  // Ids are case-sensitive, so E1 finds nothing. That is a successful answer of false, not an
  // error.
  auto none = s.remove_environment("E1");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(fs::exists(config_path));

  auto gone = s.remove_environment("e1");
  ASSERT_TRUE(gone);
  EXPECT_TRUE(*gone);
  EXPECT_EQ(stored().environments, std::vector{initial.environments[1]});
}

TEST_F(ServiceTest, ToggleFavoriteFlipsAndSavesOrReportsAnUnknownEnvironment) {
  model::Config initial;
  initial.environments = {environment("e1", "Um")};
  Service& s = open(initial);
  fs::remove(config_path);

  auto missing = s.toggle_favorite("e9");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ServiceError::Kind::EnvironmentNotFound);
  EXPECT_EQ(missing.error().message(), "ambiente não encontrado");
  EXPECT_FALSE(fs::exists(config_path));

  // The answer is the new state, not merely success: the flag starts false, so two calls give true
  // and then false. A failed call would compare unequal to either value.
  EXPECT_EQ(s.toggle_favorite("e1"), true);
  EXPECT_TRUE(stored().environments[0].favorite);
  EXPECT_EQ(s.toggle_favorite("e1"), false);
  EXPECT_FALSE(stored().environments[0].favorite);
}

TEST_F(ServiceTest, UpsertVersionReplacesInPlaceAndAnswersTheStoredRecord) {
  model::Config initial;
  initial.versions = {version("v1", "/a/web-agent"), version("v2", "/b/web-agent")};
  Service& s = open(initial);
  model::Version changed = initial.versions[0];
  changed.label = "novo";
  changed.port = 21050;
  auto result = s.upsert_version(changed);
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, changed);
  // The changed record keeps its first place; an unknown id, as in the next step, adds a third
  // entry instead.
  EXPECT_EQ(stored().versions, (std::vector{changed, initial.versions[1]}));

  auto added = s.upsert_version(version("v3", "/c/web-agent"));
  ASSERT_TRUE(added);
  EXPECT_EQ(stored().versions.size(), 3u);
}

TEST_F(ServiceTest, RemovingAVersionClearsItFromEveryEnvironmentThatUsedIt) {
  model::Config initial;
  initial.versions = {version("v1", "/a/web-agent"), version("v2", "/b/web-agent")};
  initial.environments = {environment("e1", "Um", "v1"), environment("e2", "Dois", "v2"),
                          environment("e3", "Três", "v1")};
  Service& s = open(initial);
  fs::remove(config_path);

  // An unknown version answers false and writes nothing, so the deleted file stays away.
  EXPECT_EQ(s.remove_version("v9"), false);
  EXPECT_FALSE(fs::exists(config_path));

  EXPECT_EQ(s.remove_version("v1"), true);
  // Removing v1 must clear e1 and e3 in the same save, or the file would hold references to a
  // version that is gone. e2 keeps v2.
  const model::Config file = stored();
  EXPECT_EQ(file.versions, std::vector{initial.versions[1]});
  EXPECT_FALSE(file.environments[0].version_id);
  EXPECT_EQ(file.environments[1].version_id, "v2");
  EXPECT_FALSE(file.environments[2].version_id);
}

TEST_F(ServiceTest, SaveSettingsReplacesTheWholeRecordUpdatesIncluded) {
  Service& s = open();
  // Starts from a new record and not from the service's current one, so equality afterwards shows
  // that the whole record, the nested update options included, was replaced and not merged.
  model::Settings settings;
  settings.browser_path = "/usr/bin/firefox";
  settings.kill_others = false;
  settings.updates.auto_check = false;
  settings.updates.channel = "beta";
  settings.updates.skipped = "0.5.0";
  ASSERT_TRUE(s.save_settings(settings));
  EXPECT_EQ(stored().settings, settings);
  EXPECT_EQ(s.config().settings, settings);
}

TEST_F(ServiceTest, FinishActivationStampsTheEnvironmentAndAlwaysWritesTheFile) {
  model::Config initial;
  initial.environments = {environment("e1", "Um"), environment("e2", "Dois")};
  Service& s = open(initial);
  fs::remove(config_path);

  // An unknown id is no error here: nothing is stamped, but the file is written all the same.
  // Another test relies on this to trigger a save without making a change.
  ASSERT_TRUE(s.finish_activation("e9"));
  EXPECT_EQ(stored().environments, initial.environments);

  const std::uint64_t before = now_ms();
  ASSERT_TRUE(s.finish_activation("e2"));
  const std::uint64_t after = now_ms();
  const model::Config file = stored();
  // Only the activated environment gets a time; its neighbour must still have none.
  EXPECT_FALSE(file.environments[0].last_used_at);
  ASSERT_TRUE(file.environments[1].last_used_at);
  EXPECT_GE(*file.environments[1].last_used_at, before);
  EXPECT_LE(*file.environments[1].last_used_at, after);
}

TEST_F(ServiceTest, FailedSaveIsReportedAndTheChangeStaysInMemoryForTheNextSave) {
  struct Case {
    std::string name;
    std::function<std::optional<ServiceError>(Service&)> call;
    std::function<void(const model::Config&)> check;  // holds in memory, and in the file later
  };
  // Generic because the operations return different result types, of which only the error matters
  // here.
  const auto error_of = [](const auto& result) {
    return result ? std::nullopt : std::optional<ServiceError>(result.error());
  };
  // Each row pairs one change with a check that is false for the initial configuration, so passing
  // it proves that the change was made. Removing v1 also checks that e1 lost its reference in the
  // same step.
  const std::vector<Case> cases = {
      {"upsert environment",
       [&](Service& s) { return error_of(s.upsert_environment(environment("e3", "Três"))); },
       [](const model::Config& c) { EXPECT_TRUE(c.environment("e3")); }},
      {"remove environment", [&](Service& s) { return error_of(s.remove_environment("e2")); },
       [](const model::Config& c) { EXPECT_FALSE(c.environment("e2")); }},
      {"toggle favorite", [&](Service& s) { return error_of(s.toggle_favorite("e1")); },
       [](const model::Config& c) { EXPECT_TRUE(c.environment("e1")->favorite); }},
      {"upsert version",
       [&](Service& s) { return error_of(s.upsert_version(version("v2", "/b/web-agent"))); },
       [](const model::Config& c) { EXPECT_TRUE(c.version("v2")); }},
      {"remove version", [&](Service& s) { return error_of(s.remove_version("v1")); },
       [](const model::Config& c) {
         EXPECT_FALSE(c.version("v1"));
         EXPECT_FALSE(c.environment("e1")->version_id);
       }},
      {"save settings",
       [&](Service& s) {
         model::Settings settings;
         settings.kill_timeout_ms = 1;
         return error_of(s.save_settings(settings));
       },
       [](const model::Config& c) { EXPECT_EQ(c.settings.kill_timeout_ms, 1u); }},
      {"finish activation", [&](Service& s) { return error_of(s.finish_activation("e1")); },
       [](const model::Config& c) { EXPECT_TRUE(c.environment("e1")->last_used_at); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Config initial;
    initial.versions = {version("v1", "/a/web-agent")};
    initial.environments = {environment("e1", "Um", "v1"), environment("e2", "Dois")};
    // Opening saves the initial configuration, so it has to happen before saves are blocked; it
    // also discards what the previous row left behind.
    Service& s = open(initial);
    const std::string before = testing::read_file(config_path);

    block_saves();
    const auto error = c.call(s);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind(), ServiceError::Kind::Storage);
    EXPECT_EQ(error->message(), blocked_message());
    EXPECT_EQ(testing::read_file(config_path), before);
    // Checked both directly and through the view, as the two must show the unsaved change.
    c.check(s.config());
    c.check(s.view_state().configuration);

    unblock_saves();
    // No environment has this id, so the call changes nothing and only writes the file. Whatever
    // stored() then shows of the change must come from what was kept in memory.
    ASSERT_TRUE(s.finish_activation("nenhum"));
    c.check(stored());
  }
}

TEST_F(ServiceTest, MissingExecutableOnlyForALibraryCopyWhoseProgramIsGone) {
  const fs::path present = dir / "lib" / "1.0" / "web-agent";
  touch(present);
  touch(dir / "lib" / "other" / "helper");
  const fs::path bundle = testing::install_standin_bundle(dir / "lib" / "2.0");
  const fs::path emptied = testing::install_standin_bundle(dir / "lib" / "3.0");
  // The bundle folder stays and only the program inside is removed, so testing that the path
  // exists would not be enough.
  fs::remove(emptied / "Contents" / "MacOS" / "web-agent");

  model::Config initial;
  initial.versions = {
      version("present", present, true),
      version("gone", dir / "lib" / "9.9" / "web-agent", true),
      version("outside-gone", dir / "elsewhere" / "web-agent", false),
      version("bundle", bundle, true),
      version("emptied", emptied, true),
      version("not-an-agent", dir / "lib" / "other" / "helper", true),
  };
  // One environment per version, with an id derived from it: version "gone" is reached through
  // "e-gone".
  for (const auto& v : initial.versions) {
    initial.environments.push_back(environment("e-" + v.id, "Ambiente " + v.id, v.id));
  }
  initial.environments.push_back(environment("e-none", "Sem versão"));
  initial.environments.push_back(environment("e-dangling", "Órfão", "apagada"));
  Service& s = open(initial);

  // True needs a managed version whose path leads to no agent. "e-not-an-agent" is true although a
  // file exists there, because it is a helper; "e-outside-gone" is false since unmanaged programs
  // are not reported. With no version, a dangling reference or an unknown environment, there is no
  // copy to miss, so the answer is false.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"e-present", false}, {"e-gone", true},      {"e-outside-gone", false},
      {"e-bundle", false},  {"e-emptied", true},   {"e-not-an-agent", true},
      {"e-none", false},    {"e-dangling", false}, {"e-unknown", false},
  };
  for (const auto& [id, missing] : cases) {
    EXPECT_EQ(s.missing_executable(id), missing) << id;
  }
}

TEST_F(ServiceTest, PrepareActivationCopiesTheInputsWithTheBundleResolved) {
  const fs::path bundle = testing::install_standin_bundle(dir / "lib" / "1.0");
  model::Config initial;
  initial.settings.open_browser = false;
  initial.versions = {version("v1", bundle, true)};
  initial.versions[0].port = 21055;
  initial.environments = {environment("e1", "Um", "v1")};
  Service& s = open(initial);

  auto inputs = s.prepare_activation("e1");
  ASSERT_TRUE(inputs) << inputs.error().message();
  EXPECT_EQ(inputs->environment, initial.environments[0]);
  // The prepared copy names the program inside the bundle, while its other fields, such as port
  // and label, come over unchanged.
  EXPECT_EQ(inputs->version.executable, bundle / "Contents" / "MacOS" / "web-agent");
  EXPECT_EQ(inputs->version.port, 21055);
  EXPECT_EQ(inputs->version.label, initial.versions[0].label);
  EXPECT_EQ(inputs->settings, initial.settings);
  EXPECT_EQ(s.config().versions[0].executable, bundle);  // the stored record keeps the bundle
}

TEST_F(ServiceTest, PrepareActivationErrors) {
  model::Config initial;
  initial.environments = {environment("e1", "Sem versão"), environment("e2", "Órfão", "v-x")};
  Service& s = open(initial);
  // An unknown environment has its own error kind. An environment without a version and one whose
  // version is not registered share the Launch kind and are told apart by the message, which names
  // the absent id in the second case.
  const std::vector<std::tuple<std::string, ServiceError::Kind, std::string>> cases = {
      {"e9", ServiceError::Kind::EnvironmentNotFound, "ambiente não encontrado"},
      {"e1", ServiceError::Kind::Launch, "o ambiente não tem versão de WebAgent associada"},
      {"e2", ServiceError::Kind::Launch, "versão de WebAgent não encontrada: v-x"},
  };
  for (const auto& [id, kind, message] : cases) {
    auto inputs = s.prepare_activation(id);
    ASSERT_FALSE(inputs) << id;
    EXPECT_EQ(inputs.error().kind(), kind) << id;
    EXPECT_EQ(inputs.error().message(), message) << id;
  }
}

}  // namespace
}  // namespace corvale
