#include "runner.hpp"

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstddef>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "printers.hpp"
#include "standin.hpp"

namespace corvale::runner {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

Command sh(std::string script) {
  return {.program = "sh", .args = {"-c", std::move(script)}, .workdir = {}};
}

std::uint32_t read_pid(const fs::path& file) {
  std::uint32_t pid = 0;
  testing::wait_until([&] { return fs::exists(file) && fs::file_size(file) > 0; }, 5s);
  std::ifstream(file) >> pid;
  return pid;
}

TEST(Run, CollectsBothStreamsAndTheExitStatus) {
  const auto outcome = run(sh("printf out; printf err >&2; exit 3"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->out, "out");
  EXPECT_EQ(outcome->err, "err");
  EXPECT_EQ(outcome->exit_code, 3);
  EXPECT_FALSE(outcome->signal);
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_FALSE(outcome->succeeded());
  EXPECT_TRUE(run(sh("true"))->succeeded());
}

TEST(Run, ReportsTheSignalThatEndedTheProgram) {
  const auto outcome = run(sh("kill -TERM $$"));
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->exit_code);
  EXPECT_EQ(outcome->signal, SIGTERM);
  EXPECT_FALSE(outcome->succeeded());
}

TEST(Run, GivesTheNullDeviceAsInput) {
  const auto outcome = run(sh("if read line; then echo got; else echo eof; fi"),
                           {.search_path = true, .deadline = 5s});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->out, "eof\n");
}

TEST(Run, ConnectsUncollectedStreamsAsAsked) {
  Options options;
  options.out = Stream::Null;
  const auto quiet = run(sh("echo hidden; echo shown >&2"), options);
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->out, "");
  EXPECT_EQ(quiet->err, "shown\n");

  options = {};
  options.err = Stream::Inherit;  // lands in this test's own error stream
  const auto inherited = run(sh("echo kept; echo '(inherited error stream)' >&2; exit 4"), options);
  ASSERT_TRUE(inherited);
  EXPECT_EQ(inherited->out, "kept\n");
  EXPECT_EQ(inherited->err, "");
  EXPECT_EQ(inherited->exit_code, 4);
}

TEST(Run, PassesArgumentsAsGivenAndUsesTheWorkingFolder) {
  testing::TempFolder dir;
  const auto outcome = run({.program = "sh",
                            .args = {"-c", "pwd; printf '[%s]' \"$@\"", "sh", "a b", "$HOME", ""},
                            .workdir = dir.path()});
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->out, fs::canonical(dir.path()).string() + "\n[a b][$HOME][]");
}

TEST(Run, DrainsBothStreamsAtOnce) {
  // Far more than a pipe holds, on error first: reading one stream to its end before the other
  // would leave the program blocked on a full pipe.
  const auto outcome =
      run(sh("head -c 1000000 /dev/zero >&2; head -c 1000000 /dev/zero; echo done >&2"),
          {.search_path = true, .deadline = 20s});
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_EQ(outcome->out.size(), 1000000u);
  EXPECT_EQ(outcome->err.size(), 1000005u);
}

TEST(Run, FailsWithTheSystemErrorWhenTheProgramCannotStart) {
  testing::TempFolder dir;
  {
    // A search path of the test's own: a folder of the machine's that this user cannot enter
    // would make the answer EACCES.
    fs::create_directories(dir / "empty");
    testing::ScopedEnv path("PATH", (dir / "empty").string());
    const auto missing = run({.program = "corvale-no-such-tool", .args = {}, .workdir = {}});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), std::errc::no_such_file_or_directory);
  }

  const fs::path plain = dir / "plain";
  std::ofstream(plain) << "not a program";
  const auto not_executable = run({.program = plain, .args = {}, .workdir = {}});
  ASSERT_FALSE(not_executable);
  EXPECT_EQ(not_executable.error(), std::errc::permission_denied);
}

TEST(Run, TakesANameWithoutSlashAsAPathWhenNotSearching) {
  // "sh" exists on PATH, but not in the working folder.
  testing::TempFolder dir;
  const auto outcome = run({.program = "sh", .args = {"-c", "true"}, .workdir = dir.path()},
                           {.search_path = false, .deadline = 5s});
  EXPECT_FALSE(outcome);
}

