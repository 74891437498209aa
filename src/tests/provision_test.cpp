#include "main/provision.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "app_printers.hpp"
#include "backend_fixture.hpp"
#include "import_fixtures.hpp"
#include "library.hpp"
#include "standin.hpp"
#include "webapp_server.hpp"

namespace corvale::app {
namespace {

namespace fs = std::filesystem;
using agentver::AgentVer;
using agentver::Requirement;
using nlohmann::json;
using testing::answer;
using testing::BackendFixture;
using testing::RecordingEvents;
using testing::WebAppServer;

// Compared with the emitted events character for character, so a change in wording or in the
// closing ellipsis fails the tests that list their events.
const std::string kReading = "Lendo o WebApp para descobrir o WebAgent…";
const std::string kSearching = "Procurando WebAgents instalados…";

using Event = std::pair<std::string, json>;
// Built with parentheses because nlohmann's json can read a braced single value as a one-element
// array, which would no longer equal the plain string payload of the event.
Event step(std::string text) {
  return {"activation-step", json(std::move(text))};
}
// The nullptr becomes a JSON null, so comparing against this event also checks that it carries no
// payload.
const Event kChanged{"state-changed", nullptr};

// Registers a Mac version unless told otherwise. The managed flag is left alone, so a test about a
// library copy has to set it afterwards.
model::Version version(std::string id, std::string label, fs::path executable,
                       model::OsKind os = model::OsKind::Macos) {
  model::Version v;
  v.id = std::move(id);
  v.label = std::move(label);
  v.executable = std::move(executable);
  v.os = os;
  v.created_at = 500;
  return v;
}

// The environment's id is fixed to "env" because EnsureVersion::run asks for that id. Without a
// version_id the environment starts unassigned, which is what makes provisioning look for a
// version.
model::Config with_environment(const std::string& url, std::vector<model::Version> versions = {},
                               std::optional<std::string> version_id = std::nullopt) {
  model::Config config;
  model::Environment e;
  e.id = "env";
  e.name = "Produção";
  e.url = url;
  e.version_id = std::move(version_id);
  e.created_at = 1000;
  config.environments.push_back(e);
  config.versions = std::move(versions);
  return config;
}

// Expected messages are assembled from the requirement's own description, so these tests pin which
// requirement was used and the text around it, not how the requirement is worded.
std::string describe(const Requirement& r) {
  return r.describe();
}

// ---- what the WebApp requires -------------------------------------------------------------------

struct RequirementCase {
  std::string name;
  // An empty value in either field means that the reading did not find that version.
  std::optional<AgentVer> webapp;
  std::optional<AgentVer> agent;
  Requirement expected;
};

void PrintTo(const RequirementCase& c, std::ostream* os) {
  *os << c.name << ": " << c.expected.describe();
}

class RequirementFor : public ::testing::TestWithParam<RequirementCase> {};

// Calls the rule directly with a hand-made reading, so neither a server nor a backend is involved.
TEST_P(RequirementFor, FollowsTheNamedAgentElseTheWebAppVersion) {
  agentver::WebAppInfo info;
  info.webapp = GetParam().webapp;
  info.agent = GetParam().agent;
  EXPECT_EQ(requirement_for(info), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequirementFor,
    ::testing::Values(RequirementCase{"NamedAgentOnWebApp10_1_0", AgentVer{10, 1, 0},
                                      AgentVer{1, 0, 23}, Requirement::exact({1, 0, 23})},
                      RequirementCase{"NamedAgentOnWebApp12_1_2410", AgentVer{12, 1, 2410},
                                      AgentVer{1, 0, 23}, Requirement::exact({1, 0, 23})},
                      RequirementCase{"WebApp10_2_0", AgentVer{10, 2, 0}, std::nullopt,
                                      Requirement::at_least({1, 1, 0})},
                      RequirementCase{"WebApp10_1_9", AgentVer{10, 1, 9}, std::nullopt,
                                      Requirement::at_most({1, 0, 24})},
                      RequirementCase{"WebApp12_1_2410", AgentVer{12, 1, 2410}, std::nullopt,
                                      Requirement::at_least({1, 1, 0})},
                      RequirementCase{"WebApp11_0_0", AgentVer{11, 0, 0}, std::nullopt,
                                      Requirement::at_least({1, 1, 0})},
                      RequirementCase{"WebApp9_9_9", AgentVer{9, 9, 9}, std::nullopt,
                                      Requirement::at_most({1, 0, 24})},
                      RequirementCase{"NothingKnown", std::nullopt, std::nullopt,
                                      Requirement::unknown()}),
    testing::CaseName());

// ---- provisioning -------------------------------------------------------------------------------

class EnsureVersion : public ::testing::Test {
 protected:
  std::string url() const { return server.url("/webapp"); }
  // The WebApp's page, announcing its version in the header.
  void webapp(const std::string& version) {
    server.route("/webapp",
                 answer("<html>ok</html>", "text/html", {{"x-server-version", version}}));
  }
  // Serves the document from which an offered agent's version and installer files are read. A test
  // that skips this call leaves the requirement to the version in the page header.
  void settings(const std::string& document) {
    server.route("/webapp/settings.json", answer(document, "application/json"));
  }
  // Three outcomes are possible: an error, a success holding a sentence that tells what was
  // chosen, or a success holding nothing when the assigned version can stay.
  std::expected<std::optional<std::string>, ApiError> run(BackendFixture& fixture) {
    return ensure_version(events, fixture.state(), "env");
  }
  // Printed when a success was expected. The success branch keeps it from calling error() on a
  // result that has none, which would be undefined behaviour.
  static std::string error_of(const std::expected<std::optional<std::string>, ApiError>& r) {
    return r ? std::string("(success)") : r.error().message;
  }

  WebAppServer server;
  RecordingEvents events;
};

// The assigned version is not a managed copy, and it is accepted although the test creates no file
// at its path. The empty request list shows that the WebApp is not even contacted.
TEST_F(EnsureVersion, AUsableAssignedVersionNeedsNothing) {
  BackendFixture fixture(
      with_environment(url(), {version("v1", "1.0.23", "/opt/agent/web-agent")}, "v1"));
  auto result = run(fixture);
  ASSERT_TRUE(result) << error_of(result);
  EXPECT_FALSE(*result);
  EXPECT_TRUE(events.events().empty());
  EXPECT_TRUE(server.requests().empty());
}

// The configuration holds "env" and the call asks for "other". The lookup has to fail before the
// reading step is announced, hence no events and no requests.
TEST_F(EnsureVersion, AnUnknownEnvironmentFailsWithoutCodeOrNetwork) {
  BackendFixture fixture(with_environment(url()));
  auto result = ensure_version(events, fixture.state(), "other");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ApiError{"ambiente não encontrado", {}, {}}));
  EXPECT_TRUE(events.events().empty());
  EXPECT_TRUE(server.requests().empty());
}

// WebApp 10.2.0 requires at least 1.1.0, so 1.0.20 is passed over and 1.1.3 is taken. A registered
// match ends the search early, which is why the event list has no step for looking through
// installed agents.
TEST_F(EnsureVersion, ChoosesARegisteredVersionForWhatTheWebAppRequires) {
  BackendFixture fixture(with_environment(url(), {version("old", "1.0.20", "/opt/a/web-agent"),
                                                  version("new", "1.1.3", "/opt/b/web-agent")}));
  webapp("10.2.0");
  auto result = run(fixture);
  ASSERT_TRUE(result) << error_of(result);
  EXPECT_EQ(*result, "WebAgent 1.1.3 escolhido automaticamente — " +
                         describe(Requirement::at_least({1, 1, 0})) + ".");
  EXPECT_EQ(events.events(), (std::vector<Event>{step(kReading), kChanged}));
  EXPECT_EQ(fixture.stored().environments[0].version_id, "new");
}

// The assigned copy is managed and its path lies in an empty temporary folder, so the assignment
// does not count as usable. Both entries are 1.0.23, yet the second is picked, which shows that
// the missing program also rules the copy out as a candidate.
TEST_F(EnsureVersion, ALibraryCopyWhoseProgramIsGoneIsChosenAgain) {
  const testing::TempFolder library_root;
  const fs::path gone = library_root / "1.0.23" / "web-agent";
  model::Version copy = version("copy", "1.0.23", gone);
  copy.managed = true;
  BackendFixture fixture(
      with_environment(url(), {copy, version("outside", "1.0.23", "/opt/c/web-agent")}, "copy"));
  settings(R"({"agent":{"version":"1.0.23"}})");
  // Taken alone, this version would require at least 1.1.0 and neither 1.0.23 entry would fit.
  webapp("12.1.2410");  // the offered agent wins over the WebApp's version
  auto result = run(fixture);
  ASSERT_TRUE(result) << error_of(result);
  EXPECT_EQ(*result, "WebAgent 1.0.23 escolhido automaticamente — " +
                         describe(Requirement::exact({1, 0, 23})) + ".");
  EXPECT_EQ(fixture.stored().environments[0].version_id, "outside");
  EXPECT_EQ(server.requests_for("/webapp/settings.json").size(), 1u);
}

// The registered 1.0.20 is below the required 1.1.0, so the search goes on to the bundle placed in
// the fixture's own home folder. The import appends to the list, leaving the old entry at index 0
// and the new one at index 1. The state changes twice, once for the import and once for the
// choice.
TEST_F(EnsureVersion, ImportsTheInstalledAgentsWhenNothingRegisteredFits) {
  BackendFixture fixture(with_environment(url(), {version("old", "1.0.20", "/opt/a/web-agent")}));
  testing::install_standin_bundle(fixture.user_home() / "Applications", "web-agent.app",
                                  "web-agent", "1.1.5");
  webapp("12.1.2410");
  auto result = run(fixture);
  ASSERT_TRUE(result) << error_of(result);
  const model::Config stored = fixture.stored();
  ASSERT_EQ(stored.versions.size(), 2u);
  const model::Version& imported = stored.versions[1];
  EXPECT_EQ(stored.environments[0].version_id, imported.id);
  EXPECT_EQ(*result, "WebAgent " + imported.label + " escolhido automaticamente — " +
                         describe(Requirement::at_least({1, 1, 0})) + ".");
  EXPECT_EQ(events.events(),
            (std::vector<Event>{step(kReading), step(kSearching), kChanged, kChanged}));
}

// The offer lists a Windows installer alone. The error has an empty code and no suggestion, unlike
// the needs_version errors, and it comes after the search for installed agents has been announced.
TEST_F(EnsureVersion, AnOfferWithoutAnInstallerForThisPlatformFailsWithItsOwnSentence) {
  BackendFixture fixture(with_environment(url()));
  settings(
      R"({"agent":{"version":"1.0.23","files":{"windows_x64":{"name":"agent.msi","hash":""}}}})");
  webapp("10.1.0");
  auto result = run(fixture);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            (ApiError{"o WebApp pede o WebAgent 1.0.23 mas não oferece instalador para esta "
                      "plataforma",
                      {},
                      {}}));
  EXPECT_EQ(events.events(), (std::vector<Event>{step(kReading), step(kSearching)}));
}

