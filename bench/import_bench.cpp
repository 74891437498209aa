// Peak memory and time of imports that an installer can make costly: a ZIP that holds one folder
// chain 1,000, 4,000 and 8,000 levels deep beside a small agent program; a ZIP whose program
// prints 1 GB before its version (against the same import of a quiet program, the importer's own
// peak); a bundle whose program is a link to /proc/self/pagemap. Each import runs in a child
// process of its own, so its peak resident memory (ru_maxrss of that child) is the import's alone
// and not the highest of the run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench_support.hpp"
#include "files.hpp"
#include "library.hpp"
#include "library_import.hpp"
#include "runner.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The archive lists two files only (bsdtar takes them from an mtree description): the extractor
// makes the folders that lead to them, so the archive grows with the depth and not its square.
void write_deep_zip(const fs::path& dir, std::size_t depth) {
  std::ofstream(dir / "web-agent", std::ios::binary) << "#!/bin/sh\necho 1.0.1\n";
  std::ofstream(dir / "leaf", std::ios::binary) << "x";
  std::string chain = "deep/";
  for (std::size_t i = 0; i < depth; ++i) chain += "d/";
  std::ofstream(dir / "Agent.mtree", std::ios::binary)
      << "#mtree\nWebAgent/web-agent type=file mode=0755 contents=" << (dir / "web-agent").native()
      << "\n"
      << chain << "leaf.txt type=file mode=0644 contents=" << (dir / "leaf").native() << "\n";
  const auto made =
      corvale::runner::run({.program = "bsdtar",
                            .args = {"-c", "-f", (dir / "Agent.zip").native(), "--format=zip",
                                     "@" + (dir / "Agent.mtree").native()},
                            .workdir = {}});
  if (!made || !made->succeeded()) throw std::runtime_error("bsdtar could not make the archive");
}

// A ZIP of WebAgent/web-agent with this script as its body.
fs::path write_zip(const fs::path& dir, const std::string& name, const std::string& script) {
  const fs::path tree = dir / (name + "-tree");
  fs::create_directories(tree / "WebAgent");
  std::ofstream(tree / "WebAgent" / "web-agent", std::ios::binary) << script;
  fs::permissions(tree / "WebAgent" / "web-agent", fs::perms::owner_all);
  const fs::path zip = dir / (name + ".zip");
  const auto made = corvale::runner::run(
      {.program = "bsdtar",
       .args = {"-c", "-f", zip.native(), "--format=zip", "-C", tree.native(), "WebAgent"},
       .workdir = {}});
  if (!made || !made->succeeded()) throw std::runtime_error("bsdtar could not make the archive");
  return zip;
}

// Imports in a child process; answers its peak resident memory in KiB, or -1 when it failed.
long import_in_child(const fs::path& source, const fs::path& root, double& seconds) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const auto imported = corvale::library::import(source, root);
    ::_exit(imported && !imported->reused ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return -1;
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

// Peak memory and time of one import per iteration, the library emptied in between.
void measure_imports(benchmark::State& state, const fs::path& source, const fs::path& root) {
  long peak = 0;
  double seconds = 0, total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    corvale::files::remove_tree(root);
    state.ResumeTiming();
    const long kib = import_in_child(source, root, seconds);
    if (kib < 0) {
      state.SkipWithError("the import failed");
      break;
    }
    peak = std::max(peak, kib);
    total += seconds;
  }
  state.counters["peak_rss_KiB"] = static_cast<double>(peak);
  state.counters["import_s"] =
      total / static_cast<double>(std::max<std::int64_t>(1, state.iterations()));
}

void BM_ImportDeepZipPeakMemory(benchmark::State& state) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  // Removed by the library's own walk at the end: the chain is deeper than one path can name.
  const corvale::bench::TempDir temp("corvale-import");
  const fs::path& dir = temp.path();
  write_deep_zip(dir, depth);
  measure_imports(state, dir / "Agent.zip", dir / "webagent");
  corvale::files::remove_tree(dir);
}
BENCHMARK(BM_ImportDeepZipPeakMemory)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// range(0): megabytes the program prints before its version (0 is the quiet yardstick).
void BM_ImportLoudZipPeakMemory(benchmark::State& state) {
  const corvale::bench::TempDir dir("corvale-loud");
  const auto megabytes = state.range(0);
  const std::string script =
      "#!/bin/sh\nhead -c " + std::to_string(megabytes * 1000000) + " /dev/zero\necho 1.0.1\n";
  const fs::path zip = write_zip(dir.path(), "Agent", script);
  measure_imports(state, zip, dir.path() / "webagent");
}
BENCHMARK(BM_ImportLoudZipPeakMemory)
    ->Arg(0)
    ->Arg(1000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

void BM_ImportPagemapBundle(benchmark::State& state) {
  const corvale::bench::TempDir dir("corvale-pagemap");
  const fs::path bundle = dir.path() / "Apps" / "web-agent.app";
  fs::create_directories(bundle / "Contents" / "MacOS");
  fs::create_symlink("/proc/self/pagemap", bundle / "Contents" / "MacOS" / "web-agent");
  measure_imports(state, bundle, dir.path() / "webagent");
}
BENCHMARK(BM_ImportPagemapBundle)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