TEST(Run, LeavesNoCopyOfItsPipesInTheProgram) {
  // A second copy of an output pipe in the program (or in anything it starts) would keep the
  // reader waiting after the program closed its outputs.
  const auto outcome = run(sh("cd /proc/$$/fd && for f in *; do echo \"$f $(readlink $f)\"; done"));
  ASSERT_TRUE(outcome);
  std::map<std::string, std::string> target;
  std::map<std::string, int> copies;
  std::istringstream lines(outcome->out);
  for (std::string fd, link; lines >> fd >> link;) {
    target[fd] = link;
    ++copies[link];
  }
  ASSERT_TRUE(target["1"].starts_with("pipe:")) << outcome->out;
  ASSERT_TRUE(target["2"].starts_with("pipe:")) << outcome->out;
  EXPECT_NE(target["1"], target["2"]);
  EXPECT_EQ(copies[target["1"]], 1) << outcome->out;
  EXPECT_EQ(copies[target["2"]], 1) << outcome->out;
}

TEST(Run, KillsTheWholeGroupAtTheDeadline) {
  testing::TempFolder dir;
  const fs::path pid_file = dir / "child.pid";
  const auto start = Clock::now();
  const auto outcome = run(sh("sleep 60 & echo $! > '" + pid_file.string() + "'; echo 1.1.0; wait"),
                           {.search_path = true, .deadline = 1s});
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(outcome);
  EXPECT_TRUE(outcome->timed_out);
  EXPECT_FALSE(outcome->succeeded());
  EXPECT_GE(elapsed, 1s);
  EXPECT_LT(elapsed, 3s);
  const auto child = read_pid(pid_file);
  ASSERT_NE(child, 0u);
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(child); }, 2s));
}

TEST(Run, StopsReadingAtTheDeadlineWhenALeftoverChildHoldsThePipes) {
  // The program itself ends at once; what it left behind keeps the pipes open.
  testing::TempFolder dir;
  const fs::path pid_file = dir / "child.pid";
  const auto start = Clock::now();
  const auto outcome = run(sh("sleep 60 & echo $! > '" + pid_file.string() + "'; echo 1.1.0"),
                           {.search_path = true, .deadline = 1s});
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(outcome->timed_out);
  EXPECT_EQ(outcome->exit_code, 0);
  EXPECT_EQ(outcome->out, "1.1.0\n");
  EXPECT_LT(elapsed, 3s);
  const auto child = read_pid(pid_file);
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(child); }, 2s));
}

TEST(Run, WaitsForTheEndWithoutADeadline) {
  const auto start = Clock::now();
  const auto outcome = run(sh("sleep 1; echo late"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->out, "late\n");
  EXPECT_GE(Clock::now() - start, 1s);
}

// A program that closes both outputs and goes on: its end is waited for after the pipes' end,
// with or without a deadline, and one that never ends is still killed at the deadline.
struct ClosedOutputsCase {
  const char* name;
  const char* script;
  std::optional<std::chrono::milliseconds> deadline;
  bool timed_out;
  std::optional<int> exit_code;
};

void PrintTo(const ClosedOutputsCase& c, std::ostream* os) {
  *os << c.name << " (" << c.script << ")";
}

class ClosedOutputs : public ::testing::TestWithParam<ClosedOutputsCase> {};

TEST_P(ClosedOutputs, WaitsForTheProgramAfterItsPipesEnd) {
  const ClosedOutputsCase& c = GetParam();
  testing::TempFolder dir;
  const fs::path pid_file = dir / "child.pid";
  const std::string script =
      std::string("echo before; echo $$ > '") + pid_file.string() + "'; exec >&- 2>&-; " + c.script;
  const auto start = Clock::now();
  const auto outcome = run(sh(script), {.search_path = true, .deadline = c.deadline});
  const auto elapsed = Clock::now() - start;
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->out, "before\n");
  EXPECT_EQ(outcome->timed_out, c.timed_out);
  EXPECT_EQ(outcome->exit_code, c.exit_code);
  EXPECT_GE(elapsed, 300ms);
  EXPECT_LT(elapsed, 3s);
  const auto program = read_pid(pid_file);
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(program); }, 2s));
}

INSTANTIATE_TEST_SUITE_P(
    Run, ClosedOutputs,
    ::testing::Values(ClosedOutputsCase{"NoDeadline", "sleep 0.3; exit 7", std::nullopt, false, 7},
                      ClosedOutputsCase{"EndsBeforeTheDeadline", "sleep 0.3; exit 7", 5s, false, 7},
                      ClosedOutputsCase{"NeverEnds", "sleep 60", 300ms, true, std::nullopt}),
    testing::CaseName());

// Whether this system lets a program's end be watched through a descriptor (pidfd_open). An
// older kernel has no such call, and a sandbox may refuse it.
bool end_watch_works() {
#ifdef SYS_pidfd_open
  const long fd = ::syscall(SYS_pidfd_open, ::getpid(), 0);
  if (fd < 0) return false;
  ::close(static_cast<int>(fd));
  return true;
#else
  return false;
#endif
}

