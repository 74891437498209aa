// procs::snapshot against `ps -e -o pid=,comm=` with about 500 processes on the machine. The extra
// processes are sleeping children of this program, killed at the end.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "procs.hpp"

namespace {

constexpr std::size_t kWanted = 500;

std::vector<pid_t> g_children;

void start_sleepers() {
  // The shortfall is counted with the snapshot under test: with 180 processes listed, 320 children
  // start, and with 500 or more none do.
  const std::size_t now = corvale::procs::snapshot().size();
  for (std::size_t i = now; i < kWanted; ++i) {
    pid_t child = ::fork();
    if (child == 0) {
      // The child must never leave this loop, or it would go on to fork and run benchmarks itself.
      // A signal handler's return only makes it pause again.
      for (;;) ::pause();
    }
    // A failed fork gives -1 and is not kept: kill(-1, SIGKILL) would reach every process this
    // user may signal.
    if (child > 0) g_children.push_back(child);
  }
}

void stop_sleepers() {
  for (pid_t child : g_children) ::kill(child, SIGKILL);
  for (pid_t child : g_children) {
    int status = 0;
    ::waitpid(child, &status, 0);
  }
}

// Runs ps with its output into a pipe and reads it all; answers the number of lines.
std::size_t run_ps() {
  int fds[2];
  // Close-on-exec keeps both pipe ends out of ps; the copy that adddup2 puts on descriptor 1 lacks
  // the flag and stays open.
  if (::pipe2(fds, O_CLOEXEC) != 0) return 0;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  char arg0[] = "ps", arg1[] = "-e", arg2[] = "-o", arg3[] = "pid=,comm=";
  char* argv[] = {arg0, arg1, arg2, arg3, nullptr};
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "ps", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(fds[1]);
  std::size_t lines = 0;
  char buf[65536];
  // Reading ends when the last write end closes, so the parent's own was closed first. Waiting
  // before reading could hang, with ps blocked on a full pipe.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
    for (ssize_t i = 0; i < n; ++i) lines += buf[i] == '\n';
  }
  ::close(fds[0]);
  if (rc == 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
  return lines;
}

void BM_Snapshot(benchmark::State& state) {
  std::size_t count = 0;
  for (auto _ : state) {
    auto table = corvale::procs::snapshot();
    count = table.size();
    benchmark::DoNotOptimize(table);
  }
  state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(BM_Snapshot)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Ps(benchmark::State& state) {
  std::size_t count = 0;
  for (auto _ : state) count = run_ps();
  state.counters["processes"] = static_cast<double>(count);
}
BENCHMARK(BM_Ps)->Unit(benchmark::kMillisecond)->UseRealTime();

// Prints as usual and keeps each benchmark's real time per iteration for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.run_type == Run::RT_Iteration && run.iterations > 0) {
        // Keyed by function name, so a later run of the same benchmark replaces the earlier one;
        // 0.7 seconds over 100 iterations is kept as 0.007.
        times[run.run_name.function_name] =
            run.real_accumulated_time / static_cast<double>(run.iterations);
      }
    }
  }
  std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  start_sleepers();
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  stop_sleepers();
  // A filter can leave one benchmark out; then no ratio is printed.
  if (reporter.times.contains("BM_Snapshot") && reporter.times.contains("BM_Ps")) {
    std::printf("snapshot / ps time ratio: %.3f\n",
                reporter.times["BM_Snapshot"] / reporter.times["BM_Ps"]);
  }
  benchmark::Shutdown();
  return 0;
}
