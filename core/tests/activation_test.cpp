#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "fake_system.hpp"
#include "folder_system.hpp"
#include "launcher.hpp"
#include "printers.hpp"
#include "standin.hpp"

namespace corvale::launcher {
namespace {

namespace fs = std::filesystem;
using corvale::testing::FakeSystem;
using corvale::testing::FolderSystem;
using corvale::testing::ScopedEnv;
using corvale::testing::SpawnOutcome;
using corvale::testing::TempFolder;
using procs::ProcInfo;

// The fake knows this file only after add_file(kExe); a test that leaves that out gets the
// missing-executable error.
const fs::path kExe = "/lib/1.2/web-agent";
// A second installed version. An agent running from here is a rival to be stopped, never the one
// to keep.
const fs::path kOtherExe = "/lib/1.1/web-agent";
// Carries no agent-port parameter. With the default port 21021 it reaches the browser unchanged,
// so the cases can expect kUrl itself.
const std::string kUrl = "https://erp.example.com/webapp";

// Leaves port and os at the model's defaults. The tests rely on that: calls go to port 21021 and
// no warning about a foreign operating system appears unless a case sets os.
model::Version version_12() {
  model::Version v;
  v.id = "v12";
  v.label = "1.2.0";
  v.executable = kExe;
  return v;
}

model::Environment environment() {
  model::Environment e;
  e.id = "e1";
  e.name = "Produção";
  e.url = kUrl;
  return e;
}

// One second is enough for several readiness checks 150 ms apart, while a test whose agent never
// becomes ready still ends soon.
model::Settings quick_settings() {
  model::Settings s;
  s.start_timeout_ms = 1000;
  return s;
}

// The report's warnings are compared as whole strings, so these texts must match the launcher's
// wording to the letter.
const std::string kDisabled = "encerramento automático desativado nas configurações";
const std::string kBrowserFailed = "não consegui abrir o navegador; abra a URL manualmente";
// Expected when the port still answers just before the start, which the cases bring about by
// turning kill_others off.
std::string occupied(int port) {
  return "a porta " + std::to_string(port) +
         " já está ocupada por outro processo; o WebAgent novo pode não conseguir ouvir nela";
}
// Takes label and port because the fake tests expect 21021 and the real ones a port picked at run
// time.
std::string no_answer(const std::string& label, int port) {
  return "o WebAgent " + label + " não respondeu na porta " + std::to_string(port) +
         " dentro do tempo esperado; a página não foi aberta para não pedir instalação";
}

// One row of the table: a change to the starting situation and the report it must lead to. The
// fields are filled by position, so their order here is the order in each row below.
struct Case {
  std::string name;
  // Runs after the default objects are built and before activate(), so it may alter any of the
  // four.
  std::function<void(FakeSystem&, model::Version&, model::Environment&, model::Settings&)> setup;
  // In ascending order, whatever order the processes were added in.
  std::vector<std::uint32_t> killed;
  bool already_running;
  std::optional<std::uint32_t> started_pid;
  std::optional<BrowserRoute> route;  // absent: no browser opened
  std::optional<std::string> opened_url;
  // Compared as a whole list: the order of the warnings counts, and an unexpected extra one fails
  // the case.
  std::vector<std::string> warnings;
  std::vector<std::uint32_t> left_running = {};  // pids still in the table afterwards
};

void PrintTo(const Case& c, std::ostream* os) {
  *os << c.name;
}

const auto kNoSetup = [](FakeSystem&, model::Version&, model::Environment&, model::Settings&) {};

class Activation : public ::testing::TestWithParam<Case> {};

// Builds the default situation, lets the case change it, activates once and compares the report
// field by field. A case cannot expect an error: the outcome must be a report, even when it
// carries warnings.
TEST_P(Activation, Outcome) {
  const Case& c = GetParam();
  FakeSystem fake;
  // Both programs exist in each case, so the outcome depends on processes, ports and settings and
  // not on a missing file.
  fake.add_file(kExe);
  fake.add_file(kOtherExe);
  model::Version version = version_12();
  model::Environment env = environment();
  model::Settings settings = quick_settings();
  c.setup(fake, version, env, settings);

  auto report = activate(fake, env, version, settings);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->environment, "Produção");
  EXPECT_EQ(report->version, version.label);
  EXPECT_EQ(report->killed, c.killed);
  EXPECT_EQ(report->already_running, c.already_running);
  EXPECT_EQ(report->started_pid, c.started_pid);
  // Derived from the expected route, so a case cannot ask for a route without an opened browser or
  // the reverse.
  EXPECT_EQ(report->browser_opened, c.route.has_value());
  EXPECT_EQ(report->browser_route, c.route);
  EXPECT_EQ(report->opened_url, c.opened_url);
  EXPECT_EQ(report->warnings, c.warnings);
  // The killed list is only what the report claims; this looks in the fake's process table to see
  // that the spared ones are still there.
  for (std::uint32_t pid : c.left_running) {
    const auto table = fake.table();
    EXPECT_TRUE(std::any_of(table.begin(), table.end(), [&](auto& p) { return p.pid == pid; }))
        << pid;
  }
  if (c.opened_url) {
    // The list must hold exactly one entry, the address paired with the configured browser, so a
    // second opening would fail too. The decltype spares the test from naming the entry type.
    EXPECT_EQ(fake.opened(), (decltype(fake.opened()){{*c.opened_url, settings.browser_path}}));
  }
}

const std::uint32_t kStarted = 7000;  // the fake's first pid

INSTANTIATE_TEST_SUITE_P(Fake, Activation,
                         ::testing::Values(
                             Case{"NothingRunsStartsAndOpens",
                                  kNoSetup,
                                  {},
                                  false,
                                  kStarted,
                                  BrowserRoute::Default,
                                  kUrl,
                                  {}},
                             Case{"KeepsTheOneAnsweringAgentOfThisProgram",
                                  [](FakeSystem& f, auto&, auto&, auto&) {
                                    f.add_process({40, "web-agent", kExe}, 21021);
                                  },
                                  {},
                                  true,
                                  std::nullopt,
                                  BrowserRoute::Default,
                                  kUrl,
                                  {},
                                  {40}},
                             Case{"RestartsTheAgentOfThisProgramWhenItsPortIsSilent",
                                  [](FakeSystem& f, auto&, auto&, auto&) {
                                    f.add_process({40, "web-agent", kExe});
                                  },
                                  {40},
                                  false,
                                  kStarted,
                                  BrowserRoute::Default,
                                  kUrl,
                                  {}},
                             Case{"StopsBothWhenTwoAgentsRunThisProgram",
                                  [](FakeSystem& f, auto&, auto&, auto&) {
                                    f.add_process({50, "web-agent", kExe}, 21021);
                                    f.add_process({40, "web-agent", kExe}, 21021);
                                  },
                                  {40, 50},
                                  false,
                                  kStarted,
                                  BrowserRoute::Default,
                                  kUrl,
                                  {}},
                             Case{"StopsAnotherVersionByNameOrPathAndLeavesOthers",
                                  [](FakeSystem& f, auto&, auto&, auto&) {
                                    f.add_process({41, "node", "/opt/WebAgent/node"});
                                    f.add_process({40, "web_agent", kOtherExe}, 21021);
                                    f.add_process({42, "bash", "/bin/bash"});
                                  },
                                  {40, 41},
                                  false,
                                  kStarted,
                                  BrowserRoute::Default,
                                  kUrl,
                                  {},
                                  {42}},
                             Case{"KillOthersOffWarnsStartsAgainAndIsReadyAtOnce",
                                  [](FakeSystem& f, auto&, auto&, model::Settings& s) {
                                    s.kill_others = false;
                                    s.start_timeout_ms = 0;
                                    f.add_process({40, "web-agent", kExe}, 21021);
                                  },
                                  {},
                                  false,
                                  kStarted,
                                  BrowserRoute::Default,
                                  kUrl,
                                  {kDisabled, occupied(21021)},
                                  {40}},
                             Case{"OtherOperatingSystemWarnsFirst",
                                  [](FakeSystem& f, model::Version& v, auto&, model::Settings& s) {
                                    v.os = model::OsKind::Windows;
                                    s.kill_others = false;
                                    f.hold_port(21021);
                                  },
                                  {},
                                  false,
                                  kStarted,
                                  BrowserRoute::Default,
                                  kUrl,
                                  {"a versão 1.2.0 está cadastrada para windows, não para esta "
                                   "máquina",
                                   kDisabled, occupied(21021)}},
                             Case{"LinuxVersionNamesLinux",
                                  [](FakeSystem&, model::Version& v, auto&, auto&) {
                                    v.os = model::OsKind::Linux;
                                  },
                                  {},
                                  false,
                                  kStarted,
                                  BrowserRoute::Default,
                                  kUrl,
                                  {"a versão 1.2.0 está cadastrada para linux, não para esta "
                                   "máquina"}},
                             Case{"SurvivorsAreNotCountedAsKilled",
                                  [](FakeSystem& f, auto&, auto&, auto&) {
                                    f.add_process({50, "web-agent", kOtherExe}, std::nullopt, true);
                                    f.add_process({30, "web-agent", kOtherExe});
                                    f.add_process({45, "webagent", std::nullopt}, std::nullopt,
                                                  true);
                                  },
                                  {30},
                                  false,
                                  kStarted,
                                  BrowserRoute::Default,
                                  kUrl,
                                  {"não consegui encerrar o PID 45, 50 a tempo; ele pode disputar "
                                   "a porta"}},
                             Case{"AgentThatNeverAnswersGetsTheReadinessWarningAndNoBrowser",
                                  [](FakeSystem& f, auto&, auto&, model::Settings& s) {
                                    s.start_timeout_ms = 0;
                                    f.on_spawn(SpawnOutcome{.listens = false});
                                  },
                                  {},
                                  false,
                                  kStarted,
                                  std::nullopt,
                                  std::nullopt,
                                  {no_answer("1.2.0", 21021)}},
                             Case{"AnsweringPortWithoutTheProgramInTheTableIsNotReady",
                                  [](FakeSystem& f, auto&, auto&, model::Settings& s) {
                                    s.start_timeout_ms = 0;
                                    f.on_spawn(SpawnOutcome{.shown_exe = kOtherExe});
                                  },
                                  {},
                                  false,
                                  kStarted,
                                  std::nullopt,
                                  std::nullopt,
                                  {no_answer("1.2.0", 21021)}},
                             Case{"AgentThatListensLateIsWaitedFor",
                                  [](FakeSystem& f, auto&, auto&, auto&) {
                                    f.on_spawn(SpawnOutcome{.deaf_probes = 3});
                                  },
                                  {},
                                  false,
                                  kStarted,
                                  BrowserRoute::Default,
                                  kUrl,
                                  {}},
                             Case{"HugeTimeoutsSaturateInsteadOfExpiringAtOnce",
                                  [](FakeSystem& f, auto&, auto&, model::Settings& s) {
                                    s.kill_timeout_ms = UINT64_MAX;
                                    s.start_timeout_ms = UINT64_MAX;
                                    f.on_spawn(SpawnOutcome{.deaf_probes = 1});
                                  },
                                  {},
                                  false,
                                  kStarted,
                                  BrowserRoute::Default,
                                  kUrl,
                                  {}},
                             Case{"OtherPortGoesFirstInTheQuery",
                                  [](FakeSystem&, model::Version& v, model::Environment& e, auto&) {
                                    v.port = 21030;
                                    e.url = " https://h/app?lang=pt&agent-port=1#top ";
                                  },
                                  {},
                                  false,
                                  kStarted,
                                  BrowserRoute::Default,
                                  "https://h/app?agent-port=21030&lang=pt#top",
                                  {}},
                             Case{"DefaultPortOpensTheAddressTrimmedButOtherwiseUnchanged",
                                  [](FakeSystem&, auto&, model::Environment& e, auto&) {
                                    e.url = "\thttps://h/app?agent-port=21030 \n";
                                  },
                                  {},
                                  false,
                                  kStarted,
                                  BrowserRoute::Default,
                                  "https://h/app?agent-port=21030",
                                  {}},
                             Case{"OpenBrowserOffOpensNothingAndSaysNothing",
                                  [](FakeSystem&, auto&, auto&, model::Settings& s) {
                                    s.open_browser = false;
                                  },
                                  {},
                                  false,
                                  kStarted,
                                  std::nullopt,
                                  std::nullopt,
                                  {}},
                             Case{"BrowserFailureBecomesAWarning",
                                  [](FakeSystem& f, auto&, auto&, auto&) {
                                    f.on_open_url(std::unexpected(LaunchError::browser("x")));
                                  },
                                  {},
                                  false,
                                  kStarted,
                                  std::nullopt,
                                  std::nullopt,
                                  {kBrowserFailed}},
                             Case{"AnAddressThatIsNoLongerValidNeverReachesTheBrowser",
                                  [](FakeSystem&, auto&, model::Environment& e, auto&) {
                                    e.url = "javascript:alert(1)";
                                  },
                                  {},
                                  false,
                                  kStarted,
                                  std::nullopt,
                                  std::nullopt,
                                  {kBrowserFailed}},
                             Case{"ConfiguredBrowserRouteIsReported",
                                  [](FakeSystem& f, auto&, auto&, model::Settings& s) {
                                    s.browser_path = "/Applications/Firefox.app";
                                    f.on_open_url(BrowserRoute::Tab);
                                  },
                                  {},
                                  false,
                                  kStarted,
                                  BrowserRoute::Tab,
                                  kUrl,
                                  {}},
                             Case{"NeverStopsItsOwnProcess",
                                  [](FakeSystem& f, auto&, auto&, auto&) {
                                    f.add_process({static_cast<std::uint32_t>(::getpid()),
                                                   "web-agent", "/x/web-agent"});
                                  },
                                  {},
                                  false,
                                  kStarted,
                                  BrowserRoute::Default,
                                  kUrl,
                                  {},
                                  {static_cast<std::uint32_t>(::getpid())}},
                             Case{"NamesThatNormaliseToNothingAreIgnored",
                                  [](FakeSystem& f, auto&, auto&, model::Settings& s) {
                                    s.agent_process_names = {"", ".hidden"};
                                    f.add_process({40, ".cache", "/usr/bin/.cache"});
                                    f.add_process({41, "", std::nullopt});
                                  },
                                  {},
                                  false,
                                  kStarted,
                                  BrowserRoute::Default,
                                  kUrl,
                                  {},
                                  {40, 41}}),
                         corvale::testing::CaseName());

// The full call log shows what the report cannot: a kept agent costs one look at the table and one
// probe, with no terminate, no spawn and no second readiness check. No browser is configured,
// which the log writes as "browser=-".
TEST(ActivationCalls, KeptAgentStartsNothing) {
  FakeSystem fake;
  fake.add_file(kExe);
  fake.add_process({40, "web-agent", kExe}, 21021);
  ASSERT_TRUE(activate(fake, environment(), version_12(), quick_settings()).has_value());
  EXPECT_EQ(fake.calls(),
            (std::vector<std::string>{"exe_exists /lib/1.2/web-agent", "snapshot",
                                      "port_open 21021", "open_url " + kUrl + " browser=-"}));
}

// Fixes the order of a complete switch. The old agent goes before the first probe, or its own port
// would be reported as busy. After the start, an early failure is asked for before the port is
// probed, and the table is read only once the port answers. The browser comes last, when the page
// can reach the agent.
TEST(ActivationCalls, FullSwitchInOrder) {
  FakeSystem fake;
  fake.add_file(kExe);
  fake.add_process({40, "web-agent", kOtherExe}, 21021);
  model::Settings settings = quick_settings();
  // An unusual value, so that wait=2500 in the log proves the setting is handed through.
  settings.kill_timeout_ms = 2500;
  settings.browser_path = "/usr/bin/firefox";
  ASSERT_TRUE(activate(fake, environment(), version_12(), settings).has_value());
  EXPECT_EQ(fake.calls(), (std::vector<std::string>{
                              "exe_exists /lib/1.2/web-agent", "snapshot", "terminate 40 wait=2500",
                              "port_open 21021", "spawn /lib/1.2/web-agent --tray --port 21021",
                              "startup_failure 7000", "port_open 21021", "snapshot",
                              "open_url " + kUrl + " browser=/usr/bin/firefox"}));
}

// Measures the rhythm of the readiness checks with the real clock, first with an agent that is
// deaf for two probes and then with one that answers at once.
TEST(ActivationCalls, ReadinessChecksOnceAtOnceThenEvery150ms) {
  FakeSystem fake;
  fake.add_file(kExe);
  fake.on_spawn(SpawnOutcome{.deaf_probes = 2});
  const auto before = std::chrono::steady_clock::now();
  auto report = activate(fake, environment(), version_12(), quick_settings());
  const auto took = std::chrono::steady_clock::now() - before;
  ASSERT_TRUE(report.has_value());
  const auto calls = fake.calls();
  // One probe before the start looks for a busy port; after it come two deaf ones and one that is
  // answered.
  EXPECT_EQ(std::count(calls.begin(), calls.end(), "port_open 21021"), 1 + 3);
  // Three checks have two pauses between them, 2 × 150 = 300 ms. The upper bound leaves room for a
  // slow machine but stays below the 1000 ms timeout.
  EXPECT_GE(took, std::chrono::milliseconds(300));
  EXPECT_LT(took, std::chrono::milliseconds(900));
  EXPECT_GE(report->elapsed_ms, 300u);

  // An agent that answers at once is seen without any wait before the first check.
  FakeSystem prompt;
  prompt.add_file(kExe);
  prompt.on_spawn(SpawnOutcome{});
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(activate(prompt, environment(), version_12(), quick_settings()).has_value());
  // A single 150 ms pause before the first check would already break this bound.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(120));
}

// A well-formed address with the wrong scheme is refused as well, and the rest of the activation
// still succeeds.
TEST(ActivationCalls, InvalidAddressIsNeverHandedToTheBrowser) {
  FakeSystem fake;
  fake.add_file(kExe);
  model::Environment env = environment();
  env.url = "ftp://erp.example.com/";
  auto report = activate(fake, env, version_12(), quick_settings());
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->warnings, std::vector<std::string>{kBrowserFailed});
  // The warning alone would look the same if the browser had been tried and had failed; the empty
  // list shows that it was never asked.
  EXPECT_TRUE(fake.opened().empty());
}

