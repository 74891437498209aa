#include "main/startup.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend_fixture.hpp"
#include "library.hpp"

namespace corvale::app {
namespace {

namespace fs = std::filesystem;
using testing::BackendFixture;
using testing::RecordingEvents;

// A WebAgent installed the way discover_installed finds it under the user's applications.
fs::path install_agent(const BackendFixture& fixture, const fs::path& below, std::string version) {
  // An empty `below` puts the bundle directly in Applications; otherwise it names subfolders such
  // as WebAgent/novo.
  return testing::install_standin_bundle(fixture.user_home() / "Applications" / below,
                                         "web-agent.app", "web-agent", std::move(version));
}

std::size_t version_count(AppState& state) {
  // What lock() returns is a temporary that lives to the end of this expression, so the size is
  // read before it is released.
  return state.service.lock()->config().versions.size();
}

TEST(StartupTask, AFirstStartWithNothingInstalledEmitsNothing) {
  BackendFixture fixture;
  RecordingEvents events;
  startup_task(fixture.state(), events);
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(version_count(fixture.state()), 0u);
  EXPECT_FALSE(fixture.state().service.broken());
}

TEST(StartupTask, SyncsInstalledAgentsOnceAndEmitsOneStateChanged) {
  BackendFixture fixture;
  install_agent(fixture, "", "1.0.24");
  install_agent(fixture, "WebAgent/antigo", "1.0.20");
  install_agent(fixture, "WebAgent/novo", "1.0.30");
  RecordingEvents events;
  startup_task(fixture.state(), events);
  // Three imports lead to one event, not three. The ASSERT also keeps the next line from indexing
  // an empty list.
  ASSERT_EQ(events.count("state-changed"), 1u);
  EXPECT_TRUE(events.events()[0].second.is_null());
  // Read back from the file, which shows that the imports were saved and not just held in memory.
  const auto versions = fixture.stored().versions;
  ASSERT_EQ(versions.size(), 3u);
  for (const auto& v : versions) {
    EXPECT_TRUE(v.managed) << v.label;
    EXPECT_TRUE(library::is_managed(v.executable, library::library_dir())) << v.executable;
  }

  // The next start finds the same agents already in the library: nothing changes, no event.
  RecordingEvents again;
  startup_task(fixture.state(), again);
  EXPECT_TRUE(again.events().empty());
  EXPECT_EQ(version_count(fixture.state()), 3u);
}

TEST(StartupTask, WithKeepLibraryOffOnlyRepairs) {
  model::Config initial;
  initial.settings.keep_library = false;
  BackendFixture fixture(initial);
  // An agent that sync would pick up if the setting were on, so the empty results below come from
  // the setting and not from a lack of agents.
  install_agent(fixture, "", "1.0.24");
  RecordingEvents events;
  startup_task(fixture.state(), events);
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(version_count(fixture.state()), 0u);
  EXPECT_FALSE(fs::exists(library::library_dir() / "1.0.24"));
}

TEST(StartupTask, ARepairOfTwoVersionsEmitsExactlyOneStateChanged) {
  model::Config initial;
  initial.settings.keep_library = false;
  // Two library copies whose programs moved inside their version folders.
  for (const char* number : {"1.0.11", "1.0.12"}) {
    model::Version v;
    v.id = number;
    v.label = number;
    // A path that does not exist. The repair has to lead from /nada/1.0.11/web-agent to
    // 1.0.11/bin/web-agent inside the library folder.
    v.executable = fs::path("/nada") / number / "web-agent";
    v.managed = true;
    initial.versions.push_back(v);
  }
  BackendFixture fixture(initial);
  for (const char* number : {"1.0.11", "1.0.12"}) {
    testing::install_standin(library::library_dir() / number / "bin", "web-agent", number);
  }
  RecordingEvents events;
  startup_task(fixture.state(), events);
  EXPECT_EQ(events.count("state-changed"), 1u);
  for (const auto& v : fixture.stored().versions) {
    // The label doubles as the folder name, so the expected path can be built for whichever
    // version the loop is at.
    EXPECT_EQ(v.executable, library::library_dir() / v.label / "bin" / "web-agent");
  }
}

TEST(StartupTask, ABrokenServiceMutexSkipsEveryStepSilently) {
  BackendFixture fixture;
  install_agent(fixture, "", "1.0.24");
  fixture.state().service.mark_broken();
  RecordingEvents events;
  startup_task(fixture.state(), events);
  EXPECT_TRUE(events.events().empty());
  // Called directly as well, to show that sync itself declines a broken mutex and does not depend
  // on startup_task to skip it.
  EXPECT_EQ(sync_library(fixture.state()), 0u);
  // Taking the lock still works after mark_broken, so the unchanged list can be inspected.
  EXPECT_EQ(fixture.state().service.lock()->config().versions.size(), 0u);
}

TEST(StartupTask, AnEmitThatThrowsIsIgnoredAndLeavesTheMutexUnmarked) {
  model::Config initial;
  model::Version v;
  v.id = "x";
  v.label = "1.0.11";
  v.executable = "/nada/web-agent";
  v.managed = true;
  initial.versions.push_back(v);
  BackendFixture fixture(initial);
  testing::install_standin(library::library_dir() / "1.0.11", "web-agent", "1.0.11");

  // An emit that throws while the repair still holds the mutex.
  class ThrowingEvents final : public EventSink {
   public:
    void emit(std::string_view, const nlohmann::json&) const override {
      throw std::runtime_error("entrega falhou");
    }
  } events;
  EXPECT_NO_THROW(startup_task(fixture.state(), events));
  // The failed delivery is ignored, not a fault of the holder; the repair was kept.
  EXPECT_FALSE(fixture.state().service.broken());
  // Checks the file rather than the state in memory: the repaired path was saved even though
  // announcing it failed.
  EXPECT_EQ(fixture.stored().versions.at(0).executable,
            library::library_dir() / "1.0.11" / "web-agent");
}

TEST(SyncLibrary, CountsOnlyRegistrationsThatChangedTheVersionList) {
  BackendFixture fixture;
  EXPECT_EQ(sync_library(fixture.state()), 0u);
  install_agent(fixture, "", "1.0.24");
  // The results run 0, 1, 0, 1 while the list ends at two: an agent already in the library is
  // found again but not counted again.
  EXPECT_EQ(sync_library(fixture.state()), 1u);
  EXPECT_EQ(sync_library(fixture.state()), 0u);
  install_agent(fixture, "WebAgent/outro", "1.0.25");
  EXPECT_EQ(sync_library(fixture.state()), 1u);
  EXPECT_EQ(version_count(fixture.state()), 2u);
}

TEST(SyncLibrary, AnAgentThatCannotBeImportedIsSkipped) {
  BackendFixture fixture;
  // A bundle whose program is missing cannot be imported; the next one still is.
  fs::create_directories(fixture.user_home() / "Applications" / "WebAgent" / "a" / "web-agent.app" /
                         "Contents" / "MacOS");
  install_agent(fixture, "WebAgent/b", "1.0.26");
  // One and not two or zero: the failed import is left out of the count and does not end the loop.
  EXPECT_EQ(sync_library(fixture.state()), 1u);
  EXPECT_EQ(version_count(fixture.state()), 1u);
}

TEST(CommandLine, AutomationOnlyWhenAsked) {
  struct Case {
    std::vector<const char*> args;
    bool automation;
  };
  const Case cases[] = {
      {{}, false},
      {{"--automation"}, true},
      {{"--automation", "--automation"}, true},
      {{"--automacao"}, false},
      {{"--automation=1"}, false},
      {{"-psn_0_12345", "--automation"}, true},
  };
  for (const Case& c : cases) {
    const std::string shown = c.args.empty() ? "(none)" : c.args.front();
    EXPECT_EQ(parse_command_line(c.args).automation, c.automation) << shown;
  }
}

}  // namespace
}  // namespace corvale::app
