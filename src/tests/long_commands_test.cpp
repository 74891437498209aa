#include "main/long_commands.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <stdexcept>
#include <thread>

#include "backend_fixture.hpp"
#include "folder_system.hpp"
#include "json_write.hpp"
#include "library.hpp"
#include "library_import.hpp"
#include "main/long_work.hpp"
#include "main/provision.hpp"
#include "printers.hpp"
#include "service.hpp"
#include "standin.hpp"
#include "webapp_server.hpp"

namespace corvale::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using testing::BackendFixture;
using testing::FakeSystem;
using testing::RecordingEvents;

std::string text_of(const Reply& reply) {
  return json_write::compact_text(reply ? *reply : reply.error());
}

// An error object with a message and nothing else, so equality with it also proves that no code or
// suggestion was added.
json rejection(std::string message) {
  return json{{"message", std::move(message)}};
}

model::Version version(std::string id, std::string label, fs::path executable) {
  model::Version v;
  v.id = std::move(id);
  v.label = std::move(label);
  v.executable = std::move(executable);
  v.created_at = 500;
  return v;
}

// Without a version id the environment is unassigned, and activating it has to read the WebApp to
// choose one. With an id that reading is not needed for the choice.
model::Config one_environment(std::string url, std::vector<model::Version> versions,
                              std::optional<std::string> version_id) {
  model::Config config;
  model::Environment e;
  e.id = "env";
  e.name = "Produção";
  e.url = std::move(url);
  e.version_id = std::move(version_id);
  e.created_at = 1000;
  config.environments.push_back(e);
  config.versions = std::move(versions);
  return config;
}

// Works on the ordered JSON type, which keeps keys as they were inserted. The plain type sorts
// them, and the order of the answer could not be checked.
std::vector<std::string> keys_of(const nlohmann::ordered_json& object) {
  std::vector<std::string> keys;
  for (const auto& item : object.items()) keys.push_back(item.key());
  return keys;
}

// The report's keys in the order they are written. The list has no entry for an automatic choice,
// which is added at the end only when one was made.
const std::vector<std::string> kReportKeys{
    "environment",   "version",      "port",      "killed",   "alreadyRunning", "startedPid",
    "browserOpened", "browserRoute", "openedUrl", "warnings", "elapsedMs"};

// A world whose process table cannot be read: the fault escapes from inside the switch.
class BrokenSystem final : public launcher::System {
 public:
  std::vector<procs::ProcInfo> snapshot() const override {
    throw std::runtime_error("tabela de processos ilegível");
  }
  // The remaining operations answer plain values or success, so the snapshot is the single source
  // of a fault.
  std::vector<std::uint32_t> terminate(std::span<const std::uint32_t>,
                                       std::chrono::milliseconds) const override {
    return {};
  }
  std::expected<std::uint32_t, launcher::LaunchError> spawn(
      const launcher::LaunchPlan&) const override {
    return 1;
  }
  std::expected<launcher::BrowserRoute, launcher::LaunchError> open_url(
      std::string_view, const std::optional<fs::path>&) const override {
    return launcher::BrowserRoute::Default;
  }
  bool exe_exists(const fs::path&) const override { return true; }
  bool port_open(std::uint16_t) const override { return true; }
  std::optional<std::string> startup_failure(std::uint32_t) const override { return std::nullopt; }
};

// ---- activate -----------------------------------------------------------------------------------

class Activate : public ::testing::Test {
 protected:
  static constexpr const char* kAgent = "/opt/agent/web-agent";
  // The agent's path is also added to the fake's files. Without that the launch would stop at the
  // check that the program exists.
  Activate()
      : fixture(one_environment("https://erp.example/webapp", {version("v1", "1.0.23", kAgent)},
                                "v1")) {
    system.add_file(kAgent);
  }
  Reply run(const std::string& id = "env") {
    return activate_work(&fixture.state(), events, system, id);
  }

  BackendFixture fixture;
  FakeSystem system;
  RecordingEvents events;
};