// The fake is not given kExe. The check for it must come first, because stopping the running agent
// and then finding nothing to start would leave the user with no agent at all.
TEST(ActivationErrors, MissingExecutableStopsBeforeAnythingElse) {
  FakeSystem fake;
  fake.add_process({40, "web-agent", kOtherExe});
  auto report = activate(fake, environment(), version_12(), quick_settings());
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().message(), "o executável não foi encontrado: /lib/1.2/web-agent");
  EXPECT_EQ(fake.calls(), std::vector<std::string>{"exe_exists /lib/1.2/web-agent"});
  // The old version's agent is still running.
  EXPECT_EQ(fake.table().size(), 1u);
}

// The old agent is stopped before the new one is started, so when the start fails neither is left.
// Nothing brings the old one back.
TEST(ActivationErrors, FailedStartIsPassedOnAndStoppedAgentsStayStopped) {
  FakeSystem fake;
  fake.add_file(kExe);
  fake.add_process({40, "web-agent", kOtherExe});
  fake.on_spawn(SpawnOutcome{.error = LaunchError::spawn("/lib/1.2/web-agent --tray: boom")});
  auto report = activate(fake, environment(), version_12(), quick_settings());
  ASSERT_FALSE(report.has_value());
  // The whole error is compared, not just its message: the launcher returns what spawn gave it
  // without rewording.
  EXPECT_EQ(report.error(), LaunchError::spawn("/lib/1.2/web-agent --tray: boom"));
  EXPECT_TRUE(fake.table().empty());
  EXPECT_TRUE(fake.opened().empty());
}

