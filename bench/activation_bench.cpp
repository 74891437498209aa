// One activation, call to report, with a stand-in agent that listens at once, split into its
// parts. Each round switches between two versions, so every round stops one agent and starts the
// other. The activation sees only the processes whose program lies in the benchmark's own folder,
// so agents running elsewhere on the machine are left alone.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>

#include "bench_support.hpp"
#include "folder_system.hpp"
#include "launcher.hpp"

namespace {

namespace fs = std::filesystem;
using clock_type = std::chrono::steady_clock;

// The stand-in built beside this program, unless CORVALE_STANDIN_AGENT names another.
fs::path standin_program() {
  if (const char* given = std::getenv("CORVALE_STANDIN_AGENT")) return given;
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  return self.parent_path().parent_path() / "tests" / "standin" / "agent-standin";
}

// The real machine, seen through one folder, with a stopwatch: time spent before the start
// (snapshot and terminate), in the start itself, and from the start's end to the last readiness
// check.
class TimedSystem final : public corvale::launcher::System {
 public:
  explicit TimedSystem(const fs::path& folder) : real_(folder) {}

  struct Split {
    double stop_ms = 0, probe_ms = 0, start_ms = 0, ready_ms = 0;
  };

  void reset() {
    std::lock_guard lock(mutex_);
    split_ = {};
    started_ = false;
  }
  Split split() const {
    std::lock_guard lock(mutex_);
    return split_;
  }
  void stop_all() const { real_.stop_all(std::chrono::seconds(5)); }

  std::vector<corvale::procs::ProcInfo> snapshot() const override {
    const auto t0 = clock_type::now();
    auto out = real_.snapshot();
    account(t0, &Split::stop_ms);
    return out;
  }
  std::vector<std::uint32_t> terminate(std::span<const std::uint32_t> pids,
                                       std::chrono::milliseconds wait) const override {
    const auto t0 = clock_type::now();
    auto out = real_.terminate(pids, wait);
    account(t0, &Split::stop_ms);
    return out;
  }
  std::expected<std::uint32_t, corvale::launcher::LaunchError> spawn(
      const corvale::launcher::LaunchPlan& plan) const override {
    const auto t0 = clock_type::now();
    auto out = real_.spawn(plan);
    const auto t1 = clock_type::now();
    std::lock_guard lock(mutex_);
    split_.start_ms += ms(t1 - t0);
    started_ = true;
    spawn_end_ = t1;
    return out;
  }
  std::expected<corvale::launcher::BrowserRoute, corvale::launcher::LaunchError> open_url(
      std::string_view url, const std::optional<fs::path>& browser) const override {
    return real_.open_url(url, browser);
  }
  bool exe_exists(const fs::path& path) const override { return real_.exe_exists(path); }
  bool port_open(std::uint16_t port) const override {
    const auto t0 = clock_type::now();
    bool out = real_.port_open(port);
    account(t0, &Split::probe_ms);
    return out;
  }
  std::optional<std::string> startup_failure(std::uint32_t pid) const override {
    return real_.startup_failure(pid);
  }

 private:
  static double ms(clock_type::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
  }
  // Before the start a call counts to its own part; after it, everything up to this call's end is
  // readiness polling (sleeps included).
  void account(clock_type::time_point t0, double Split::*part) const {
    const auto t1 = clock_type::now();
    std::lock_guard lock(mutex_);
    if (started_) {
      split_.ready_ms = ms(t1 - spawn_end_);
    } else {
      split_.*part += ms(t1 - t0);
    }
  }

  corvale::testing::FolderSystem real_;
  mutable std::mutex mutex_;
  mutable Split split_;
  mutable bool started_ = false;
  mutable clock_type::time_point spawn_end_;
};

fs::path g_dir;

corvale::model::Version install(const std::string& label, std::uint16_t port) {
  const fs::path target = g_dir / "lib" / label / "web-agent";
  fs::create_directories(target.parent_path());
  fs::copy_file(standin_program(), target, fs::copy_options::overwrite_existing);
  fs::permissions(target, fs::perms::owner_all);
  corvale::model::Version v;
  v.id = label;
  v.label = label;
  v.executable = target;
  v.port = port;
  return v;
}

// A port nothing listens on at this moment.
std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

void BM_Activation(benchmark::State& state) {
  const std::uint16_t port = free_port();
  const corvale::model::Version versions[] = {install("1.1.0", port), install("1.2.0", port)};
  corvale::model::Environment env;
  env.name = "bench";
  env.url = "https://erp.example.com/webapp";
  corvale::model::Settings settings;
  settings.open_browser = false;
  TimedSystem system(g_dir);
  // Something to stop in the first measured round.
  (void)corvale::launcher::activate(system, env, versions[1], settings);

  double stop = 0, probe = 0, start = 0, ready = 0;
  std::size_t round = 0, warnings = 0;
  for (auto _ : state) {
    system.reset();
    auto report = corvale::launcher::activate(system, env, versions[round++ % 2], settings);
    if (!report || report->killed.empty() || !report->started_pid) {
      state.SkipWithError("activation did not switch agents");
      break;
    }
    warnings += report->warnings.size();
    const auto split = system.split();
    stop += split.stop_ms;
    probe += split.probe_ms;
    start += split.start_ms;
    ready += split.ready_ms;
  }
  // The next repetition copies the programs again, which a running agent would keep busy.
  system.stop_all();
  const double n = static_cast<double>(round);
  state.counters["stop_ms"] = stop / n;
  state.counters["probe_ms"] = probe / n;
  state.counters["start_ms"] = start / n;
  state.counters["ready_ms"] = ready / n;
  state.counters["warnings"] = static_cast<double>(warnings);
}
BENCHMARK(BM_Activation)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(20);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  {
    const corvale::bench::TempDir dir;
    g_dir = dir.path();
    benchmark::RunSpecifiedBenchmarks();
    // The agents end before their folder goes.
    corvale::testing::FolderSystem(g_dir).stop_all(std::chrono::seconds(5));
  }
  benchmark::Shutdown();
  return 0;
}