TEST_F(Activate, SwitchesStampsTheEnvironmentAndAnswersTheReport) {
  const std::uint64_t before = now_ms();
  const Reply reply = run();
  ASSERT_TRUE(reply) << text_of(reply);
  EXPECT_EQ(keys_of(*reply), kReportKeys);  // nothing was chosen automatically
  EXPECT_EQ((*reply)["environment"], "Produção");
  EXPECT_EQ((*reply)["version"], "1.0.23");
  ASSERT_EQ(system.spawned().size(), 1u);
  EXPECT_EQ(system.spawned()[0].program, fs::path(kAgent));
  // The number is the process id the fake hands out, so the report passes on what the launch
  // returned.
  EXPECT_EQ((*reply)["startedPid"], 7000);
  const auto stamped = fixture.stored().environments[0].last_used_at;
  ASSERT_TRUE(stamped);
  EXPECT_GE(*stamped, before);
  EXPECT_TRUE(events.events().empty());  // activate itself emits nothing
  // Released at the end: the next activation runs.
  EXPECT_TRUE(run());
}

TEST_F(Activate, AnAutomaticChoiceIsTheLastKeyOfTheAnswer) {
  testing::WebAppServer server;
  // The page names server version 10.2.0 in a header, and that leads to a requirement of agent
  // 1.1.0 or later. The registered 1.1.3 meets it and can be chosen without a download.
  server.route("/webapp",
               testing::answer("<html></html>", "text/html", {{"x-server-version", "10.2.0"}}));
  BackendFixture unassigned(
      one_environment(server.url("/webapp"), {version("v2", "1.1.3", kAgent)}, std::nullopt));
  const Reply reply = activate_work(&unassigned.state(), events, system, "env");
  ASSERT_TRUE(reply) << text_of(reply);
  std::vector<std::string> keys = kReportKeys;
  keys.push_back("autoAssigned");
  EXPECT_EQ(keys_of(*reply), keys);
  EXPECT_EQ((*reply)["autoAssigned"], "WebAgent 1.1.3 escolhido automaticamente — " +
                                          agentver::Requirement::at_least({1, 1, 0}).describe() +
                                          ".");
  // The choice is saved with the environment, so it is settled for later activations as well.
  EXPECT_EQ(unassigned.stored().environments[0].version_id, "v2");
}

TEST_F(Activate, TheNeedsVersionErrorPassesUnchanged) {
  testing::WebAppServer server;
  server.route("/webapp",
               testing::answer("<html></html>", "text/html", {{"x-server-version", "10.2.0"}}));
  // Agent 1.0.20 is below the 1.1.0 that this server version asks for, so nothing registered fits.
  // Downloads are switched off next, which leaves asking the user as the way out.
  model::Config config =
      one_environment(server.url("/webapp"), {version("old", "1.0.20", kAgent)}, std::nullopt);
  config.settings.download_missing = false;
  BackendFixture unassigned(config);
  const Reply reply = activate_work(&unassigned.state(), events, system, "env");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error()["code"], "needs_version");
  // The version on hand is offered as a suggestion although it does not meet the requirement. The
  // empty call list shows that the system was not touched before the user decides.
  EXPECT_EQ(reply.error()["suggested"], "old");
  EXPECT_TRUE(system.calls().empty());
}

TEST_F(Activate, ATricklingWebAppEndsTheReadingInTimeAndFreesTheSwitch) {
  // The first reading meets a WebApp that sends a byte at a time, the second a prompt one.
  const auto trickling = [](std::string body) {
    // The body is padded to 4000 bytes and sent one byte every 50 ms, which would take 200
    // seconds. Data keeps arriving, so a timeout on silence alone would not end it.
    body.resize(4000, ' ');
    return testing::answer(std::move(body)).in_pieces(1, 50ms);
  };
  testing::WebAppServer server;
  // Each address has a list of two replies, used one after the other: the slow one for the first
  // activation and the prompt one for the second.
  server.route(
      "/webapp/settings.json",
      std::vector<testing::Reply>{trickling("{}"), testing::Reply().with_status(404, "Not Found")});
  server.route("/webapp",
               std::vector<testing::Reply>{trickling("<html></html>"),
                                           testing::answer("<html></html>", "text/html",
                                                           {{"x-server-version", "10.2.0"}})});
  model::Config config = one_environment(
      server.url("/webapp"), {version("old", "1.0.20", kAgent), version("new", "1.1.3", kAgent)},
      std::nullopt);
  config.settings.download_missing = false;
  BackendFixture unassigned(config);
  // The gap of 50 ms stays far below the 5 s read timeout, so that limit is not reached. A request
  // ends after 400 ms instead, and two of them take about 800 ms, within the 1 s allowed for the
  // whole reading.
  const webapp::Limits limits{
      .read_timeout = 5s, .request_deadline = 400ms, .reading_deadline = 1s};

  const Reply first = activate_work(&unassigned.state(), events, system, "env", limits);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error()["code"], "needs_version");
  const std::string message = first.error()["message"];
  // The message must explain both failed readings, first settings.json and then the page, each
  // with its address. The checks look for parts of the text, as the end comes from the transport.
  EXPECT_NE(message.find(" Leitura do WebApp: settings.json não lido — falha ao ler " +
                         server.url("/webapp/settings.json") + ": "),
            std::string::npos)
      << message;
  EXPECT_NE(
      message.find("; página do WebApp não lida — falha ao ler " + server.url("/webapp") + ": "),
      std::string::npos)
      << message;
  EXPECT_NE(message.find("timed out"), std::string::npos) << message;

  // Uses the same state as the first call. It could not succeed if the timed-out activation had
  // kept the switch lock.
  const Reply second = activate_work(&unassigned.state(), events, system, "env", limits);
  ASSERT_TRUE(second) << text_of(second);
  EXPECT_EQ((*second)["version"], "1.1.3");
}

