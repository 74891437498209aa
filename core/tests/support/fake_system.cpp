/*
 * Simulates processes, ports, files and browser launches in memory, so launch code can run against
 * them without touching the machine. A test first sets up the world and queues outcomes; the code
 * under test then calls the System methods, and the test reads back the table and the recorded
 * calls. A spawn uses up the next queued outcome and may add a table entry, which later snapshot,
 * terminate and port_open calls see. One non-recursive mutex guards all this state and every
 * public method holds it for its whole body, so no such method may call another.
 */
#include "fake_system.hpp"

#include <algorithm>


namespace corvale::testing {

namespace {

// Takes the value after the first "--port", so {"--port", "8080"} gives 8080. The bound i + 1 <
// size skips a trailing "--port" without a value and also copes with an empty list; "--port=8080"
// as one argument is not recognised.
std::optional<std::uint16_t> port_argument(const launcher::LaunchPlan& plan) {
  for (size_t i = 0; i + 1 < plan.args.size(); ++i) {
    if (plan.args[i] == "--port") {
      return static_cast<std::uint16_t>(std::stoul(plan.args[i + 1]));
    }
  }
  return std::nullopt;
}

}  // namespace

std::uint32_t FakeSystem::add_process(procs::ProcInfo info, std::optional<std::uint16_t> port,
                                      bool survives_kill) {
  std::lock_guard lock(mutex_);
  // Copied out first, because info is moved from on the next line.
  const std::uint32_t pid = info.pid;
  processes_.push_back(FakeProcess{std::move(info), port, 0, survives_kill});
  return pid;
}

void FakeSystem::hold_port(std::uint16_t port) {
  std::lock_guard lock(mutex_);
  held_ports_.insert(port);
}

void FakeSystem::add_file(const std::filesystem::path& path) {
  std::lock_guard lock(mutex_);
  files_.insert(path.string());
}

void FakeSystem::on_spawn(SpawnOutcome outcome) {
  std::lock_guard lock(mutex_);
  spawn_outcomes_.push_back(std::move(outcome));
}

void FakeSystem::on_open_url(std::expected<launcher::BrowserRoute, launcher::LaunchError> result) {
  std::lock_guard lock(mutex_);
  // Stays in force for every later open_url until replaced, unlike spawn outcomes, which are used
  // once each.
  open_result_ = std::move(result);
}

std::vector<std::string> FakeSystem::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

// Gives the same copy as snapshot() but logs nothing, so a test can look at the table without
// changing the call order it checks.
std::vector<procs::ProcInfo> FakeSystem::table() const {
  std::lock_guard lock(mutex_);
  std::vector<procs::ProcInfo> out;
  for (const FakeProcess& p : processes_) out.push_back(p.info);
  return out;
}

std::vector<launcher::LaunchPlan> FakeSystem::spawned() const {
  std::lock_guard lock(mutex_);
  return spawned_;
}

std::vector<std::pair<std::string, std::optional<std::filesystem::path>>> FakeSystem::opened()
    const {
  std::lock_guard lock(mutex_);
  return opened_;
}

std::vector<procs::ProcInfo> FakeSystem::snapshot() const {
  std::lock_guard lock(mutex_);
  calls_.emplace_back("snapshot");
  std::vector<procs::ProcInfo> out;
  for (const FakeProcess& p : processes_) out.push_back(p.info);
  return out;
}

// Returns at once: wait is only written to the log.
std::vector<std::uint32_t> FakeSystem::terminate(std::span<const std::uint32_t> pids,
                                                 std::chrono::milliseconds wait) const {
  std::lock_guard lock(mutex_);
  std::string entry = "terminate ";
  for (size_t i = 0; i < pids.size(); ++i) entry += (i ? "," : "") + std::to_string(pids[i]);
  calls_.push_back(entry + " wait=" + std::to_string(wait.count()));
  std::vector<std::uint32_t> survivors;
  for (std::uint32_t pid : pids) {
    auto it = std::find_if(processes_.begin(), processes_.end(),
                           [pid](const FakeProcess& p) { return p.info.pid == pid; });
    // An unknown pid counts as already gone, so it is not a survivor.
    if (it == processes_.end()) continue;
    if (it->survives_kill) {
      survivors.push_back(pid);
    } else {
      processes_.erase(it);
    }
  }
  return survivors;
}

std::expected<std::uint32_t, launcher::LaunchError> FakeSystem::spawn(
    const launcher::LaunchPlan& plan) const {
  std::lock_guard lock(mutex_);
  // Logged and recorded before the outcome is looked at, so failed starts show up too.
  calls_.push_back("spawn " + plan.command_line());
  spawned_.push_back(plan);
  SpawnOutcome outcome;
  if (!spawn_outcomes_.empty()) {
    outcome = std::move(spawn_outcomes_.front());
    spawn_outcomes_.pop_front();
  }
  // A failed start uses no pid: after one failure, the first success still gets 7000.
  if (outcome.error) return std::unexpected(*outcome.error);
  const std::uint32_t pid = next_pid_++;
  if (outcome.appears) {
    FakeProcess process;
    process.info = procs::ProcInfo{pid, plan.program.filename().string(),
                                   outcome.shown_exe.value_or(plan.program)};
    if (outcome.listens) process.port = port_argument(plan);
    process.deaf_probes = outcome.deaf_probes;
    processes_.push_back(std::move(process));
  }
  // Independent of appears, so a process that never shows in the table can still report why it
  // failed.
  if (outcome.startup_failure) startup_failures_.emplace_back(pid, *outcome.startup_failure);
  return pid;
}

std::expected<launcher::BrowserRoute, launcher::LaunchError> FakeSystem::open_url(
    std::string_view url, const std::optional<std::filesystem::path>& browser) const {
  std::lock_guard lock(mutex_);
  calls_.push_back("open_url " + std::string(url) +
                   " browser=" + (browser ? browser->string() : std::string("-")));
  opened_.emplace_back(std::string(url), browser);
  if (open_result_) return *open_result_;
  return launcher::BrowserRoute::Default;
}

bool FakeSystem::exe_exists(const std::filesystem::path& path) const {
  std::lock_guard lock(mutex_);
  calls_.push_back("exe_exists " + path.string());
  // Compares path text exactly; "/a/../b" does not match a file added as "/b".
  return files_.contains(path.string());
}

// Probing changes state: with deaf_probes at 2, the first two calls find the port closed and the
// third finds it open. A held port answers before the loop and uses up no deaf probes.
bool FakeSystem::port_open(std::uint16_t port) const {
  std::lock_guard lock(mutex_);
  calls_.push_back("port_open " + std::to_string(port));
  if (held_ports_.contains(port)) return true;
  bool open = false;
  for (FakeProcess& p : processes_) {
    // An empty port differs from any number, so processes that do not listen are skipped.
    if (p.port != port) continue;
    if (p.deaf_probes > 0) {
      --p.deaf_probes;
    } else {
      open = true;
    }
  }
  return open;
}

std::optional<std::string> FakeSystem::startup_failure(std::uint32_t pid) const {
  std::lock_guard lock(mutex_);
  calls_.push_back("startup_failure " + std::to_string(pid));
  for (const auto& [failed, text] : startup_failures_) {
    if (failed == pid) return text;
  }
  return std::nullopt;
}

}  // namespace corvale::testing
