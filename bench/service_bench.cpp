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

#include "service.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;

constexpr int kEnvironments = 1000;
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

fs::path make_folder() {
  std::string pattern = "/tmp/corvale-bench-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) std::abort();
  return pattern;
}

std::string padded(int n) {
  char out[8];
  std::snprintf(out, sizeof out, "%04d", n);
  return out;
}

corvale::model::Config large_config(const fs::path& library) {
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
  for (int i = 0; i < kEnvironments; ++i) {
    corvale::model::Environment e;
    e.id = "ambiente-" + padded(i);
    e.name = "Ambiente " + padded(i);
    e.url = "https://erp" + std::to_string(i) + ".example.com/webapp";
    e.version_id = config.versions[static_cast<std::size_t>(i % kVersions)].id;
    e.favorite = i % 10 == 0;
    e.notes = "anotações do ambiente " + std::to_string(i);
    e.created_at = 1700000000000ULL + static_cast<std::uint64_t>(i);
    config.environments.push_back(std::move(e));
  }
  return config;
}

struct World {
  fs::path folder = make_folder();
  std::optional<corvale::Service> service;

  World() {
    ::setenv("CORVALE_HOME", (folder / "data").c_str(), 1);
    const fs::path path = folder / "data" / "config.json";
    if (!corvale::store::Store(path).save(large_config(folder / "data" / "webagent"))) std::abort();
    auto opened = corvale::Service::open(path, std::make_unique<corvale::launcher::RealSystem>());
    if (!opened) std::abort();
    service.emplace(std::move(*opened));
  }
  ~World() {
    std::error_code ec;
    fs::remove_all(folder, ec);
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
    Sleepers sleepers(kProcesses);
    World here;
    world = &here;
    benchmark::RunSpecifiedBenchmarks();
    world = nullptr;
  }
  benchmark::Shutdown();
  return 0;
}