TEST_F(Activate, AnUnknownEnvironmentIsRefusedBeforeAnythingIsTouched) {
  const Reply reply = run("nope");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), rejection("ambiente não encontrado"));
  // An empty call list means that not even the process table was read, so no running agent could
  // have been stopped.
  EXPECT_TRUE(system.calls().empty());
}

TEST_F(Activate, ALaunchErrorEndsItAndLeavesLastUsedAlone) {
  // A second fake without the agent's file replaces the one prepared by the fixture, so the launch
  // fails on a program that is registered but missing.
  FakeSystem empty;  // the agent program is not there
  const Reply reply = activate_work(&fixture.state(), events, empty, "env");
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            rejection(launcher::LaunchError::executable_not_found(kAgent).message()));
  // The last use is written after a successful launch, so a failed one must leave it unset.
  EXPECT_FALSE(fixture.stored().environments[0].last_used_at);
}

TEST_F(Activate, AFailedFinalSaveDropsTheReport) {
  // The configuration file's place is taken by a folder: the save's rename cannot replace it.
  fs::remove(fixture.config_path());
  // The folder has something in it, so it cannot be replaced by a file, and the save fails at its
  // last step, after the agent has started.
  fs::create_directories(fixture.config_path() / "occupied");
  const Reply reply = run();
  ASSERT_FALSE(reply);
  const std::string message = reply.error()["message"];
  EXPECT_TRUE(message.starts_with("falha de I/O em ")) << message;
  EXPECT_EQ(keys_of(reply.error()), std::vector<std::string>{"message"});
  EXPECT_EQ(system.spawned().size(), 1u);  // the agent was started all the same
}

TEST_F(Activate, IsRefusedWhileAnotherHoldsTheSwitchOrAfterOneBrokeIt) {
  {
    // Held by this same thread, which works because the activation tries the lock instead of
    // waiting for it. The inner scope ends the hold, so the second refusal below is due to the
    // mark alone.
    auto other = fixture.state().switch_lock.try_lock();
    ASSERT_TRUE(other);
    const Reply reply = run();
    ASSERT_FALSE(reply);
    EXPECT_EQ(reply.error(), rejection(std::string(kSwitchBusy)));
  }
  fixture.state().switch_lock.mark_broken();
  const Reply reply = run();
  ASSERT_FALSE(reply);
  // A broken lock gives the same text as a busy one, so the caller cannot tell the two apart by
  // the message.
  EXPECT_EQ(reply.error(), rejection(std::string(kSwitchBusy)));
  EXPECT_TRUE(system.calls().empty());
  // A marked switch lock is free again after the refusal, and the mark stays.
  EXPECT_TRUE(fixture.state().switch_lock.try_lock());
  EXPECT_TRUE(fixture.state().switch_lock.broken());
}

TEST_F(Activate, AFaultInsideTheSwitchMarksItAndIsReportedWithTheFixedText) {
  desktop::Runtime runtime(2, 4);
  const BrokenSystem broken;
  // Runs an activation the way the command does: a task on the runtime that waits for blocking
  // work. The promise turns the callback into a result, and waiting for it keeps the captured
  // references alive until the reply is there.
  auto run_task_here = [&](const launcher::System& world) {
    std::promise<Reply> done;
    run_task(
        &runtime, kActivateFailed,
        [&] {
          return await_blocking(runtime, kActivateFailed, [&] {
            return activate_work(&fixture.state(), events, world, "env");
          });
        },
        [&](const Reply& reply) { done.set_value(reply); });
    return done.get_future().get();
  };

  const Reply failed = run_task_here(broken);
  ASSERT_FALSE(failed);
  // The fixed text comes first and the exception's own text follows, so the cause is not lost on
  // the way out of the pool.
  EXPECT_EQ(failed.error(),
            rejection("a troca falhou inesperadamente: tabela de processos ilegível"));

  // Every later activation is refused; the service mutex was not held, so the rest goes on.
  const Reply later = run_task_here(system);
  // This run uses the healthy fake, so the refusal comes from the mark left by the first run and
  // not from a new fault.
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error(), rejection(std::string(kSwitchBusy)));
  EXPECT_TRUE(lock_service(fixture.state()));
  EXPECT_TRUE(scan_work(&fixture.state()));
}

