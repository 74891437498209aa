// The process table as the activation sees it: listing, recognising WebAgents, comparing programs,
// deciding whether the running agent can stay, and stopping processes within a deadline.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::procs {

struct ProcInfo {
  std::uint32_t pid = 0;
  std::string name;  // always valid UTF-8
  std::optional<std::filesystem::path> exe;

  bool operator==(const ProcInfo&) const = default;
};

// {"pid", "name", "exe"}; "exe" left out when absent and written lossily when it is not UTF-8.
nlohmann::ordered_json to_json(const ProcInfo& process);

struct SwitchPlan {
  std::vector<std::uint32_t> kill;  // ascending
  bool keep = false;

  bool operator==(const SwitchPlan&) const = default;
};

// Every live process of the machine (zombies left out), in no particular order.
std::vector<ProcInfo> snapshot();

// Kills the listed processes at once and waits until they are gone or `wait` has passed;
// answers the pids still present, in the given order.
std::vector<std::uint32_t> terminate(std::span<const std::uint32_t> pids,
                                     std::chrono::milliseconds wait);

// Last path component, ASCII lower case, cut before the first '.', '_' as '-'.
std::string normalize_name(std::string_view name);

// Configured names that normalise to nothing are ignored: they would match nameless processes.
bool is_agent(const ProcInfo& process, std::span<const std::string> names);
std::vector<ProcInfo> find_agents(std::span<const ProcInfo> processes,
                                  std::span<const std::string> names);

// Backslashes as slashes, trailing slashes dropped, letter case significant, nothing resolved.
bool same_exe(const std::filesystem::path& a, const std::filesystem::path& b);

SwitchPlan plan_switch(std::span<const ProcInfo> agents, const std::filesystem::path& target);

// Milliseconds from the settings as a duration, and a deadline after them; both saturate instead
// of wrapping, so a huge time-out means "practically forever".
std::chrono::milliseconds saturating_ms(std::uint64_t ms);
std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds wait);

}  // namespace corvale::procs
