// Peak memory of importing a ZIP that holds one folder chain 1,000, 4,000 and 8,000 levels deep
// beside a small agent program. Each import runs in a child process of its own, so its peak
// resident memory (ru_maxrss of that child) is the import's alone and not the highest of the run.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "library.hpp"
#include "library_import.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::uint32_t crc32(std::string_view bytes) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (const char c : bytes) {
    crc ^= static_cast<unsigned char>(c);
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return ~crc;
}

void le(std::string& out, std::uint32_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

struct Member {
  std::string name;
  std::string data;
  std::uint32_t mode;  // Unix type and permission bits
};

// A stored ZIP made on Unix, so that the extractor keeps the permission bits. Only files are
// listed: the extractor makes the folders that lead to them, so the archive grows with the depth
// and not with its square.
void write_zip(const fs::path& path, const std::vector<Member>& members) {
  std::string out, central;
  for (const auto& m : members) {
    const auto offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(m.data);
    const auto size = static_cast<std::uint32_t>(m.data.size());
    const auto name_len = static_cast<std::uint32_t>(m.name.size());
    for (std::string* header : {&out, &central}) {
      const bool local = header == &out;
      le(*header, local ? 0x04034b50 : 0x02014b50, 4);
      if (!local) le(*header, (3u << 8) | 20u, 2);  // made on Unix
      for (const std::uint32_t field : {10u, 0u, 0u, 0u, 0x21u}) le(*header, field, 2);
      le(*header, crc, 4);
      le(*header, size, 4);
      le(*header, size, 4);
      le(*header, name_len, 2);
      le(*header, 0, 2);  // extra
      if (!local) {
        for (int i = 0; i < 3; ++i) le(*header, 0, 2);  // comment, disk, internal attributes
        le(*header, m.mode << 16, 4);
        le(*header, offset, 4);
      }
      *header += m.name;
      if (local) *header += m.data;
    }
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  le(out, 0x06054b50, 4);
  le(out, 0, 4);
  le(out, static_cast<std::uint32_t>(members.size()), 2);
  le(out, static_cast<std::uint32_t>(members.size()), 2);
  le(out, static_cast<std::uint32_t>(central.size()), 4);
  le(out, central_offset, 4);
  le(out, 0, 2);
  std::ofstream(path, std::ios::binary | std::ios::trunc) << out;
}

fs::path make_temp_folder() {
  const char* tmp = std::getenv("TMPDIR");
  std::string pattern = (fs::path(tmp && *tmp ? tmp : "/tmp") / "corvale-import-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  return pattern;
}

// Imports in a child process; answers its peak resident memory in KiB, or -1 when it failed.
long import_in_child(const fs::path& zip, const fs::path& root, double& seconds) {
  const auto start = Clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    const auto imported = corvale::library::import(zip, root);
    ::_exit(imported && !imported->reused ? 0 : 1);
  }
  int status = 0;
  rusage usage{};
  if (::wait4(pid, &status, 0, &usage) != pid) return -1;
  seconds = std::chrono::duration<double>(Clock::now() - start).count();
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return usage.ru_maxrss;
}

void BM_ImportDeepZipPeakMemory(benchmark::State& state) {
  const auto depth = static_cast<std::size_t>(state.range(0));
  const fs::path dir = make_temp_folder();
  std::string chain = "deep/";
  for (std::size_t i = 0; i < depth; ++i) chain += "d/";
  write_zip(dir / "Agent.zip", {{"WebAgent/web-agent", "#!/bin/sh\necho 1.0.1\n", 0100755},
                                {chain + "leaf.txt", "x", 0100644}});

  long peak = 0;
  double seconds = 0, total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    corvale::library::remove_tree(dir / "webagent");
    state.ResumeTiming();
    const long kib = import_in_child(dir / "Agent.zip", dir / "webagent", seconds);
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
  corvale::library::remove_tree(dir);
}
BENCHMARK(BM_ImportDeepZipPeakMemory)
    ->Arg(1000)
    ->Arg(4000)
    ->Arg(8000)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