// The program's end is collected as soon as it comes, also after it has closed its outputs:
// nothing sleeps between looks at it. It ends 10 ms after closing them, where a wait in steps of
// 50 ms would return 40 ms later; the best of three runs keeps a busy machine from deciding.
// Without an end watch, a run under a deadline can only look for the end in those steps.
TEST(Run, CollectsAProgramAsSoonAsItEndsAfterClosingItsOutputs) {
  const bool watched = end_watch_works();
  for (const auto deadline : {std::optional<std::chrono::milliseconds>(), std::optional(5000ms)}) {
    SCOPED_TRACE(deadline ? "with a deadline" : "without one");
    auto best = Clock::duration::max();
    for (int i = 0; i < 3; ++i) {
      const auto start = Clock::now();
      const auto outcome =
          run(sh("exec >&- 2>&-; sleep 0.01; exit 7"), {.search_path = true, .deadline = deadline});
      best = std::min(best, Clock::now() - start);
      ASSERT_TRUE(outcome);
      EXPECT_EQ(outcome->exit_code, 7);
    }
    // Without a deadline the end is waited for in one blocking call, watch or none.
    EXPECT_LT(best, watched || !deadline ? 35ms : 35ms + 50ms)
        << (watched ? "with an end watch" : "without an end watch: looked for every 50 ms");
  }
}

#ifdef SYS_pidfd_open
// The run tests again where the system refuses to watch a program's end: this test program, under
// a filter that fails pidfd_open with the given error as an older kernel (ENOSYS) or a sandbox
// (EPERM) would, so the runner's fallback is what they meet.
TEST(Run, WorksWhereTheEndWatchIsRefused) {
  const std::string self = fs::read_symlink("/proc/self/exe").string();
  // All the other run tests but the slow one, which is about shared pipe ends only.
  const std::string filter =
      "--gtest_filter=Run.*:Run/*:-Run.WorksWhereTheEndWatchIsRefused"
      ":Run.SeveralRunsAtOnceStayApart";
  for (const int refusal : {ENOSYS, EPERM}) {
    SCOPED_TRACE(refusal == ENOSYS ? "ENOSYS" : "EPERM");
    // Any architecture's call of this number is filtered: it is pidfd_open on every one.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_pidfd_open, 0, 1),
        BPF_STMT(BPF_RET | BPF_K,
                 SECCOMP_RET_ERRNO | (static_cast<unsigned>(refusal) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    const sock_fprog program{static_cast<unsigned short>(std::size(code)), code};
    std::array<char*, 4> argv = {const_cast<char*>(self.c_str()), const_cast<char*>(filter.c_str()),
                                 const_cast<char*>("--gtest_brief=1"), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
      if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
          ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
        ::_exit(90);
      }
      if (end_watch_works() || errno != refusal) ::_exit(91);
      ::execv(self.c_str(), argv.data());
      ::_exit(92);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 90) GTEST_SKIP() << "this system has no seccomp filters";
    EXPECT_NE(WEXITSTATUS(status), 91) << "the filter did not refuse pidfd_open";
    EXPECT_EQ(WEXITSTATUS(status), 0) << "the runs above failed without an end watch";
  }
}
#endif

// What is printed past the kept part is read and dropped, so the program is not stopped by a full
// or closed pipe and ends as it would.
TEST(Run, KeepsTheFirstMebibyteOfEachStream) {
  const std::string three_mib = "head -c 3145728 /dev/zero | tr '\\0' ";
  const auto outcome =
      run(sh("printf o; " + three_mib + "a; printf e >&2; " + three_mib + "b >&2; exit 3"));
  ASSERT_TRUE(outcome);
  EXPECT_EQ(outcome->exit_code, 3);
  EXPECT_EQ(outcome->out, "o" + std::string(kMaxKept - 1, 'a'));
  EXPECT_EQ(outcome->err, "e" + std::string(kMaxKept - 1, 'b'));
}

TEST(Run, SeveralRunsAtOnceStayApart) {
  // A slow run must not hold up a quick one started beside it (no shared pipe ends).
  std::thread slow([] { (void)run(sh("sleep 3")); });
  std::this_thread::sleep_for(100ms);
  const auto start = Clock::now();
  for (int i = 0; i < 20; ++i) {
    const auto outcome = run(sh("echo " + std::to_string(i)));
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->out, std::to_string(i) + "\n");
  }
  EXPECT_LT(Clock::now() - start, 2500ms);
  slow.join();
}

}  // namespace
}  // namespace corvale::runner
