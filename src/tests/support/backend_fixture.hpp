// A shared state over a real Service on a temporary data directory with a fake System, calls
// as the bridge builds them, and an event sink that records what was emitted.
#pragma once

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "fake_system.hpp"
#include "handle.hpp"
#include "main/ports.hpp"
#include "main/state.hpp"
#include "model.hpp"
#include "standin.hpp"

namespace corvale::testing {

class RecordingEvents final : public app::EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) const override;
  std::vector<std::pair<std::string, nlohmann::json>> events() const;
  std::size_t count(std::string_view event) const;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, nlohmann::json>> events_;
};

// HOME and CORVALE_HOME point into a fresh folder for the fixture's life; the configuration file
// is written from `initial` (when given) before the Service opens it.
class BackendFixture {
 public:
  BackendFixture();
  explicit BackendFixture(const model::Config& initial);

  const std::filesystem::path& home() const { return folder_.path(); }
  std::filesystem::path data_dir() const { return folder_ / "data"; }
  std::filesystem::path config_path() const { return data_dir() / "config.json"; }
  std::filesystem::path user_home() const { return folder_ / "user"; }

  app::AppState& state() { return *state_; }
  const std::shared_ptr<app::AppState>& shared_state() const { return state_; }
  FakeSystem& system() { return *system_; }
  // While on, a process snapshot throws, the way a fault escapes from inside a service call.
  void fail_snapshots(bool on);

  // The configuration file as stored now.
  model::Config stored() const;

 private:
  void open();

  TempFolder folder_;
  ScopedEnv corvale_home_;
  ScopedEnv user_home_;
  FakeSystem* system_ = nullptr;
  std::shared_ptr<std::atomic<bool>> snapshots_fail_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<app::AppState> state_;
};

desktop::Call make_call(std::string command, nlohmann::json args = nlohmann::json::object());

}  // namespace corvale::testing