struct NeedsCase {
  std::string name;
  std::vector<model::Version> versions;
  // The id of the version to propose, or empty when there is none.
  std::optional<std::string> suggested;
};

void PrintTo(const NeedsCase& c, std::ostream* os) {
  *os << c.name << ": suggests " << c.suggested.value_or("nothing");
}

// EnsureVersion already derives from testing::Test, so the parameter comes in through
// WithParamInterface; TestWithParam would add a second Test base and make the fixture ambiguous.
class NeedsVersion : public EnsureVersion, public ::testing::WithParamInterface<NeedsCase> {};

// A Mac installer is on offer here, but the setting forbids fetching it, so the flow ends by
// asking the user. The check on a.zip confirms that the download was not attempted.
TEST_P(NeedsVersion, WithDownloadsOffSuggestsTheBestMacVersion) {
  model::Config config = with_environment(url(), GetParam().versions);
  config.settings.download_missing = false;
  BackendFixture fixture(config);
  settings(
      R"({"agent":{"version":"1.0.23","files":{"darwin_universal":{"name":"a.zip","hash":""}}}})");
  webapp("10.1.0");
  auto result = run(fixture);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().message, "Não consegui escolher o WebAgent sozinho: " +
                                        describe(Requirement::exact({1, 0, 23})) +
                                        ", e nenhuma versão cadastrada atende.");
  EXPECT_EQ(result.error().code, "needs_version");
  EXPECT_EQ(result.error().suggested, GetParam().suggested);
  EXPECT_TRUE(server.requests_for("/webapp/a.zip").empty());
  EXPECT_EQ(events.events(), (std::vector<Event>{step(kReading), step(kSearching)}));
}