TEST(ActivateAgent, StartsTheRealStandInAndLeavesItRunning) {
  const testing::TempFolder programs;
  const fs::path agent = testing::install_standin(programs / "agents", "web-agent", "1.0.23");
  model::Version v = version("v1", "1.0.23", agent);
  // A port that is free now lets the check below tell that this agent opened it and not some other
  // program.
  v.port = testing::free_port();
  model::Config config = one_environment("https://erp.example/webapp", {v}, "v1");
  // This test starts a real process, so stopping other agents and opening the browser are both
  // switched off to leave the machine it runs on alone.
  config.settings.kill_others = false;
  config.settings.open_browser = false;
  BackendFixture fixture(config);
  RecordingEvents events;
  const testing::FolderSystem system(programs.path());

  const Reply reply = activate_work(&fixture.state(), events, system, "env");
  ASSERT_TRUE(reply) << text_of(reply);
  ASSERT_TRUE((*reply)["startedPid"].is_number());
  EXPECT_TRUE(testing::process_alive((*reply)["startedPid"].get<std::uint32_t>()));
  EXPECT_TRUE(system.port_open(*v.port));
  EXPECT_FALSE((*reply)["browserOpened"].get<bool>());
  EXPECT_TRUE(fixture.stored().environments[0].last_used_at);
  // The agent keeps running after the activation by design, so the test has to end it. That must
  // happen before the temporary folder with its program is removed.
  testing::kill_processes_under(programs.path());
}

// ---- the task helpers ---------------------------------------------------------------------------

TEST(RunTask, AFaultInTheTaskOrItsBlockingWorkRejectsWithTheFixedText) {
  desktop::Runtime runtime(1, 2);
  // Starts a task and waits for its reply, so each case below can be written as a plain function
  // and an expected result.
  auto outcome = [&](std::function<Reply()> task) {
    std::promise<Reply> done;
    run_task(&runtime, kScanFailed, std::move(task),
             [&](const Reply& reply) { done.set_value(reply); });
    return done.get_future().get();
  };
  EXPECT_EQ(outcome([]() -> Reply { throw std::runtime_error("no task"); }).error(),
            rejection("a busca falhou inesperadamente: no task"));
  // The fault happens one level deeper, in the blocking work. The text is the one given for the
  // import, not the scan text of the outer task: the inner helper has already turned the fault
  // into a reply.
  EXPECT_EQ(outcome([&] {
              return await_blocking(runtime, kImportFailed,
                                    []() -> Reply { throw std::runtime_error("no pool"); });
            }).error(),
            rejection("a importação falhou inesperadamente: no pool"));
  // A state that was never registered is such a fault too.
  EXPECT_EQ(outcome([&] {
              return await_blocking(runtime, kImportFailed, [] {
                return import_work(nullptr, ImportPayload{"/x", {}, {}});
              });
            })
                .error()["message"]
                .get<std::string>()
                .rfind("a importação falhou inesperadamente: ", 0),
            0u);
  // An ordinary value passes through unchanged, so the helper alters nothing but escaping
  // exceptions.
  EXPECT_EQ(*outcome([] { return Reply(nlohmann::ordered_json(1)); }), 1);
}

// ---- pick_executable ----------------------------------------------------------------------------

struct TitleCase {
  std::string name;
  json args;
  std::string title;
};

void PrintTo(const TitleCase& c, std::ostream* os) {
  *os << c.name << ": " << c.args.dump(-1, ' ', false, json::error_handler_t::replace) << " gives "
      << ::testing::PrintToString(c.title);
}

class DialogTitle : public ::testing::TestWithParam<TitleCase> {};

