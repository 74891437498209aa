#include "procs.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "launcher.hpp"
#include "model.hpp"
#include "standin.hpp"

namespace corvale::procs {
namespace {

using corvale::testing::TempFolder;
using std::chrono::milliseconds;

// The first two normalise to the same text, so after normalising there are two distinct names:
// "web-agent" and "webagent".
const std::vector<std::string> kDefaultNames = {"web-agent", "web_agent", "webagent"};

// Both kinds of slash separate components, and the cut is at the first dot: "a\b/c_d.e.f" becomes
// "c_d.e.f", then "c_d", then "c-d". A leading dot or a trailing slash therefore leaves an empty
// name.
TEST(NormalizeName, TakesLastComponentLowersCutsAtDotAndDashes) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/Applications/web-agent.app/Contents/MacOS/web-agent", "web-agent"},
      {"WebAgent.exe", "webagent"},
      {"Web_Agent.old", "web-agent"},
      {"a\\b/c_d.e.f", "c-d"},
      {"C:\\Tools\\Web_Agent.exe", "web-agent"},
      {"WEB-AGENT", "web-agent"},
      {".hidden", ""},
      {"dir/", ""},
      {"", ""},
      {"ÁGENT", "Ágent"},  // only A to Z are folded
  };
  for (const auto& [input, expected] : cases) {
    EXPECT_EQ(normalize_name(input), expected) << input;
  }
}

TEST(IsAgent, MatchesByNameOrByPath) {
  struct Case {
    ProcInfo process;
    std::vector<std::string> names;
    bool agent;
  };
  const Case cases[] = {
      {{1, "web_agent", std::nullopt}, kDefaultNames, true},
      {{1, "WebAgent", std::nullopt}, kDefaultNames, true},
      {{1, "node", "/Users/x/WebAgent/node"}, kDefaultNames, true},
      {{1, "node", "/opt/TOTVS/web-agent.app/Contents/MacOS/node"}, {}, true},
      {{1, "node", "/usr/local/bin/node"}, kDefaultNames, false},
      {{1, "webagent", std::nullopt}, {}, false},
      {{1, "Tool", std::nullopt}, {"tool.exe"}, true},
      // A configured name that normalises to nothing must not catch nameless processes.
      {{1, ".x", std::nullopt}, {".hidden", ""}, false},
      {{1, "", std::nullopt}, {"", "dir/"}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_agent(c.process, c.names), c.agent)
        << c.process.name << " " << (c.process.exe ? c.process.exe->string() : "-");
  }
}

// The pids 30, 10, 20 are out of order on purpose: the result follows the table and is not sorted.
TEST(FindAgents, KeepsInputOrderAndCopies) {
  const std::vector<ProcInfo> table = {
      {30, "web-agent", "/a/web-agent"}, {10, "bash", "/bin/bash"}, {20, "webagent", std::nullopt}};
  const auto agents = find_agents(table, kDefaultNames);
  ASSERT_EQ(agents.size(), 2u);
  EXPECT_EQ(agents[0], table[0]);
  EXPECT_EQ(agents[1], table[2]);
}