INSTANTIATE_TEST_SUITE_P(Cases, NeedsVersion,
                         ::testing::Values(NeedsCase{"HighestMac",
                                                     {version("a", "1.0.24", "/opt/a/web-agent"),
                                                      version("b", "1.1.0", "/opt/b/web-agent"),
                                                      version("w", "1.2.0", "/opt/w/web-agent.exe",
                                                              model::OsKind::Windows)},
                                                     "b"},
                                           NeedsCase{"OnlyWindows",
                                                     {version("w", "1.0.22", "/opt/w/web-agent.exe",
                                                              model::OsKind::Windows)},
                                                     std::nullopt},
                                           NeedsCase{"Nothing", {}, std::nullopt}),
                         testing::CaseName());

TEST_F(EnsureVersion, TheNeedsVersionMessageCarriesTheNotesOfTheReading) {
  BackendFixture fixture(with_environment(url()));
  server.route("/webapp", answer("<html>nada aqui</html>"));  // no settings document at all
  auto result = run(fixture);
  ASSERT_FALSE(result);

  // The same reading, taken again, gives the notes to expect.
  auto [notes, info] = webapp::WebAppClient(url()).inspect_full();
  // Fatal on purpose, because the expected message below indexes both notes.
  ASSERT_EQ(notes.size(), 2u);
  EXPECT_EQ(result.error().message,
            "Não consegui escolher o WebAgent sozinho: " + describe(Requirement::unknown()) +
                ". Leitura do WebApp: " + notes[0] + "; " + notes[1] + ".");
  EXPECT_EQ(result.error().code, "needs_version");
  EXPECT_FALSE(result.error().suggested);
}

