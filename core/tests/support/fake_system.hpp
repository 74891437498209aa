// A small world behind the `System` seam: a process table, ports that answer, files that exist,
// what each start does, which processes survive a kill, and a log of every call in order.
#pragma once

#include <cstdint>
#include <deque>
#include <expected>
#include <filesystem>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "launcher.hpp"
#include "procs.hpp"

namespace corvale::testing {

struct FakeProcess {
  procs::ProcInfo info;
  std::optional<std::uint16_t> port;  // where it accepts connections
  int deaf_probes = 0;                // probes of that port that still find it closed
  bool survives_kill = false;
};

// What one start does. Queued with on_spawn; when the queue is empty every start succeeds and the
// new process, shown with the plan's program, listens on the plan's "--port" at once.
struct SpawnOutcome {
  std::optional<launcher::LaunchError> error = std::nullopt;  // the start fails with this
  bool appears = true;                                        // the new process shows in the table
  bool listens = true;
  int deaf_probes = 0;
  std::optional<std::filesystem::path> shown_exe = std::nullopt;  // shown instead of the program
  std::optional<std::string> startup_failure = std::nullopt;
};

class FakeSystem final : public launcher::System {
 public:
  // Adds a process to the table; answers its pid.
  std::uint32_t add_process(procs::ProcInfo info, std::optional<std::uint16_t> port = std::nullopt,
                            bool survives_kill = false);
  // Something outside the table listens on this port.
  void hold_port(std::uint16_t port);
  void add_file(const std::filesystem::path& path);
  void on_spawn(SpawnOutcome outcome);
  void on_open_url(std::expected<launcher::BrowserRoute, launcher::LaunchError> result);

  // "exe_exists P", "snapshot", "terminate 1,2 wait=8000", "spawn CMDLINE", "startup_failure N",
  // "port_open N", "open_url URL browser=P|-"
  std::vector<std::string> calls() const;
  std::vector<procs::ProcInfo> table() const;
  std::vector<launcher::LaunchPlan> spawned() const;
  std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> opened() const;

  std::vector<procs::ProcInfo> snapshot() const override;
  std::vector<std::uint32_t> terminate(std::span<const std::uint32_t> pids,
                                       std::chrono::milliseconds wait) const override;
  std::expected<std::uint32_t, launcher::LaunchError> spawn(
      const launcher::LaunchPlan& plan) const override;
  std::expected<launcher::BrowserRoute, launcher::LaunchError> open_url(
      std::string_view url, const std::optional<std::filesystem::path>& browser) const override;
  bool exe_exists(const std::filesystem::path& path) const override;
  bool port_open(std::uint16_t port) const override;
  std::optional<std::string> startup_failure(std::uint32_t pid) const override;

 private:
  mutable std::mutex mutex_;
  mutable std::vector<FakeProcess> processes_;
  mutable std::vector<std::string> calls_;
  mutable std::vector<launcher::LaunchPlan> spawned_;
  mutable std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> opened_;
  mutable std::deque<SpawnOutcome> spawn_outcomes_;
  mutable std::vector<std::pair<std::uint32_t, std::string>> startup_failures_;
  std::set<std::uint16_t> held_ports_;
  std::set<std::string> files_;
  std::optional<std::expected<launcher::BrowserRoute, launcher::LaunchError>> open_result_;
  mutable std::uint32_t next_pid_ = 7000;
};

}  // namespace corvale::testing
