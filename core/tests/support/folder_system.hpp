// The real machine seen through one folder: RealSystem whose process table holds only the
// processes whose program lies inside that folder, and whose kills reach only those. Tests and
// benchmarks that run activations on real processes use it, so an agent the person runs, or
// another test's, is never listed, kept or stopped.
//
// Header-only, so the benchmarks can use it without the GoogleTest-based support library.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher.hpp"
#include "procs.hpp"

namespace corvale::testing {

class FolderSystem final : public launcher::System {
 public:
  // The folder must exist: the process table shows programs by their resolved paths.
  explicit FolderSystem(const std::filesystem::path& folder) : prefix_(prefix_of(folder)) {}

  std::vector<procs::ProcInfo> snapshot() const override {
    std::vector<procs::ProcInfo> table = real_.snapshot();
    std::erase_if(table, [&](const procs::ProcInfo& p) { return !inside(p); });
    return table;
  }

  // Only pids that a fresh look finds inside the folder are killed. Any other pid is left alone
  // and, while it still runs, comes back among the survivors like a process that would not stop.
  std::vector<std::uint32_t> terminate(std::span<const std::uint32_t> pids,
                                       std::chrono::milliseconds wait) const override {
    if (pids.empty()) return {};
    const std::vector<procs::ProcInfo> ours_now = snapshot();
    std::vector<std::uint32_t> ours;
    for (std::uint32_t pid : pids) {
      if (listed(ours_now, pid)) ours.push_back(pid);
    }
    const std::vector<std::uint32_t> stuck = real_.terminate(ours, wait);
    std::vector<procs::ProcInfo> all_now;
    if (ours.size() < pids.size()) all_now = real_.snapshot();
    std::vector<std::uint32_t> survivors;
    for (std::uint32_t pid : pids) {
      const bool was_ours = std::ranges::find(ours, pid) != ours.end();
      if (was_ours ? std::ranges::find(stuck, pid) != stuck.end() : listed(all_now, pid)) {
        survivors.push_back(pid);
      }
    }
    return survivors;
  }

  // Kills every process of the folder and waits up to `wait` for them to go; answers how many
  // there were. For clean-up, so nothing a test or benchmark started outlives it.
  std::size_t stop_all(std::chrono::milliseconds wait) const {
    std::vector<std::uint32_t> pids;
    for (const procs::ProcInfo& p : snapshot()) pids.push_back(p.pid);
    real_.terminate(pids, wait);
    return pids.size();
  }

  std::expected<std::uint32_t, launcher::LaunchError> spawn(
      const launcher::LaunchPlan& plan) const override {
    return real_.spawn(plan);
  }
  std::expected<launcher::BrowserRoute, launcher::LaunchError> open_url(
      std::string_view url, const std::optional<std::filesystem::path>& browser) const override {
    return real_.open_url(url, browser);
  }
  bool exe_exists(const std::filesystem::path& path) const override {
    return real_.exe_exists(path);
  }
  bool port_open(std::uint16_t port) const override { return real_.port_open(port); }
  std::optional<std::string> startup_failure(std::uint32_t pid) const override {
    return real_.startup_failure(pid);
  }

 private:
  static std::string prefix_of(const std::filesystem::path& folder) {
    std::error_code ec;
    const std::filesystem::path real = std::filesystem::canonical(folder, ec);
    std::string text = (ec ? folder : real).string();
    if (!text.ends_with('/')) text += '/';
    return text;
  }
  bool inside(const procs::ProcInfo& p) const {
    return p.exe && p.exe->string().starts_with(prefix_);
  }
  static bool listed(std::span<const procs::ProcInfo> table, std::uint32_t pid) {
    return std::ranges::any_of(table, [&](const procs::ProcInfo& p) { return p.pid == pid; });
  }

  std::string prefix_;
  launcher::RealSystem real_;
};

}  // namespace corvale::testing