TEST_P(DialogTitle, IsTheGivenTextOrTheDefault) {
  auto title = dialog_title(testing::make_call("pick_executable", GetParam().args));
  ASSERT_TRUE(title) << title.error();
  EXPECT_EQ(*title, GetParam().title);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DialogTitle,
    ::testing::Values(TitleCase{"Absent", json::object(), "Selecione o executável do WebAgent"},
                      TitleCase{"Null", {{"title", nullptr}}, "Selecione o executável do WebAgent"},
                      TitleCase{"Empty", {{"title", ""}}, ""},
                      TitleCase{"KeptAsGiven", {{"title", " Escolha "}}, " Escolha "}),
    testing::CaseName());

TEST(DialogTitleRefusal, AWrongTypeIsTheBridgesRejection) {
  auto title = dialog_title(testing::make_call("pick_executable", {{"title", 5}}));
  ASSERT_FALSE(title);
  EXPECT_TRUE(title.error().starts_with("invalid args `title` for command `pick_executable`: "))
      << title.error();
}

// A dialog that answers the way the test says, from a thread of its own.
class ScriptedDialog final : public FileDialog {
 public:
  // Answer calls back once, Drop destroys the callback without calling it, and Twice calls it a
  // second time with another path. The last two are ways in which a waiting caller could hang or
  // be answered twice.
  enum class Way { Answer, Drop, Twice };
  ScriptedDialog(Way way, std::optional<fs::path> answer) : way_(way), answer_(std::move(answer)) {}
  // The thread uses this object's members, so it must end before they are destroyed. Destroying a
  // thread that is still joinable would also end the program.
  ~ScriptedDialog() override {
    if (thread_.joinable()) thread_.join();
  }
  // The title is stored before the thread starts, so the test can read it without a lock. The
  // short sleep makes it likely that the answer comes once the caller is already waiting.
  void pick_file(std::string title, Done done) const override {
    title_ = std::move(title);
    thread_ = std::thread([this, done = std::move(done)]() mutable {
      std::this_thread::sleep_for(20ms);
      if (way_ == Way::Drop) return;  // the callback goes away unused
      done(answer_);
      if (way_ == Way::Twice) done(fs::path("/second"));
    });
  }
  const std::string& title() const { return title_; }

 private:
  Way way_;
  std::optional<fs::path> answer_;
  mutable std::string title_;
  mutable std::thread thread_;
};

struct PickCase {
  std::string name;
  ScriptedDialog::Way way;
  std::optional<fs::path> answer;
  json expected;
};

void PrintTo(const PickCase& c, std::ostream* os) {
  *os << c.name << ": answers " << c.expected.dump(-1, ' ', false, json::error_handler_t::replace);
}

class PickExecutable : public ::testing::TestWithParam<PickCase> {};

TEST_P(PickExecutable, AnswersTheChosenFileOrNull) {
  desktop::Runtime runtime(1, 2);
  const ScriptedDialog dialog(GetParam().way, GetParam().answer);
  // Must return in each of the dialog's ways, including the one where the callback is dropped. It
  // then has to notice that no answer can come any more.
  const Reply reply = pick_work(runtime, dialog, "Título");
  ASSERT_TRUE(reply) << text_of(reply);
  EXPECT_EQ(*reply, GetParam().expected);
  EXPECT_EQ(dialog.title(), "Título");
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PickExecutable,
    ::testing::Values(
        PickCase{"Chosen", ScriptedDialog::Way::Answer, fs::path("/Apps/web agent"),
                 "/Apps/web agent"},
        PickCase{"Cancelled", ScriptedDialog::Way::Answer, std::nullopt, nullptr},
        PickCase{"NeverCalledBack", ScriptedDialog::Way::Drop, std::nullopt, nullptr},
        PickCase{"FirstAnswerStands", ScriptedDialog::Way::Twice, fs::path("/first"), "/first"},
        PickCase{"NotALocalPath", ScriptedDialog::Way::Answer, fs::path("relative/file"), nullptr},
        PickCase{"InvalidUtf8", ScriptedDialog::Way::Answer, fs::path("/tmp/a\xff"),
                 "/tmp/a\xEF\xBF\xBD"}),
    testing::CaseName());

// ---- import_webagent, scan_installed ------------------------------------------------------------

