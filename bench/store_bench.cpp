// Load and save of a large configuration, against writing the same bytes with nothing but
// write + fsync + rename.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "model.hpp"
#include "store.hpp"

namespace {

namespace fs = std::filesystem;
using namespace corvale;

model::Config large_config() {
  model::Config config;
  for (int i = 0; i < 200; ++i) {
    model::Version v;
    v.label = "WebAgent 2." + std::to_string(i / 10) + "." + std::to_string(i % 10);
    v.id = model::new_id(v.label, 1700000000000ULL + i);
    v.executable = "/Users/ana/Library/Application Support/Corvale/webagent/2." +
                   std::to_string(i) + "/web-agent.app";
    v.port = i % 3 == 0 ? std::optional<std::uint16_t>(21021 + i) : std::nullopt;
    v.created_at = 1700000000000ULL + i;
    v.managed = i % 2 == 0;
    v.detected = "2." + std::to_string(i / 10) + "." + std::to_string(i % 10);
    config.versions.push_back(std::move(v));
  }
  for (int i = 0; i < 1000; ++i) {
    model::Environment e;
    e.name = "Ambiente de produção " + std::to_string(i);
    e.id = model::new_id(e.name, 1700000100000ULL + i);
    e.url = "https://erp" + std::to_string(i) + ".example.com.br/webapp";
    e.version_id = config.versions[static_cast<std::size_t>(i % 200)].id;
    e.favorite = i % 7 == 0;
    if (i % 2 == 0) e.last_used_at = 1700000200000ULL + i;
    e.notes = "Filial " + std::to_string(i) + " — acesso pela VPN\nContato: suporte";
    e.created_at = 1700000100000ULL + i;
    config.environments.push_back(std::move(e));
  }
  return config;
}

class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "corvale-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

void BM_StoreLoad(benchmark::State& state) {
  TempDir dir;
  const store::Store store(dir.path() / "config.json");
  if (!store.save(large_config())) state.SkipWithError("save failed");
  const auto size = fs::file_size(store.path());
  for (auto _ : state) {
    auto loaded = store.load();
    if (!loaded || loaded->warning) state.SkipWithError("load failed");
    benchmark::DoNotOptimize(loaded);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}

void BM_StoreSave(benchmark::State& state) {
  TempDir dir;
  const store::Store store(dir.path() / "config.json");
  const model::Config config = large_config();
  for (auto _ : state) {
    if (!store.save(config)) state.SkipWithError("save failed");
  }
  state.SetBytesProcessed(
      static_cast<std::int64_t>(state.iterations() * fs::file_size(store.path())));
}

void BM_PlainWriteFsyncRename(benchmark::State& state) {
  TempDir dir;
  model::Config config = large_config();
  const std::string bytes = model::to_pretty_text(config) + "\n";
  const fs::path target = dir.path() / "config.json";
  const fs::path temp = dir.path() / "config.json.tmp";
  for (auto _ : state) {
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0 || ::write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()) ||
        ::fsync(fd) != 0 || ::close(fd) != 0 || ::rename(temp.c_str(), target.c_str()) != 0) {
      state.SkipWithError("plain write failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes.size()));
}

BENCHMARK(BM_StoreLoad)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StoreSave)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainWriteFsyncRename)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