// ---- provisioning through a download ------------------------------------------------------------

struct DownloadCase {
  std::string name;
  // Independent of the version the offer announces, which is 1.0.23 in each case.
  std::string reported;  // what the downloaded agent says it is
  bool with_hash;
  bool chosen;
};

void PrintTo(const DownloadCase& c, std::ostream* os) {
  *os << c.name << ": reports " << c.reported << (c.with_hash ? ", checked" : ", unchecked")
      << (c.chosen ? ", chosen" : ", not chosen");
}

class DownloadedAgent : public EnsureVersion, public ::testing::WithParamInterface<DownloadCase> {};

TEST_P(DownloadedAgent, IsStoredRegisteredAndChosenWhenItMeetsTheRequirement) {
  BackendFixture fixture(with_environment(url()));
  const testing::TempFolder build;
  testing::install_standin(build / "pack", "web-agent", GetParam().reported);
  const fs::path zip = testing::make_archive(build / "agent.zip", build / "pack", {"web-agent"});
  // Read in binary and unchanged, since the same bytes are both hashed for the offer and served as
  // the download.
  const std::string bytes = [&] {
    std::ifstream in(zip, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  const std::string hash = GetParam().with_hash ? library::md5_hex(bytes) : "";
  settings(R"({"agent":{"version":"1.0.23","files":{"darwin_universal":{"name":"agent.zip",)"
           R"("hash":")" +
           hash + R"("}}}})");
  webapp("10.1.0");
  server.route("/webapp/agent.zip", answer(bytes, "application/zip"));

  auto result = run(fixture);
  const model::Config stored = fixture.stored();
  ASSERT_EQ(stored.versions.size(), 1u);  // registered whatever the last choice said
  const model::Version& fetched = stored.versions[0];
  EXPECT_TRUE(fetched.managed);
  // The label follows the offered version, so it reads 1.0.23 even in the case where the agent
  // reports 1.0.22.
  EXPECT_EQ(fetched.label, "1.0.23");
  if (GetParam().chosen) {
    ASSERT_TRUE(result) << error_of(result);
    EXPECT_EQ(*result, "WebAgent 1.0.23 baixado do WebApp, guardado na biblioteca e escolhido — " +
                           describe(Requirement::exact({1, 0, 23})) + ".");
    EXPECT_EQ(stored.environments[0].version_id, fetched.id);
  } else {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "needs_version");
    EXPECT_FALSE(stored.environments[0].version_id);
  }

  // The steps in order, the download's progress texts between its first and its last.
  std::vector<Event> seen = events.events();
  // Progress texts vary in number with the download, so they are dropped before comparing. The
  // prefix has the ellipsis directly after "WebApp", which leaves the opening "(só desta vez)…"
  // step in the list.
  std::vector<Event> progress_free;
  for (const Event& e : seen) {
    const bool progress =
        e.first == "activation-step" &&
        e.second.get<std::string>().starts_with("Baixando o WebAgent 1.0.23 do WebApp…");
    if (!progress) progress_free.push_back(e);
  }
  std::vector<Event> expected{step(kReading), step(kSearching),
                              step("Baixando o WebAgent 1.0.23 do WebApp (só desta vez)…"),
                              step("Guardando o WebAgent 1.0.23 na biblioteca…"), kChanged};
  // The first change comes from registering the copy; a second follows when the environment is
  // assigned to it.
  if (GetParam().chosen) expected.push_back(kChanged);
  EXPECT_EQ(progress_free, expected);

  // The downloaded installer does not outlive the provisioning.
  EXPECT_FALSE(fs::exists(library::downloads_dir() / "agent.zip"));
}