// Here the process does start but then reports a failure, which differs from a spawn that never
// worked: there is a pid to clean up and output to explain.
TEST(ActivationErrors, StartupFailureStopsThePidAndExplains) {
  FakeSystem fake;
  fake.add_file(kExe);
  // Line breaks and the pause prompt are what a console script leaves behind; the explanation must
  // pick out the busy port and show neither.
  fake.on_spawn(SpawnOutcome{.startup_failure = "Error: listen EADDRINUSE 127.0.0.1:21021\r\n"
                                                "Press any key to continue . . ."});
  model::Settings settings = quick_settings();
  settings.kill_timeout_ms = 1234;
  auto report = activate(fake, environment(), version_12(), settings);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().kind, LaunchError::Kind::Failure);
  EXPECT_EQ(report.error().message(),
            "O WebAgent 1.2.0 não conseguiu ouvir na porta: outro programa (talvez outro WebAgent) "
            "já está usando. Feche-o ou troque a porta da versão.");
  const auto calls = fake.calls();
  // Stopping the failed process is the last call, with the configured kill timeout, so no browser
  // is opened after it.
  EXPECT_EQ(calls.back(), "terminate 7000 wait=1234");
  EXPECT_TRUE(fake.table().empty());
}

// Checks the translation of an agent's raw output into one sentence for the user. Several rules
// can fit the same text, and then their order decides.
TEST(ExplainAgentFailure, FirstMatchingRuleWins) {
  // Matching ignores case and looks inside words: "Settlsopt" contains "tls" and counts as a
  // certificate failure. The browser rule goes before the certificate one, as the text naming both
  // shows. Pause prompts in English and Portuguese are removed and runs of white space, including
  // U+00A0 and U+2003, become one space, so "boom", two such spaces and "crash" are quoted as
  // “boom crash”. If nothing remains, the sentence says that no reason was given.
  const std::pair<std::string_view, std::string> cases[] = {
      {"Error: listen EADDRINUSE: address already in use :::21021",
       "O WebAgent 1.1.5 não conseguiu ouvir na porta: outro programa (talvez outro WebAgent) já "
       "está usando. Feche-o ou troque a porta da versão."},
      {"the Port 21021 is in use",
       "O WebAgent 1.1.5 não conseguiu ouvir na porta: outro programa "
       "(talvez outro WebAgent) já está usando. Feche-o ou troque a "
       "porta da versão."},
      {"Press any key to continue . . .\r\n\n",
       "O WebAgent 1.1.5 parou ao iniciar sem dizer o motivo."},
      {"", "O WebAgent 1.1.5 parou ao iniciar sem dizer o motivo."},
      {"ACESSO NEGADO",
       "O WebAgent 1.1.5 não teve permissão para iniciar. Confira o antivírus ou "
       "reimporte a versão em Versões."},
      {"open: Permission denied",
       "O WebAgent 1.1.5 não teve permissão para iniciar. Confira o "
       "antivírus ou reimporte a versão em Versões."},
      {"  TLS   handshake\n failed  Pressione qualquer tecla para continuar. . .",
       "O WebAgent 1.1.5 falhou no certificado de segurança: “TLS handshake failed”. Reimporte a "
       "versão em Versões."},
      {"Settlsopt",
       "O WebAgent 1.1.5 falhou no certificado de segurança: “Settlsopt”. Reimporte a "
       "versão em Versões."},
      {"No valid browser found; certificate",
       "O WebAgent 1.1.5 não encontrou um navegador que saiba "
       "abrir. Instale o Edge, o Chrome ou o Firefox, ou "
       "escolha um deles em Configurações → Navegador."},
      {"boom\u00a0\u2003crash Press any key to continue...",
       "O WebAgent 1.1.5 parou com um erro: “boom crash”."},
  };
  for (const auto& [output, expected] : cases) {
    EXPECT_EQ(explain_agent_failure(output, "1.1.5"), expected) << output;
  }
}