// Only trailing separators and the direction of slashes are evened out, so "/" shrinks to the
// empty text. Doubled slashes and "." inside the path still count, which makes this stricter than
// same_path.
TEST(SameExe, ComparesTextWithoutResolving) {
  struct Case {
    std::string_view a, b;
    bool same;
  };
  const Case cases[] = {
      {"/a/b/", "/a/b", true},     {"C:\\x\\y.exe", "C:/x/y.exe", true},
      {"/A/b", "/a/b", false},     {"/", "", true},
      {"/a//b", "/a/b", false},    {"/a/./b", "/a/b", false},
      {"/a/b///", "/a/b\\", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(same_exe(c.a, c.b), c.same) << c.a << " vs " << c.b;
  }
}

// A plan holds the pids to stop, in ascending order, and whether the running agent is kept. One
// agent on the target gives no pids and true. An unknown path counts as a mismatch, and two agents
// on the target are both stopped, since neither is preferred.
TEST(PlanSwitch, KeepsOnlyTheOneAgentRunningTheTarget) {
  const std::filesystem::path target = "/lib/1.2/web-agent";
  struct Case {
    std::vector<ProcInfo> agents;
    SwitchPlan plan;
  };
  const Case cases[] = {
      {{}, {{}, false}},
      {{{5, "web-agent", "/lib/1.2/web-agent/"}}, {{}, true}},
      {{{5, "web-agent", std::nullopt}}, {{5}, false}},
      {{{5, "web-agent", "/lib/1.1/web-agent"}}, {{5}, false}},
      {{{9, "web-agent", target}, {4, "web-agent", target}}, {{4, 9}, false}},
      {{{900, "a", std::nullopt}, {12, "b", std::nullopt}, {300, "c", std::nullopt}},
       {{12, 300, 900}, false}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plan_switch(c.agents, target), c.plan) << c.agents.size();
  }
}

TEST(ProcInfoJson, WritesKeysInOrderAndPathsLossily) {
  EXPECT_EQ(to_json(ProcInfo{7, "web-agent", "/x/web-agent"}).dump(),
            R"({"pid":7,"name":"web-agent","exe":"/x/web-agent"})");
  // An absent path leaves the key out altogether and does not write null.
  EXPECT_EQ(to_json(ProcInfo{7, "kthreadd", std::nullopt}).dump(),
            R"({"pid":7,"name":"kthreadd"})");
  // A path that is not UTF-8 must not make the whole reply fail.
  const auto json = to_json(ProcInfo{8, "a\xff", std::filesystem::path("/x/\xff\xfe/agent")});
  // The bad bytes FF and FE are replaced one by one, so the path gets two U+FFFD characters while
  // the valid text around them survives.
  EXPECT_EQ(json.dump(),
            "{\"pid\":8,\"name\":\"a\xEF\xBF\xBD\",\"exe\":\"/x/\xEF\xBF\xBD\xEF\xBF\xBD/agent\"}");
}

// UINT64_MAX is too large for a signed millisecond count, so it is clamped at once. Half of it
// still fits, but adding it to the current time would pass the end of the clock, so the clamp
// there belongs to deadline_after.
TEST(Deadlines, SaturateInsteadOfWrapping) {
  EXPECT_EQ(saturating_ms(8000), milliseconds(8000));
  EXPECT_EQ(saturating_ms(UINT64_MAX), milliseconds::max());
  EXPECT_EQ(deadline_after(milliseconds::max()), std::chrono::steady_clock::time_point::max());
  EXPECT_EQ(deadline_after(saturating_ms(UINT64_MAX / 2)),
            std::chrono::steady_clock::time_point::max());
  const auto before = std::chrono::steady_clock::now();
  const auto soon = deadline_after(milliseconds(50));
  EXPECT_GE(soon, before + milliseconds(50));
  EXPECT_LT(soon, before + std::chrono::seconds(5));
}

// Real processes: stand-ins named unlike an agent, so nothing else here mistakes them for one.
class RealTable : public ::testing::Test {
 protected:
  // Runs even after a failed ASSERT, and before dir_ is destroyed, so the folder that identifies
  // the processes still exists.
  void TearDown() override { corvale::testing::kill_processes_under(dir_.path()); }

  std::uint32_t start(const std::string& name) {
    const auto program = corvale::testing::install_standin(dir_ / "bin", name);
    launcher::RealSystem system;
    auto pid = system.spawn(
        {program, {"--tray", "--port", std::to_string(corvale::testing::free_port())}});
    EXPECT_TRUE(pid.has_value());
    return pid.value_or(0);
  }

  TempFolder dir_;
};

TEST_F(RealTable, SnapshotShowsNameAndExecutableOfARunningProgram) {
  const std::uint32_t pid = start("procs-probe");
  const auto table = snapshot();
  auto it =
      std::find_if(table.begin(), table.end(), [&](const ProcInfo& p) { return p.pid == pid; });
  ASSERT_NE(it, table.end());
  EXPECT_EQ(it->name, "procs-probe");
  ASSERT_TRUE(it->exe.has_value());
  // same_exe resolves nothing, so the expected path is made canonical first. On macOS, for
  // example, /tmp is a link to /private/tmp, and the two spellings would not match as text.
  EXPECT_TRUE(same_exe(*it->exe, std::filesystem::canonical(dir_ / "bin" / "procs-probe")));
  // Our own process is listed too.
  EXPECT_TRUE(std::any_of(table.begin(), table.end(), [](const ProcInfo& p) {
    return p.pid == static_cast<std::uint32_t>(::getpid());
  }));
}

TEST_F(RealTable, SnapshotLeavesZombiesOut) {
  const pid_t child = ::fork();
  // _exit leaves without running the exit handlers or flushing the output buffers that the child
  // copied from the test program.
  if (child == 0) ::_exit(0);
  ASSERT_GT(child, 0);
  // Not waited for yet: the child is a zombie until waitpid.
  ASSERT_TRUE(corvale::testing::wait_until(
      [&] { return !corvale::testing::process_alive(static_cast<std::uint32_t>(child)); },
      std::chrono::seconds(5)));
  // Must be taken before waitpid, which removes the entry and would leave nothing to filter out.
  const auto table = snapshot();
  EXPECT_FALSE(std::any_of(table.begin(), table.end(), [&](const ProcInfo& p) {
    return p.pid == static_cast<std::uint32_t>(child);
  }));
  int status = 0;
  EXPECT_EQ(::waitpid(child, &status, 0), child);
}

TEST_F(RealTable, TerminateKillsAtOnceAndReportsNoSurvivors) {
  const std::uint32_t a = start("procs-victim");
  const std::uint32_t b = start("procs-victim");
  const std::uint32_t pids[] = {b, a};
  const auto started = std::chrono::steady_clock::now();
  // The five seconds are a limit and not a fixed wait, which the next line confirms. An empty
  // result means that no pid outlived it.
  EXPECT_TRUE(terminate(pids, milliseconds(5000)).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_FALSE(corvale::testing::process_alive(a));
  EXPECT_FALSE(corvale::testing::process_alive(b));
}

TEST_F(RealTable, TerminateIgnoresPidsThatAreNotThereOrNameGroups) {
  // 0 would signal our own process group, a huge value a negative group id.
  const std::uint32_t pids[] = {0, 0xFFFFFFF0u};
  // Read as a signed 32-bit number, 0xFFFFFFF0 is -16, which kill would take as process group 16.
  EXPECT_TRUE(terminate(pids, milliseconds(0)).empty());
  // With no pids there is nothing to wait for; honouring the timeout would stall the test for 100
  // seconds.
  EXPECT_TRUE(terminate({}, milliseconds(100000)).empty());
}

}  // namespace
}  // namespace corvale::procs
