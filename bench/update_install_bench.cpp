// Installing a 256 MiB update package from a release host on 127.0.0.1: the peak resident memory
// that the install adds to the process (download, signature check over the file, rename), and
// its time.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "bench_support.hpp"
#include "update/updater.hpp"
#include "update_feed.hpp"

namespace {

namespace fs = std::filesystem;
using corvale::testing::FeedRoute;
using corvale::testing::reset_peak_memory;
using corvale::testing::SigningKey;
using corvale::testing::status_bytes;
using corvale::testing::UpdateFeedServer;

// 256 << 20 is 268,435,456 bytes, the size both written to the package and expected of the program
// after an install.
constexpr std::uint64_t kPackageSize = std::uint64_t{256} << 20;
constexpr double kMiB = 1024.0 * 1024.0;

// The release: a signed 256 MiB package served from a file, and the program it replaces.
class Release {
 public:
  // The order matters: the package must be complete before it is signed, and the feed needs both
  // the signature and the package's URL, so its route comes last.
  Release() {
    fs::create_directories(dir_.path() / "app");
    const fs::path package = dir_.path() / "corvale-0.5.0";
    corvale::testing::write_fake_program(package, kPackageSize);
    const std::string signature =
        key_.sign_file(package, corvale::testing::release_comment("0.5.0"));
    FeedRoute route;
    route.file = package;
    route.content_type = "application/octet-stream";
    server_.route("/corvale/corvale-0.5.0", route);
    server_.route("/corvale/latest.json",
                  {200, corvale::testing::feed("0.5.0", server_.url("/corvale/corvale-0.5.0"),
                                               signature, "linux-x86_64")
                            .dump()});
  }
  // The running program as it was before an install.
  void restore_program() const {
    // Truncation discards the package that the previous iteration installed. The temporary stream
    // closes at the end of this statement, so the contents are on file before the permissions are
    // set.
    std::ofstream(program_, std::ios::binary | std::ios::trunc)
        << corvale::testing::fake_program(300);
    fs::permissions(program_, fs::perms::owner_all);
  }

  corvale::updater::Updater updater() const {
    corvale::updater::Settings s;
    s.pubkey = key_.pubkey();
    s.require_signed_version = true;
    // The current version has to stay below the 0.5.0 on offer, or check() would have no update to
    // report.
    s.current = *corvale::updater::parse_version("0.4.6");
    s.target = "linux-x86_64";
    s.executable = program_;
    s.allow_insecure_transport = true;
    s.endpoints = {server_.url("/corvale/latest.json")};
    corvale::updater::Builder builder(s);
    builder.timeout(std::chrono::seconds(60));
    auto built = builder.build();
    if (!built) throw std::runtime_error(built.error().message());
    return std::move(*built);
  }

  const fs::path& program() const { return program_; }

 private:
  // Declared first because program_ is built from its path. Destruction runs in reverse, so the
  // server goes before the folder that holds the file it serves.
  corvale::bench::TempDir dir_{"corvale-update"};
  fs::path program_ = dir_.path() / "app" / "corvale";
  SigningKey key_ = SigningKey::generate();
  UpdateFeedServer server_;
};

void BM_InstallPackagePeakMemory(benchmark::State& state) {
  // Static, so that writing and signing 256 MiB happens once per process, outside the timed loop.
  static const Release release;
  const auto updater = release.updater();
  std::uint64_t worst_over_own = 0, own = 0;
  bool measured = true;
  for (auto _ : state) {
    state.PauseTiming();
    release.restore_program();
    auto found = updater.check();
    if (!found || !*found) {
      state.SkipWithError("no update found");
      return;
    }
    // Reset after check(), so that its memory does not count towards the install. The call stands
    // left of && so that it still runs in every iteration after one failure.
    measured = reset_peak_memory() && measured;
    own = status_bytes("VmRSS");
    state.ResumeTiming();

    auto done = (*found)->download_and_install([](std::size_t, auto) {}, {});

    state.PauseTiming();
    const std::uint64_t peak = status_bytes("VmHWM");
    // The values are unsigned: a peak of 39 MiB against 40 MiB of its own would wrap to a huge
    // number, so it counts as 0.
    worst_over_own = std::max(worst_over_own, peak > own ? peak - own : 0);
    if (!done) {
      state.SkipWithError(done.error().message().c_str());
      return;
    }
    if (fs::file_size(release.program()) != kPackageSize) state.SkipWithError("not installed");
    state.ResumeTiming();
  }
  // One failed reset spoils the result, since VmHWM may then still hold a peak from before the
  // install.
  if (!measured) state.SkipWithError("the peak memory mark cannot be reset here");
  // This is the last iteration's figure, while the peak below is the worst of all iterations.
  state.counters["own_rss_MiB"] = static_cast<double>(own) / kMiB;
  state.counters["peak_over_own_MiB"] = static_cast<double>(worst_over_own) / kMiB;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPackageSize));
}
BENCHMARK(BM_InstallPackagePeakMemory)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
