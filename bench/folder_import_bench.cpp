// Importing a folder of about 111 MB (one large file and 2,000 small ones in 40 subfolders, with
// the agent program and its package.json) into the library, against `cp -a` of the same folder
// run in the same iterations (counters cp_ms, over_ms, ratio). The library's own copy, the tool
// run through the runner, is measured the same way, to show what waiting for the tool costs.
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "library.hpp"
#include "library_import.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kLargeFile = 60u << 20;
constexpr int kFolders = 40;
constexpr int kFilesPerFolder = 50;
constexpr std::size_t kSmallFile = 25600;

void write_random(const fs::path& file, std::size_t size, std::mt19937_64& random) {
  std::vector<std::uint64_t> words((size + 7) / 8);
  for (auto& word : words) word = random();
  std::ofstream(file, std::ios::binary)
      .write(reinterpret_cast<const char*>(words.data()), static_cast<std::streamsize>(size));
}

// The folder to import, the library it goes into, and room for the yardstick's copies.
struct World {
  corvale::bench::TempDir temp;
  fs::path folder = temp.path();
  fs::path source = folder / "agente";
  fs::path library = folder / "data" / "webagent";

  World() {
    std::mt19937_64 random(12);
    fs::create_directories(source / "resources");
    write_random(source / "resources" / "app.bin", kLargeFile, random);
    for (int f = 0; f < kFolders; ++f) {
      const fs::path sub = source / "resources" / ("modulo-" + std::to_string(f));
      fs::create_directories(sub);
      for (int i = 0; i < kFilesPerFolder; ++i) {
        write_random(sub / ("parte-" + std::to_string(i) + ".js"), kSmallFile, random);
      }
    }
    std::ofstream(source / "web-agent") << "#!/bin/sh\necho 1.0.99\n";
    ::chmod((source / "web-agent").c_str(), 0755);
    std::ofstream(source / "package.json") << R"({"name":"web-agent","version":"1.0.99"})";
    fs::create_directories(library);
  }
};

World* world = nullptr;

// `cp -a SOURCE TARGET`, waited for.
bool plain_copy(const fs::path& source, const fs::path& target) {
  std::string cp = "cp", a = "-a", from = source.native(), to = target.native();
  char* argv[] = {cp.data(), a.data(), from.data(), to.data(), nullptr};
  pid_t pid = 0;
  if (::posix_spawnp(&pid, "cp", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

// Times `work` and the yardstick copy, in turn first (a copy leaves dirty pages that slow the
// next one down); sets the counters of the one against the other. `work` answers false on
// failure; `clean` runs untimed after both.
template <class Work, class Clean>
void against_cp(benchmark::State& state, Work work, Clean clean) {
  const fs::path yardstick = world->folder / "copia";
  Clock::duration cp{}, measured{};
  bool work_first = false;
  for (auto _ : state) {
    Clock::duration took_cp{}, took_work{};
    for (int step = 0; step < 2; ++step) {
      const auto start = Clock::now();
      if ((step == 0) == work_first) {
        if (!work()) state.SkipWithError("the measured work failed");
        took_work = Clock::now() - start;
      } else {
        if (!plain_copy(world->source, yardstick)) state.SkipWithError("cp -a failed");
        took_cp = Clock::now() - start;
      }
    }
    work_first = !work_first;
    cp += took_cp;
    measured += took_work;
    state.SetIterationTime(std::chrono::duration<double>(took_work).count());
    std::error_code ec;
    fs::remove_all(yardstick, ec);
    clean();
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["cp_ms"] = ms(cp) / n;
  state.counters["over_ms"] = (ms(measured) - ms(cp)) / n;
  state.counters["ratio"] = ms(measured) / ms(cp);
}

void BM_FolderImport(benchmark::State& state) {
  against_cp(
      state,
      [] {
        const auto imported = corvale::library::import(world->source, world->library);
        return imported && !imported->reused;
      },
      [] {
        std::error_code ec;
        fs::remove_all(world->library / "1.0.99", ec);
      });
}
BENCHMARK(BM_FolderImport)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

void BM_CopyTree(benchmark::State& state) {
  const fs::path target = world->folder / "arvore";
  against_cp(
      state, [&] { return corvale::library::copy_tree(world->source, target).has_value(); },
      [&] {
        std::error_code ec;
        fs::remove_all(target, ec);
      });
}
BENCHMARK(BM_CopyTree)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(4)
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  {
    World here;
    world = &here;
    benchmark::RunSpecifiedBenchmarks();
    world = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