// Comparing the dumped text instead of single values also fixes the order of the keys and shows
// that absent values are written as null, not left out.
TEST(ActivationReportJson, ElevenKeysInOrderWithNulls) {
  ActivationReport empty;
  empty.environment = "Produção";
  empty.version = "1.2.0";
  empty.elapsed_ms = 12;
  EXPECT_EQ(to_json(empty).dump(),
            R"({"environment":"Produção","version":"1.2.0","port":21021,"killed":[],)"
            R"("alreadyRunning":false,"startedPid":null,"browserOpened":false,"browserRoute":null,)"
            R"("openedUrl":null,"warnings":[],"elapsedMs":12})");
  // Starts as a copy, so environment, version and elapsedMs keep their values and the expected
  // text differs only in what is set below.
  ActivationReport full = empty;
  full.port = 21030;
  full.killed = {3, 9};
  full.started_pid = 77;
  full.browser_opened = true;
  full.browser_route = BrowserRoute::Configured;
  full.opened_url = "https://h/?agent-port=21030";
  full.warnings = {"a", "b"};
  EXPECT_EQ(
      to_json(full).dump(),
      R"({"environment":"Produção","version":"1.2.0","port":21030,"killed":[3,9],)"
      R"("alreadyRunning":false,"startedPid":77,"browserOpened":true,"browserRoute":"configured",)"
      R"("openedUrl":"https://h/?agent-port=21030","warnings":["a","b"],"elapsedMs":12})");
  // The remaining two routes, so that each of the three has its JSON word checked.
  full.browser_route = BrowserRoute::Tab;
  EXPECT_EQ(to_json(full)["browserRoute"], "tab");
  full.browser_route = BrowserRoute::Default;
  EXPECT_EQ(to_json(full)["browserRoute"], "default");
}

// The real thing: real processes seen through the test's own folder, stand-in agents, and a fake
// "xdg-open" first on PATH. Agents outside the folder are never listed or stopped.
class RealActivation : public ::testing::Test {
 protected:
  // Prepares the temporary world before anything is started: child processes inherit the
  // environment as it is when they start, so the variables have to be in place first.
  void SetUp() override {
    opened_file_ = dir_ / "opened.txt";
    // The script has the path of opened_file_ written into it, so that must be set beforehand. It
    // appends each argument on a line of its own, which makes a second opening or an extra
    // argument visible.
    corvale::testing::write_script(dir_ / "bin" / "xdg-open",
                                   "printf '%s\\n' \"$@\" >> \"" + opened_file_.string() + "\"");
    // The old PATH is read before it is replaced and stays behind the new folder, so other
    // commands are still found.
    path_.emplace("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
    home_.emplace("HOME", dir_.path().string());
    // Keeps the tests away from the user's own data: a CORVALE_HOME that is not blank wins over
    // HOME.
    corvale_home_.emplace("CORVALE_HOME", (dir_ / "data").string());
    // A free port keeps the tests clear of an agent that may be running on the default one.
    port_ = corvale::testing::free_port();
    // Real processes need longer than the fake. These are upper limits, so a quick agent does not
    // make the test slower.
    settings_.start_timeout_ms = 5000;
    settings_.kill_timeout_ms = 3000;
    env_.name = "Homologação";
    env_.url = "https://erp.example.com/webapp";
  }
  // Runs even when an ASSERT ended the test early, and before the members are destroyed, so the
  // processes are gone by the time the folders go.
  void TearDown() override {
    corvale::testing::kill_processes_under(dir_.path());
    corvale::testing::kill_processes_under(outside_.path());
  }

  model::Version version(const std::string& label) {
    model::Version v;
    v.id = label;
    v.label = label;
    v.executable = corvale::testing::install_standin(dir_ / "lib" / label, "web-agent");
    v.port = port_;
    return v;
  }

  // The opener runs on its own: its file may exist before its line is written.
  std::vector<std::string> opened() {
    // A final newline marks a complete line. If none appears within five seconds the method
    // returns what it has, and the caller's comparison fails instead of the test hanging.
    corvale::testing::wait_until(
        [&] {
          const std::string text = corvale::testing::read_file(opened_file_);
          return !text.empty() && text.back() == '\n';
        },
        std::chrono::seconds(5));
    std::vector<std::string> lines;
    std::ifstream in(opened_file_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // The address in env_ has no query, so the parameter starts one: port 50123 gives
  // "/webapp?agent-port=50123" at its end.
  std::string expected_url() const { return env_.url + "?agent-port=" + std::to_string(port_); }

  // Must stay above system_, which is built from this folder's path; members are initialised in
  // the order they are declared.
  TempFolder dir_;
  TempFolder outside_;  // the test's too, but not the folder the activation sees
  fs::path opened_file_;
  // Optional because their values contain paths that SetUp works out. Declared after dir_, they
  // are destroyed before it.
  std::optional<ScopedEnv> path_, home_, corvale_home_;
  std::uint16_t port_ = 0;
  model::Settings settings_;
  model::Environment env_;
  FolderSystem system_{dir_.path()};
};

// Follows one activation from an empty folder to the opened page, checking the report against the
// process, the port and the opener's file.
TEST_F(RealActivation, StartsTheAgentWaitsForItAndOpensTheBrowser) {
  const model::Version v = version("1.2.0");
  auto report = activate(system_, env_, v, settings_);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->warnings, std::vector<std::string>{});
  ASSERT_TRUE(report->started_pid.has_value());
  EXPECT_TRUE(corvale::testing::process_alive(*report->started_pid));
  EXPECT_TRUE(system_.port_open(port_));
  EXPECT_EQ(report->browser_route, BrowserRoute::Default);
  EXPECT_EQ(report->opened_url, expected_url());
  // Exactly one line: the opener ran once, with the address as its single argument.
  EXPECT_EQ(opened(), std::vector<std::string>{expected_url()});
  // The new agent must be recognisable by the default names, or the next activation could neither
  // keep nor stop it.
  const auto agents = procs::find_agents(system_.snapshot(), settings_.agent_process_names);
  EXPECT_TRUE(std::any_of(agents.begin(), agents.end(),
                          [&](const ProcInfo& p) { return p.pid == *report->started_pid; }));
}

// Activates the same version twice. The second run must find the first run's process through the
// real table and port and leave it alone.
TEST_F(RealActivation, KeepsTheAnsweringAgentOfTheSameProgram) {
  const model::Version v = version("1.2.0");
  auto first = activate(system_, env_, v, settings_);
  // Both parts are checked because the pid is read again at the end of the test.
  ASSERT_TRUE(first.has_value() && first->started_pid.has_value());
  auto second = activate(system_, env_, v, settings_);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_TRUE(second->already_running);
  EXPECT_EQ(second->started_pid, std::nullopt);
  EXPECT_EQ(second->killed, std::vector<std::uint32_t>{});
  EXPECT_TRUE(second->browser_opened);
  EXPECT_TRUE(corvale::testing::process_alive(*first->started_pid));
}

// Switches between two real versions on one port, which works only if the old process has really
// ended before the new one starts.
TEST_F(RealActivation, StopsTheAgentOfAnotherVersion) {
  const model::Version old_version = version("1.1.0");
  const model::Version new_version = version("1.2.0");
  auto first = activate(system_, env_, old_version, settings_);
  ASSERT_TRUE(first.has_value() && first->started_pid.has_value());
  auto second = activate(system_, env_, new_version, settings_);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->killed, std::vector<std::uint32_t>{*first->started_pid});
  EXPECT_FALSE(corvale::testing::process_alive(*first->started_pid));
  // No busy-port warning either, so the port was free again when it was probed.
  EXPECT_EQ(second->warnings, std::vector<std::string>{});
  ASSERT_TRUE(second->started_pid.has_value());
  EXPECT_TRUE(corvale::testing::process_alive(*second->started_pid));
}

// Guards the machine the tests run on: an agent that would be stopped by its name must survive
// when it lies outside the activation's folder.
TEST_F(RealActivation, LeavesAgentsOutsideItsFolderAlone) {
  const fs::path decoy_program =
      corvale::testing::install_standin(outside_ / "web-agent", "web-agent");
  // Started through RealSystem, and on another port, so that it cannot cause a busy-port warning
  // or answer in place of the agent under test.
  auto decoy = RealSystem().spawn(
      {decoy_program, {"--tray", "--port", std::to_string(corvale::testing::free_port())}});
  ASSERT_TRUE(decoy.has_value()) << decoy.error().message();
  auto first = activate(system_, env_, version("1.1.0"), settings_);
  ASSERT_TRUE(first.has_value() && first->started_pid.has_value());

  // With the setting off nothing would be stopped and the decoy's survival would prove nothing.
  ASSERT_TRUE(settings_.kill_others);
  auto second = activate(system_, env_, version("1.2.0"), settings_);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->killed, std::vector<std::uint32_t>{*first->started_pid});
  EXPECT_TRUE(corvale::testing::process_alive(*decoy));
  // Handed the decoy's pid directly, the seam still does not stop it.
  const std::uint32_t pids[] = {*decoy};
  // terminate returns the pids that are still running, so getting the decoy back means it was
  // refused.
  EXPECT_EQ(system_.terminate(pids, std::chrono::milliseconds(0)),
            std::vector<std::uint32_t>{*decoy});
  EXPECT_TRUE(corvale::testing::process_alive(*decoy));

  // The count of one shows that the decoy was still running until this point and that it can be
  // stopped when the right folder is given.
  EXPECT_EQ(corvale::testing::kill_processes_under(outside_.path()), 1);
  EXPECT_FALSE(corvale::testing::process_alive(*decoy));
}

TEST_F(RealActivation, AgentThatNeverListensGivesTheReadinessWarning) {
  ScopedEnv deaf("CORVALE_STANDIN_NO_LISTEN", "1");
  settings_.start_timeout_ms = 400;
  const model::Version v = version("1.2.0");
  auto report = activate(system_, env_, v, settings_);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->warnings, std::vector<std::string>{no_answer("1.2.0", port_)});
  EXPECT_FALSE(report->browser_opened);
  // The whole timeout was used before giving up.
  EXPECT_GE(report->elapsed_ms, 400u);
  // Looks at the file directly, since opened() would wait five seconds for a line that must not
  // come.
  EXPECT_FALSE(fs::exists(opened_file_));
}

TEST_F(RealActivation, AgentThatListensLateIsWaitedFor) {
  // Half a second spans several readiness checks but is far below the 5000 ms limit from SetUp.
  ScopedEnv late("CORVALE_STANDIN_LISTEN_DELAY_MS", "500");
  const model::Version v = version("1.2.0");
  auto report = activate(system_, env_, v, settings_);
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_EQ(report->warnings, std::vector<std::string>{});
  EXPECT_TRUE(report->browser_opened);
  // Together with the empty warning list this shows that the launcher waited for the port instead
  // of opening the page early.
  EXPECT_GE(report->elapsed_ms, 500u);
}

}  // namespace
}  // namespace corvale::launcher
