// Save and load of the benchmarks' shared large configuration (200 versions; 1,000 and 10,000
// environments), each against its yardstick in the same iteration, so the ratio holds while the
// machine's speed drifts: the save against nlohmann's dump(2) of the same document (its tree made
// beforehand) followed by a plain write + fsync + rename; the load against nlohmann's parse of the
// same bytes already in memory.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "bench_support.hpp"
#include "model.hpp"
#include "store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvale;
using Clock = std::chrono::steady_clock;

constexpr int kVersions = 200;

// The benchmarks' shared large configuration at this run's size, its library inside `dir`.
model::Config sized_config(const benchmark::State& state, const bench::TempDir& dir) {
  return bench::large_config(static_cast<int>(state.range(0)), kVersions, dir.path() / "webagent");
}

std::string read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

double since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Both times as averages per iteration, in milliseconds, and ours over the yardstick's.
void report(benchmark::State& state, double ours_ms, double yardstick_ms, std::size_t bytes) {
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours_ms / n;
  state.counters["yardstick_ms"] = yardstick_ms / n;
  state.counters["ratio"] = yardstick_ms > 0 ? ours_ms / yardstick_ms : 0;
  state.counters["file_MB"] = static_cast<double>(bytes) / 1e6;
}

void BM_SaveVsDumpWriteFsyncRename(benchmark::State& state) {
  bench::TempDir dir;
  const store::Store store(dir.path() / "config.json");
  const model::Config config = sized_config(state, dir);
  model::Config written = config;
  written.schema = 1;
  const nlohmann::ordered_json tree = model::to_json(written);
  const fs::path target = dir.path() / "plain.json";
  const fs::path temp = dir.path() / "plain.json.tmp";
  double ours = 0;
  double yardstick = 0;
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    if (!store.save(config)) state.SkipWithError("save failed");
    ours += since(start);

    start = Clock::now();
    std::string text = tree.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
    text.push_back('\n');
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
      state.SkipWithError("plain write failed");
    }
    yardstick += since(start);
    bytes = text.size();
  }
  if (read_all(store.path()) != read_all(target)) state.SkipWithError("different bytes");
  report(state, ours, yardstick, bytes);
}

void BM_LoadVsParse(benchmark::State& state) {
  bench::TempDir dir;
  const store::Store store(dir.path() / "config.json");
  if (!store.save(sized_config(state, dir))) state.SkipWithError("save");
  const std::string bytes = read_all(store.path());
  double ours = 0;
  double yardstick = 0;
  for (auto _ : state) {
    auto start = Clock::now();
    auto loaded = store.load();
    if (!loaded || loaded->warning) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
    ours += since(start);

    start = Clock::now();
    auto parsed = nlohmann::json::parse(bytes);
    benchmark::DoNotOptimize(parsed);
    yardstick += since(start);
  }
  report(state, ours, yardstick, bytes.size());
}

BENCHMARK(BM_SaveVsDumpWriteFsyncRename)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadVsParse)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