INSTANTIATE_TEST_SUITE_P(Cases, DownloadedAgent,
                         ::testing::Values(DownloadCase{"Checked", "1.0.23", true, true},
                                           DownloadCase{"WithoutHash", "1.0.23", false, true},
                                           DownloadCase{"ReportsAnotherVersion", "1.0.22", true,
                                                        false}),
                         testing::CaseName());

// The served body does not have the MD5 that the offer states. The check comes before storage, so
// nothing is registered, no state change is sent and the downloaded file is removed. The message
// gives the computed digest first and the expected one after it.
TEST_F(EnsureVersion, AnInstallerThatFailsItsCheckEndsTheProvisioningWithItsText) {
  BackendFixture fixture(with_environment(url()));
  settings(R"({"agent":{"version":"1.0.23","files":{"darwin_x64":{"name":"agent.zip",)"
           R"("hash":"00000000000000000000000000000000"}}}})");
  webapp("10.1.0");
  server.route("/webapp/agent.zip", answer("not really a zip", "application/zip"));
  auto result = run(fixture);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ApiError{"o instalador baixado não confere (MD5 " +
                                          library::md5_hex("not really a zip") +
                                          ", esperado 00000000000000000000000000000000); nada "
                                          "foi guardado",
                                      {},
                                      {}}));
  EXPECT_TRUE(fixture.stored().versions.empty());
  EXPECT_FALSE(fs::exists(library::downloads_dir() / "agent.zip"));
  EXPECT_EQ(events.count("state-changed"), 0u);
}

TEST_F(EnsureVersion, ABrokenServiceMutexEndsIt) {
  BackendFixture fixture(with_environment(url()));
  // Has to happen before the run, so that the provisioning meets the broken mutex and reports it
  // as an ordinary error with an empty code.
  fixture.state().service.mark_broken();
  auto result = run(fixture);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ApiError{"estado interno travado", {}, {}}));
}

}  // namespace
}  // namespace corvale::app
