// Start-up of the program, from exec to the first frame that shows the rendered state, against a
// bare WebKitGTK window that loads one static page (exec to its first frame). Each run is a fresh
// process; both programs run in turn, one pair per iteration, and the figures are medians over
// the pairs. Both write their milestones (wall-clock milliseconds) to the file that
// CORVALE_STARTUP_PROBE names and end at the frame. Needs a display: run it under xvfb-run.
//
// Counters, in milliseconds after exec: served, dom, state, rendered, frame (ours), bare_served,
// bare_dom, bare_frame (the bare window); ratio is the median of frame / bare_frame per pair.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "model.hpp"
#include "store.hpp"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using namespace corvale;

constexpr int kPairs = 15;
constexpr auto kRunLimit = std::chrono::seconds(30);

// A configuration the size of a busy user's: a hundred environments over ten versions.
model::Config user_config(const fs::path& home) {
  model::Config config;
  for (int i = 0; i < 10; ++i) {
    model::Version v;
    v.label = "2.1." + std::to_string(i);
    v.id = model::new_id(v.label, 1700000000000ULL + i);
    v.executable = home / "Applications" / ("WebAgent " + v.label) / "web-agent.app";
    v.created_at = 1700000000000ULL + i;
    v.detected = v.label;
    config.versions.push_back(std::move(v));
  }
  for (int i = 0; i < 100; ++i) {
    model::Environment e;
    e.name = "Cliente " + std::to_string(i);
    e.id = model::new_id(e.name, 1700000100000ULL + i);
    e.url = "https://erp" + std::to_string(i) + ".example.com.br/webapp/";
    e.version_id = config.versions[static_cast<std::size_t>(i % 10)].id;
    e.favorite = i % 7 == 0;
    if (i % 2 == 0) e.last_used_at = 1700000200000ULL + i;
    e.notes = "Filial " + std::to_string(i);
    e.created_at = 1700000100000ULL + i;
    config.environments.push_back(std::move(e));
  }
  return config;
}

double now_ms() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return double(ts.tv_sec) * 1e3 + double(ts.tv_nsec) / 1e6;
}

// Milestones in milliseconds after exec; a negative one was not reached (the bare window has no
// state).
struct Marks {
  double served = -1, dom = -1, state = -1, rendered = -1, frame = -1;
};

class Runner {
 public:
  Runner() {
    const fs::path& home = dir_.path();
    probe_ = home / "probe.txt";
    const fs::path data = home / "Library/Application Support/Corvale";
    fs::create_directories(data);
    if (!store::Store(data / "config.json").save(user_config(home))) std::abort();

    // The window tests' environment: a display without a GPU, a private home, no portals.
    env_ = {"HOME=" + home.string(),
            "XDG_CACHE_HOME=" + (home / "cache").string(),
            "XDG_DATA_HOME=" + (home / "data").string(),
            "XDG_CONFIG_HOME=" + (home / "config").string(),
            "CORVALE_STARTUP_PROBE=" + probe_.string(),
            "WEBKIT_DISABLE_COMPOSITING_MODE=1",
            "LIBGL_ALWAYS_SOFTWARE=1",
            "GDK_BACKEND=x11",
            "NO_AT_BRIDGE=1",
            "GSETTINGS_BACKEND=memory"};
    if (::getuid() == 0) env_.push_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1");
    for (const char* name : {"DISPLAY", "XAUTHORITY", "PATH"}) {
      if (const char* value = std::getenv(name)) env_.push_back(std::string(name) + "=" + value);
    }
  }

  std::optional<Marks> run(const char* program) {
    std::error_code ec;
    fs::remove(probe_, ec);
    std::vector<char*> envp;
    for (auto& e : env_) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::array<char*, 2> argv = {const_cast<char*>(program), nullptr};

    // Its own process group, so that the web processes it leaves go with it.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    pid_t pid = 0;
    const double exec_at = now_ms();
    int rc = posix_spawn(&pid, program, nullptr, &attr, argv.data(), envp.data());
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::nullopt;

    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + kRunLimit;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::kill(-pid, SIGKILL);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;

    std::ifstream in(probe_);
    std::array<double, 5> at{};
    for (double& v : at) {
      if (!(in >> v)) return std::nullopt;
    }
    auto since = [&](double t) { return t < 0 ? -1 : t - exec_at; };
    return Marks{since(at[0]), since(at[1]), since(at[2]), since(at[3]), since(at[4])};
  }

 private:
  bench::TempDir dir_{"corvale-startup"};
  fs::path probe_;
  std::vector<std::string> env_;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

void BM_StartupVsBareWindow(benchmark::State& state) {
  if (!std::getenv("DISPLAY")) {
    state.SkipWithError("needs a display: run under xvfb-run");
    return;
  }
  Runner runner;
  // Warm the caches (fonts, WebKit) the way any start after the first finds them.
  if (!runner.run(BARE_WINDOW) || !runner.run(CORVALE_PROGRAM)) {
    state.SkipWithError("a program did not reach its first frame");
    return;
  }
  std::vector<Marks> ours, bare;
  for (auto _ : state) {
    auto b = runner.run(BARE_WINDOW);
    auto o = runner.run(CORVALE_PROGRAM);
    if (!b || !o || o->rendered < 0) {
      state.SkipWithError("a program did not reach its first frame");
      return;
    }
    state.SetIterationTime(o->frame / 1e3);
    ours.push_back(*o);
    bare.push_back(*b);
  }
  auto pick = [](const std::vector<Marks>& runs, double Marks::*field) {
    std::vector<double> v;
    for (const auto& m : runs) v.push_back(m.*field);
    return median(std::move(v));
  };
  std::vector<double> ratios;
  for (std::size_t i = 0; i < ours.size(); ++i) ratios.push_back(ours[i].frame / bare[i].frame);
  state.counters["served"] = pick(ours, &Marks::served);
  state.counters["dom"] = pick(ours, &Marks::dom);
  state.counters["state"] = pick(ours, &Marks::state);
  state.counters["rendered"] = pick(ours, &Marks::rendered);
  state.counters["frame"] = pick(ours, &Marks::frame);
  state.counters["bare_served"] = pick(bare, &Marks::served);
  state.counters["bare_dom"] = pick(bare, &Marks::dom);
  state.counters["bare_frame"] = pick(bare, &Marks::frame);
  state.counters["ratio"] = median(std::move(ratios));
}

BENCHMARK(BM_StartupVsBareWindow)
    ->Iterations(kPairs)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
