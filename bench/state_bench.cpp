// The answer of a state command (the answer, its envelope and the text the page receives) at
// 100, 1,000 and 10,000 environments with 200 versions, on a machine running about 500
// processes, each set against its floor measured in the same iterations:
// - get_state against the process snapshot alone (counters snapshot_ms, over_snapshot_ms, ratio);
// - the state written as JSON against the configuration written as JSON (config_ms, over_ms,
//   ratio).
// The extra processes are sleeping children started here and killed at the end.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "app.hpp"
#include "main/data_commands.hpp"
#include "main/records.hpp"
#include "main/state.hpp"
#include "service.hpp"
#include "store.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kVersions = 200;
constexpr int kProcesses = 500;

int count_processes() {
  int n = 0;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) ++n;
  }
  return n;
}

// Sleeping children that fill the process table up to `target`; killed and collected at the end.
class Sleepers {
 public:
  explicit Sleepers(int target) {
    char program[] = "/bin/sleep";
    char duration[] = "3600";
    char* argv[] = {program, duration, nullptr};
    for (int missing = target - count_processes(); missing > 0; --missing) {
      pid_t pid = 0;
      if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) break;
      pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;

 private:
  std::vector<pid_t> pids_;
};

std::string padded(int n) {
  char out[16];
  std::snprintf(out, sizeof out, "%05d", n);
  return out;
}

corvale::model::Config large_config(int environments, const fs::path& library) {
  corvale::model::Config config;
  for (int i = 0; i < kVersions; ++i) {
    corvale::model::Version v;
    v.id = "versao-" + padded(i);
    v.label = "1.0." + std::to_string(i);
    v.executable = library / v.label / "web-agent";
    v.managed = i % 2 == 0;
    v.port = static_cast<std::uint16_t>(21021 + i % 7);
    v.created_at = 1700000000000ULL + static_cast<std::uint64_t>(i);
    v.detected = v.label;
    config.versions.push_back(std::move(v));
  }
  for (int i = 0; i < environments; ++i) {
    corvale::model::Environment e;
    e.id = "ambiente-" + padded(i);
    e.name = "Ambiente " + padded(i);
    e.url = "https://erp" + std::to_string(i) + ".example.com/webapp";
    e.version_id = config.versions[static_cast<std::size_t>(i % kVersions)].id;
    e.favorite = i % 10 == 0;
    if (i % 3 == 0) e.last_used_at = 1710000000000ULL + static_cast<std::uint64_t>(i);
    e.notes = "anotações do ambiente " + std::to_string(i);
    e.created_at = 1700000000000ULL + static_cast<std::uint64_t>(i);
    config.environments.push_back(std::move(e));
  }
  return config;
}

// One data directory and shared state per size, made on first use and kept for the run.
class Worlds {
 public:
  Worlds() {
    std::string pattern = "/tmp/corvale-bench-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    folder_ = pattern;
  }
  ~Worlds() {
    states_.clear();
    std::error_code ec;
    fs::remove_all(folder_, ec);
  }
  Worlds(const Worlds&) = delete;
  Worlds& operator=(const Worlds&) = delete;

  corvale::app::AppState& state(int environments) {
    auto& slot = states_[environments];
    if (!slot) {
      const fs::path data = folder_ / std::to_string(environments);
      ::setenv("CORVALE_HOME", data.c_str(), 1);
      const fs::path path = data / "config.json";
      if (!corvale::store::Store(path).save(large_config(environments, data / "webagent"))) {
        std::abort();
      }
      auto opened = corvale::Service::open(path, std::make_unique<corvale::launcher::RealSystem>());
      if (!opened) std::abort();
      slot = std::make_unique<corvale::app::AppState>(std::move(*opened));
    }
    return *slot;
  }

 private:
  fs::path folder_;
  std::map<int, std::unique_ptr<corvale::app::AppState>> states_;
};

Worlds* worlds = nullptr;

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Sets the counters of a figure measured against its floor in the same iterations.
void against_floor(benchmark::State& state, const char* floor_name, Clock::duration floor,
                   Clock::duration figure) {
  const double n = static_cast<double>(state.iterations());
  state.counters[floor_name] = ms(floor) / n;
  state.counters["over_ms"] = (ms(figure) - ms(floor)) / n;
  state.counters["ratio"] = ms(figure) / ms(floor);
}

// get_state as the page gets it: the command's answer, its envelope and the text.
void BM_GetState(benchmark::State& state) {
  corvale::app::AppState& shared = worlds->state(static_cast<int>(state.range(0)));
  corvale::desktop::Call call;
  call.command = "get_state";
  const corvale::launcher::System& system = shared.service.lock()->system();
  Clock::duration snapshot{}, answer{};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto table = system.snapshot();
    benchmark::DoNotOptimize(table);
    const auto t1 = Clock::now();
    const corvale::app::Reply reply = corvale::app::get_state(shared, call);
    if (!reply) state.SkipWithError("get_state failed");
    std::string text = corvale::desktop::envelope_text(true, *reply);
    benchmark::DoNotOptimize(text);
    const auto t2 = Clock::now();
    snapshot += t1 - t0;
    answer += t2 - t1;
    bytes = text.size();
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  against_floor(state, "snapshot_ms", snapshot, answer);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetState)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

// The state record written as JSON, against the configuration alone.
void BM_StateJson(benchmark::State& state) {
  corvale::app::AppState& shared = worlds->state(static_cast<int>(state.range(0)));
  const corvale::app::StatePayload payload =
      corvale::app::state_payload(shared.service.lock()->view_state());
  Clock::duration config{}, whole{};
  for (auto _ : state) {
    const auto t0 = Clock::now();
    auto alone = corvale::model::to_json(payload.config);
    benchmark::DoNotOptimize(alone);
    const auto t1 = Clock::now();
    auto written = corvale::app::to_json(payload);
    benchmark::DoNotOptimize(written);
    const auto t2 = Clock::now();
    config += t1 - t0;
    whole += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  against_floor(state, "config_ms", config, whole);
}
BENCHMARK(BM_StateJson)
    ->Arg(100)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    Sleepers sleepers(kProcesses);
    Worlds here;
    worlds = &here;
    benchmark::RunSpecifiedBenchmarks();
    worlds = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
