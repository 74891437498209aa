/*
 * Checks the command table and dispatch against a fixture backend, through the names, the stored
 * configuration and the system calls that the fixture records. An empty call record shows that a
 * refused name ran nothing, and the number of snapshots shows that each state command built a
 * fresh state.
 */
#include "main/commands.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "backend_fixture.hpp"

namespace corvale::app {
namespace {

using nlohmann::json;
using testing::BackendFixture;
using testing::make_call;

TEST(CommandTable, HoldsTheSeventeenNamesInTheirOrder) {
  const std::vector<std::string_view> expected{
      "get_state",       "save_environment", "delete_environment", "save_version",
      "delete_version",  "toggle_favorite",  "save_settings",      "activate",
      "pick_executable", "import_webagent",  "scan_installed",     "probe_version",
      "update_install",  "update_check",     "update_skip",        "update_set_prefs",
      "update_status"};
  std::vector<std::string_view> names;
  for (const auto& entry : command_table()) {
    names.push_back(entry.name);
    ASSERT_NE(entry.run, nullptr) << entry.name;
    // Compares addresses, so the lookup must return the table's own entry; a name listed twice
    // would fail for one of its entries.
    EXPECT_EQ(find_command(entry.name), &entry);
  }
  EXPECT_EQ(names, expected);
}

TEST(CommandTable, OnlyExactNamesAreHandled) {
  BackendFixture fixture;
  CommandContext context;
  context.state = fixture.shared_state();
  // These names differ from real ones by case, a space, a missing ending or an extra letter, so
  // trimming, case folding or prefix matching in the lookup would show up here.
  for (const char* name : {"Get_state", "get_state ", " get_state", "GET_STATE", "", "get",
                           "plugin:dialog|open", "get_statex"}) {
    desktop::Call call = make_call(name);
    EXPECT_EQ(find_command(name), nullptr) << name;
    EXPECT_FALSE(dispatch(call, context)) << name;
  }
  // Nothing ran: no snapshot was taken.
  EXPECT_TRUE(fixture.system().calls().empty());
}

TEST(CommandTable, StateCommandsRunToCompletionOnTheCallingThread) {
  BackendFixture fixture;
  // Only the state is set; the events, dialog, restarter and runtime stay null, so the commands
  // below must work without them.
  CommandContext context;
  context.state = fixture.shared_state();
  struct Case {
    const char* name;
    json args;
  } cases[] = {
      {"save_environment", {{"payload", {{"id", "e1"}, {"name", "A"}, {"url", "http://a"}}}}},
      {"toggle_favorite", {{"id", "e1"}}},
      {"save_settings", {{"settings", {{"killOthers", false}}}}},
      {"save_version", {{"payload", {{"id", "v1"}, {"label", "1"}, {"executable", "/nada/x"}}}}},
      {"delete_version", {{"id", "v1"}}},
      {"get_state", json::object()},
  };
  // The order matters: e1 is saved with favorite at its default of false and then toggled to true,
  // and v1 is saved and then deleted, which leaves no versions.
  for (const auto& c : cases) {
    desktop::Call call = make_call(c.name, c.args);
    EXPECT_TRUE(dispatch(call, context)) << c.name;
  }
  const auto config = fixture.stored();
  ASSERT_EQ(config.environments.size(), 1u);
  EXPECT_TRUE(config.environments[0].favorite);
  EXPECT_FALSE(config.settings.kill_others);
  EXPECT_TRUE(config.versions.empty());
  // Every state command answered with a fresh state.
  std::size_t snapshots = 0;
  // Counted before the removal below, so six cases must give exactly six snapshots.
  for (const auto& line : fixture.system().calls()) snapshots += line == "snapshot" ? 1 : 0;
  EXPECT_EQ(snapshots, std::size(cases));

  // Kept out of the table because the checks above still need e1 in the stored configuration.
  desktop::Call removal = make_call("delete_environment", {{"id", "e1"}});
  EXPECT_TRUE(dispatch(removal, context));
  EXPECT_TRUE(fixture.stored().environments.empty());
}

}  // namespace
}  // namespace corvale::app
