// MD5 of a 256 MiB installer-sized file: our streamed digest against the system's md5sum on the
// same (cached) file, and the peak memory that the digest adds to the process.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "library.hpp"
#include "runner.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kFileSize = std::size_t{256} << 20;

class BigFile {
 public:
  BigFile() {
    std::ofstream out(path_, std::ios::binary);
    std::vector<char> chunk(1 << 20);
    std::uint32_t x = 2463534242u;
    for (std::size_t written = 0; written < kFileSize; written += chunk.size()) {
      for (char& c : chunk) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
      }
      out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
    }
  }
  const fs::path& path() const { return path_; }

 private:
  corvale::bench::TempDir dir_{"corvale-md5"};
  fs::path path_ = dir_.path() / "installer.bin";
};

const BigFile& big_file() {
  static const BigFile file;
  return file;
}

long peak_rss_kib(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  return usage.ru_maxrss;
}

double seconds_of_md5sum(const fs::path& path, std::string& digest) {
  const auto start = Clock::now();
  const auto outcome =
      corvale::runner::run({.program = "md5sum", .args = {path.native()}, .workdir = {}});
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!outcome || !outcome->succeeded()) throw std::runtime_error("md5sum failed");
  digest = outcome->out.substr(0, 32);
  return seconds;
}

// Runs first, while the process peak is still low, so the delta is the digest's own.
void BM_Md5FilePeakMemory(benchmark::State& state) {
  const fs::path& path = big_file().path();
  const long before = peak_rss_kib(RUSAGE_SELF);
  for (auto _ : state) benchmark::DoNotOptimize(corvale::library::md5_file(path));
  state.counters["peak_rss_delta_KiB"] = static_cast<double>(peak_rss_kib(RUSAGE_SELF) - before);
  state.counters["peak_rss_KiB"] = static_cast<double>(peak_rss_kib(RUSAGE_SELF));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Md5FilePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(1);

// Both digests of the same cached file in one iteration; ratio = ours / md5sum (below 1 is faster).
void BM_Md5FileVsMd5sum(benchmark::State& state) {
  const fs::path& path = big_file().path();
  std::string reference;
  seconds_of_md5sum(path, reference);  // warms the page cache
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    const auto start = Clock::now();
    const auto digest = corvale::library::md5_file(path);
    ours += std::chrono::duration<double>(Clock::now() - start).count();
    if (!digest || *digest != reference) state.SkipWithError("digests differ");
    theirs += seconds_of_md5sum(path, reference);
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ours_s"] = ours / n;
  state.counters["md5sum_s"] = theirs / n;
  state.counters["ratio"] = ours / theirs;
  state.counters["md5sum_peak_rss_KiB"] = static_cast<double>(peak_rss_kib(RUSAGE_CHILDREN));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Md5FileVsMd5sum)->Unit(benchmark::kMillisecond)->Iterations(5);

// Our digest alone, for its throughput.
void BM_Md5File(benchmark::State& state) {
  const fs::path& path = big_file().path();
  for (auto _ : state) benchmark::DoNotOptimize(corvale::library::md5_file(path));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kFileSize));
}
BENCHMARK(BM_Md5File)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