TEST(ImportWebagent, ImportsTheTrimmedPathAndAnswersStateVersionAndReuse) {
  BackendFixture fixture;
  const testing::TempFolder source;
  const fs::path agent = testing::install_standin(source / "pack", "web-agent", "1.0.23");
  // The path is padded with a space, a tab and a newline, which must go before the file is looked
  // up. Label and port are given, so the record has to take them instead of values of its own.
  const Reply reply = import_work(
      &fixture.state(), ImportPayload{" \t" + agent.string() + "\n ", "Minha", std::uint16_t{22}});
  ASSERT_TRUE(reply) << text_of(reply);
  EXPECT_EQ(keys_of(*reply), (std::vector<std::string>{"state", "version", "reused"}));
  EXPECT_EQ((*reply)["version"]["label"], "Minha");
  EXPECT_EQ((*reply)["version"]["port"], 22);
  EXPECT_EQ((*reply)["reused"], false);
  ASSERT_EQ((*reply)["state"]["config"]["versions"].size(), 1u);
  const model::Version stored = fixture.stored().versions.at(0);
  EXPECT_TRUE(stored.managed);
  // The stored path lies inside the library and not in the source folder, so the version keeps
  // working when the temporary source is gone.
  EXPECT_TRUE(library::is_managed(stored.executable, library::library_dir()));
}

TEST(ImportWebagent, ARefusedFileRegistersNothing) {
  BackendFixture fixture;
  const testing::TempFolder source;
  std::ofstream(source / "setup.pkg") << "xar!";
  const Reply reply =
      import_work(&fixture.state(), ImportPayload{(source / "setup.pkg").string(), {}, {}});
  ASSERT_FALSE(reply);
  // The library is called directly on the same file to obtain the expected text. The test thus
  // checks that the message is passed on, without fixing its wording.
  auto refused = library::import(source / "setup.pkg", library::library_dir());
  ASSERT_FALSE(refused);
  EXPECT_EQ(reply.error(), rejection(refused.error().message()));
  // The first dereference opens the result of lock_service and gives the guard; the arrow then
  // goes through the guard to the service.
  EXPECT_TRUE((*lock_service(fixture.state()))->config().versions.empty());
}

TEST(ImportWebagent, ABrokenServiceMutexLeavesTheCopyInPlace) {
  BackendFixture fixture;
  const testing::TempFolder source;
  const fs::path agent = testing::install_standin(source / "pack", "web-agent", "1.0.23");
  fixture.state().service.mark_broken();
  const Reply reply = import_work(&fixture.state(), ImportPayload{agent.string(), {}, {}});
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(), rejection("estado interno travado"));
  // The copy into the library is made before the service lock is asked for, so a refusal at that
  // point comes too late to prevent it. The files stay there without being registered.
  EXPECT_TRUE(library::find_agent(library::library_dir()));
}

TEST(ScanInstalled, RegistersWhatIsInstalledAndAnswersTheState) {
  BackendFixture fixture;
  // Scanning first with nothing installed shows that the version found later comes from the bundle
  // added in between. Finding nothing is a success, not an error.
  const Reply nothing = scan_work(&fixture.state());
  ASSERT_TRUE(nothing) << text_of(nothing);
  EXPECT_TRUE((*nothing)["config"]["versions"].empty());
  EXPECT_EQ((*nothing)["platform"], "macos");

  testing::install_standin_bundle(fixture.user_home() / "Applications", "web-agent.app",
                                  "web-agent", "1.1.5");
  const Reply found = scan_work(&fixture.state());
  ASSERT_TRUE(found) << text_of(found);
  ASSERT_EQ((*found)["config"]["versions"].size(), 1u);
  EXPECT_EQ(fixture.stored().versions.size(), 1u);
}

// ---- probe_version ------------------------------------------------------------------------------

TEST(ProbeVersion, ReadsTheProgramThenItsPathElseNull) {
  const testing::TempFolder folder;
  const fs::path reporting = testing::install_standin(folder / "a", "web-agent", "1.0.23");
  // This script prints nothing, so the version can come only from the folder name 1.0.19 in its
  // path. The next one has no version in its path either and must end as null.
  const fs::path silent_named = testing::write_script(folder / "1.0.19" / "web-agent", "exit 0");
  const fs::path silent = testing::write_script(folder / "plain" / "web-agent", "exit 0");
  EXPECT_EQ(*probe_work("  " + reporting.string() + "\n"), "1.0.23");
  EXPECT_EQ(*probe_work(silent_named.string()), "1.0.19");
  EXPECT_EQ(*probe_work(silent.string()), nullptr);
  // A missing program is answered with null like a silent one, so the caller cannot tell the two
  // apart from this reply.
  EXPECT_EQ(*probe_work((folder / "missing").string()), nullptr);
}

}  // namespace
}  // namespace corvale::app
