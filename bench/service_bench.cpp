// The state the page asks for after every command, and one saved environment edit, with a large
// configuration (1,000 environments, 200 versions) on a machine running about 500 processes. The
// extra processes are sleeping children started here and killed at the end.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "service.hpp"

// Times two calls on one shared service, reading the view state and storing an edited environment.
// The process table is filled first, then the World saves the large configuration to a temporary
// folder and opens the service from that file. Both benchmarks reach it through a global pointer
// that is set only while they run, and the edits of one run are still there for the next.
extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kEnvironments = 1000;
constexpr int kVersions = 200;
constexpr int kProcesses = 500;

using corvale::bench::count_processes;
using corvale::bench::Sleepers;

struct World {
  // Declared first because the folder below is built from it; it is also destroyed last, so the
  // files outlive the service.
  corvale::bench::TempDir temp;
  fs::path folder = temp.path();
  std::optional<corvale::Service> service;

  World() {
    ::setenv("CORVALE_HOME", (folder / "data").c_str(), 1);
    const fs::path path = folder / "data" / "config.json";
    if (!corvale::store::Store(path).save(
            corvale::bench::large_config(kEnvironments, kVersions, folder / "data" / "webagent")))
      std::abort();
    auto opened = corvale::Service::open(path, std::make_unique<corvale::launcher::RealSystem>());
    if (!opened) std::abort();
    service.emplace(std::move(*opened));
  }
};

World* world = nullptr;

void BM_ViewState(benchmark::State& state) {
  std::size_t running = 0;
  for (auto _ : state) {
    corvale::ViewState view = world->service->view_state();
    running = view.running.size();
    benchmark::DoNotOptimize(view);
  }
  state.counters["processes"] = count_processes();
  state.counters["agents"] = static_cast<double>(running);
}
BENCHMARK(BM_ViewState)->Unit(benchmark::kMillisecond)->Repetitions(10)->ReportAggregatesOnly(true);

void BM_UpsertEnvironment(benchmark::State& state) {
  int round = 0;
  for (auto _ : state) {
    // Edits a copy, so the service changes only through the upsert. Rounds walk through the
    // environments: round 999 takes the last, round 1000 the first again.
    corvale::model::Environment edited =
        world->service->config().environments[static_cast<std::size_t>(round % kEnvironments)];
    edited.notes = "editado " + std::to_string(round++);
    auto stored = world->service->upsert_environment(std::move(edited));
    if (!stored) state.SkipWithError(stored.error().message().c_str());
    benchmark::DoNotOptimize(stored);
  }
}
BENCHMARK(BM_UpsertEnvironment)
    ->Unit(benchmark::kMillisecond)
    ->Repetitions(10)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    // Declared before the World, so the sleepers are there while it is built and are killed only
    // after it is gone.
    Sleepers sleepers(kProcesses);
    World here;
    world = &here;
    benchmark::RunSpecifiedBenchmarks();
    world = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
