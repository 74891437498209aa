// The answer of a state command (the answer, its envelope and the text the page receives) at
// 100, 1,000 and 10,000 environments with 200 versions, on a machine running about 500
// processes, each set against its floor measured in the same iterations:
// - get_state against the process snapshot alone (counters snapshot_ms, over_ms, ratio), each
//   with the freeing of what it made;
// - the state written as JSON against the configuration written as JSON (config_ms, over_ms,
//   ratio).
// The extra processes are sleeping children started here and killed at the end.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "app.hpp"
#include "bench_support.hpp"
#include "main/data_commands.hpp"
#include "main/records.hpp"
#include "main/state.hpp"
#include "service.hpp"
#include "store.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kVersions = 200;
constexpr int kProcesses = 500;

// One data directory and shared state per size, made on first use and kept for the run; the
// states end before their folder goes.
class Worlds {
 public:
  corvale::app::AppState& state(int environments) {
    auto& slot = states_[environments];
    if (!slot) {
      const fs::path data = folder_.path() / std::to_string(environments);
      ::setenv("CORVALE_HOME", data.c_str(), 1);
      const fs::path path = data / "config.json";
      if (!corvale::store::Store(path).save(
              corvale::bench::large_config(environments, kVersions, data / "webagent"))) {
        std::abort();
      }
      auto opened = corvale::Service::open(path, std::make_unique<corvale::launcher::RealSystem>());
      if (!opened) std::abort();
      slot = std::make_unique<corvale::app::AppState>(std::move(*opened));
    }
    return *slot;
  }

 private:
  corvale::bench::TempDir folder_;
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

// 100, 1,000 and 10,000 environments; the time is the measured figure alone.
void sizes(benchmark::internal::Benchmark* b) {
  b->Arg(100)->Arg(1000)->Arg(10000)->UseManualTime()->Unit(benchmark::kMillisecond);
  b->Repetitions(10)->ReportAggregatesOnly(true);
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
    // Each part is timed with the freeing of what it made: the program pays for that on the
    // window's thread after every state command too.
    const auto t0 = Clock::now();
    {
      auto table = system.snapshot();
      benchmark::DoNotOptimize(table);
    }
    const auto t1 = Clock::now();
    {
      const corvale::app::Reply reply = corvale::app::get_state(shared, call);
      if (!reply) state.SkipWithError("get_state failed");
      std::string text = corvale::desktop::envelope_text(true, *reply);
      benchmark::DoNotOptimize(text);
      bytes = text.size();
    }
    const auto t2 = Clock::now();
    snapshot += t1 - t0;
    answer += t2 - t1;
    state.SetIterationTime(std::chrono::duration<double>(t2 - t1).count());
  }
  against_floor(state, "snapshot_ms", snapshot, answer);
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_GetState)->Apply(sizes);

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
BENCHMARK(BM_StateJson)->Apply(sizes);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    corvale::bench::Sleepers sleepers(kProcesses);
    Worlds here;
    worlds = &here;
    benchmark::RunSpecifiedBenchmarks();
    worlds = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
