/*
 * Implements the test backend: a real Service on temporary folders, whose System is a fake wrapped
 * so that its snapshot can be made to throw. Both constructors prepare the folders and then call
 * open(), which hands the wrapped fake to the Service and keeps a raw pointer to it for the tests.
 * The failure flag is shared between fixture and wrapper, so it can be switched after the Service
 * has taken ownership.
 */
#include "backend_fixture.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <stdexcept>

#include "service.hpp"
#include "store.hpp"

namespace corvale::testing {

namespace fs = std::filesystem;

namespace {

// The fake world with a snapshot that can be made to throw.
class FaultySystem final : public launcher::System {
 public:
  // Owns the fake but merely shares the flag, whose other holder is the fixture.
  FaultySystem(std::unique_ptr<FakeSystem> fake, std::shared_ptr<std::atomic<bool>> fail)
      : fake_(std::move(fake)), fail_(std::move(fail)) {}
  std::vector<procs::ProcInfo> snapshot() const override {
    // The flag is read on each call, so a test can turn the fault on and off again. The other
    // methods forward unchanged.
    if (fail_->load()) throw std::runtime_error("snapshot falhou");
    return fake_->snapshot();
  }
  std::vector<std::uint32_t> terminate(std::span<const std::uint32_t> pids,
                                       std::chrono::milliseconds wait) const override {
    return fake_->terminate(pids, wait);
  }
  std::expected<std::uint32_t, launcher::LaunchError> spawn(
      const launcher::LaunchPlan& plan) const override {
    return fake_->spawn(plan);
  }
  std::expected<launcher::BrowserRoute, launcher::LaunchError> open_url(
      std::string_view url, const std::optional<fs::path>& browser) const override {
    return fake_->open_url(url, browser);
  }
  bool exe_exists(const fs::path& path) const override { return fake_->exe_exists(path); }
  bool port_open(std::uint16_t port) const override { return fake_->port_open(port); }
  std::optional<std::string> startup_failure(std::uint32_t pid) const override {
    return fake_->startup_failure(pid);
  }

 private:
  std::unique_ptr<FakeSystem> fake_;
  std::shared_ptr<std::atomic<bool>> fail_;
};

}  // namespace

void RecordingEvents::emit(std::string_view event, const nlohmann::json& payload) const {
  std::lock_guard lock(mutex_);
  events_.emplace_back(std::string(event), payload);
}

std::vector<std::pair<std::string, nlohmann::json>> RecordingEvents::events() const {
  std::lock_guard lock(mutex_);
  // Returns a copy, so a test can walk the events without holding the mutex while another thread
  // emits.
  return events_;
}

std::size_t RecordingEvents::count(std::string_view event) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& e : events_) n += e.first == event ? 1 : 0;
  return n;
}

// Relies on folder_ being declared before the two environment members: members are initialized in
// declaration order, and both paths are built from it.
BackendFixture::BackendFixture()
    : corvale_home_("CORVALE_HOME", (folder_ / "data").string()),
      user_home_("HOME", (folder_ / "user").string()) {
  fs::create_directories(user_home());
  open();
}

BackendFixture::BackendFixture(const model::Config& initial)
    : corvale_home_("CORVALE_HOME", (folder_ / "data").string()),
      user_home_("HOME", (folder_ / "user").string()) {
  fs::create_directories(user_home());
  // Has to come before open(), which is where the Service reads the file.
  EXPECT_TRUE(store::Store(config_path()).save(initial));
  open();
}

void BackendFixture::open() {
  auto fake = std::make_unique<FakeSystem>();
  // Taken before the move below empties the unique_ptr. The pointer stays valid only as long as
  // the Service that ends up owning the fake.
  system_ = fake.get();
  auto service = Service::open(config_path(),
                               std::make_unique<FaultySystem>(std::move(fake), snapshots_fail_));
  if (!service) {
    ADD_FAILURE() << service.error().message();
    // ADD_FAILURE records the failure but does not stop, and going on would take the value of a
    // failed result.
    std::abort();
  }
  state_ = std::make_shared<app::AppState>(std::move(*service));
}

void BackendFixture::fail_snapshots(bool on) {
  snapshots_fail_->store(on);
}

model::Config BackendFixture::stored() const {
  std::ifstream in(config_path(), std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto parsed = model::parse_config(text);
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
  // A file that does not parse has already failed the test above; the default lets the caller
  // carry on without a check.
  return parsed ? *parsed : model::Config{};
}

desktop::Call make_call(std::string command, nlohmann::json args) {
  desktop::Call call;
  call.command = std::move(command);
  call.args = std::move(args);
  return call;
}

}  // namespace corvale::testing
