// One environment's whole road on real processes: a WebAgent folder imported into the library,
// registered, chosen from a requirement, activated and stamped.
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "folder_system.hpp"
#include "library.hpp"
#include "library_import.hpp"
#include "service.hpp"
#include "standin.hpp"

namespace corvale {
namespace {

namespace fs = std::filesystem;
using testing::ScopedEnv;
using testing::TempFolder;

// Members are built in the order written, so `dir` exists before the two variables take their
// values from it, and it is destroyed last. Keep `dir` first.
class ServiceEndToEnd : public ::testing::Test {
 protected:
  // A destructor body runs before the members are destroyed, so processes started from the folder
  // are ended while the folder and the variables are still in place.
  ~ServiceEndToEnd() override { testing::kill_processes_under(dir.path()); }

  TempFolder dir;
  ScopedEnv home{"HOME", (dir / "home").string()};
  ScopedEnv corvale_home{"CORVALE_HOME", (dir / "data").string()};
};

TEST_F(ServiceEndToEnd, ImportAssignActivateAndStamp) {
  auto opened = Service::open(store::data_dir() / "config.json",
                              std::make_unique<testing::FolderSystem>(dir.path()));
  ASSERT_TRUE(opened) << opened.error().message();
  Service& service = *opened;

  // Changes a copy of the current settings, because save_settings replaces the whole record. No
  // browser should open during the test, and the agent gets 10000 ms to start.
  model::Settings settings = service.config().settings;
  settings.open_browser = false;
  settings.start_timeout_ms = 10000;
  ASSERT_TRUE(service.save_settings(settings));

  // The source lies under downloads, outside the library folder, so the is_managed check below
  // tells the imported copy from the original.
  const fs::path source = dir / "downloads" / "agente";
  testing::install_standin(source / "bin", "web-agent", "1.0.23");
  auto imported = library::import(source, library::library_dir());
  ASSERT_TRUE(imported) << imported.error().message();
  ASSERT_TRUE(library::is_managed(imported->executable, library::library_dir()));

  const std::uint16_t port = testing::free_port();
  auto version = service.register_import(*imported, std::nullopt, port);
  ASSERT_TRUE(version) << version.error().message();
  EXPECT_TRUE(version->managed);

  model::Environment environment;
  environment.id = "e1";
  environment.name = "Homologação";
  environment.url = "http://127.0.0.1:1/webapp";
  ASSERT_TRUE(service.upsert_environment(environment));
  // No version is assigned yet, and that does not count as a missing executable.
  ASSERT_TRUE(service.missing_executable("e1") == false);

  auto assigned = service.auto_assign("e1", agentver::Requirement::exact({1, 0, 23}));
  ASSERT_TRUE(assigned) << assigned.error().message();
  ASSERT_TRUE(assigned->assigned());
  EXPECT_EQ(assigned->assigned()->version_id, version->id);
  EXPECT_EQ(assigned->assigned()->reason, "o WebApp pede o WebAgent 1.0.23");

  auto inputs = service.prepare_activation("e1");
  ASSERT_TRUE(inputs) << inputs.error().message();
  // The first FolderSystem was moved into the service, so the launch runs on a second one over the
  // same folder.
  const testing::FolderSystem machine(dir.path());
  auto report = launcher::activate(machine, inputs->environment, inputs->version, inputs->settings);
  ASSERT_TRUE(report) << report.error().message();
  ASSERT_TRUE(report->started_pid);
  EXPECT_EQ(report->port, port);
  EXPECT_EQ(report->killed, std::vector<std::uint32_t>{});
  EXPECT_EQ(report->warnings, std::vector<std::string>{});

  // The clock is read on both sides of the call, so the stamp can be checked as a range instead of
  // an exact value.
  const std::uint64_t before = now_ms();
  ASSERT_TRUE(service.finish_activation("e1"));
  const std::uint64_t after = now_ms();
  // Parses the file from disk rather than asking the service, which proves that the assignment and
  // the stamp were saved.
  std::ifstream in(service.store().path(), std::ios::binary);
  auto file = model::parse_config(
      std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
  ASSERT_TRUE(file);
  ASSERT_TRUE(file->environment("e1"));
  EXPECT_EQ(file->environment("e1")->version_id, version->id);
  ASSERT_TRUE(file->environment("e1")->last_used_at);
  EXPECT_GE(*file->environment("e1")->last_used_at, before);
  EXPECT_LE(*file->environment("e1")->last_used_at, after);

  // The service looks through its own system object, yet it must list the process that `machine`
  // started.
  const ViewState view = service.view_state();
  const auto running = std::find_if(view.running.begin(), view.running.end(),
                                    [&](const auto& p) { return p.pid == *report->started_pid; });
  ASSERT_NE(running, view.running.end());
  ASSERT_TRUE(running->exe);
  EXPECT_TRUE(procs::same_exe(*running->exe, inputs->version.executable));
  EXPECT_TRUE(machine.port_open(port));
}

}  // namespace
}  // namespace corvale
