/*
 * Reads the process table from /proc, picks out the agents, decides which must go for a given
 * program to run, and kills them. The usual path is snapshot, find_agents, plan_switch, then
 * terminate with the plan's pids. No state is kept between calls, so a snapshot ages at once:
 * processes may end at any moment, and a failed read of a process's stat is taken to mean that it
 * is gone.
 */
#include "procs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <limits>
#include <thread>

#include "files.hpp"
#include "text.hpp"

namespace corvale::procs {

namespace fs = std::filesystem;

namespace {

// The pause between two looks in terminate. It is not shortened near the deadline, so a wait of
// 100 ms with a survivor returns after about 120 ms.
constexpr auto kRecheckInterval = std::chrono::milliseconds(120);

// Reads a small /proc file in one go; our descriptors never leak into children we start.
std::optional<std::string> read_small(const std::string& path) {
  const files::Descriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  std::string out;
  char buf[1024];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the end of the file, and an error ends the reading too. A process that vanishes
    // after the open leaves an empty text, in which read_stat finds no parentheses.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// The '?' remains when the line stops after the name; gone does not list it, so such a process
// counts as alive.
struct StatLine {
  std::string comm;
  char state = '?';
};

// "/proc/<pid>/stat" is "pid (comm) state ..."; comm may itself hold ')' so the last one counts.
std::optional<StatLine> read_stat(std::uint32_t pid) {
  auto line = read_small("/proc/" + std::to_string(pid) + "/stat");
  if (!line) return std::nullopt;
  auto open = line->find('(');
  auto close = line->rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  StatLine out;
  // For "42 (a) b) S 1" the parentheses are at 3 and 8, so the name is "a) b" and the state is the
  // 'S' at 10.
  out.comm = line->substr(open + 1, close - open - 1);
  if (close + 2 < line->size()) out.state = (*line)[close + 2];
  return out;
}

// Zombies have already ended and only wait for their parent to collect them. Counting them as
// alive would make terminate wait on that parent.
bool gone(char state) {
  return state == 'Z' || state == 'X' || state == 'x';
}

bool alive(std::uint32_t pid) {
  auto stat = read_stat(pid);
  return stat && !gone(stat->state);
}

std::optional<fs::path> read_exe(std::uint32_t pid) {
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) return std::nullopt;
    // readlink cuts a long target without saying so, so a completely filled buffer may be
    // incomplete and is doubled, from 256 up to 65536 bytes.
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return fs::path(buf);
    }
    if (buf.size() >= 65536) return std::nullopt;
    buf.resize(buf.size() * 2);
  }
}

// Accepts digits only, which skips entries such as "self". The limit is checked after each digit,
// so the 64-bit value cannot overflow; "4294967296" is refused.
std::optional<std::uint32_t> parse_pid(const char* name) {
  if (*name == '\0') return std::nullopt;
  std::uint64_t value = 0;
  for (const char* p = name; *p; ++p) {
    if (*p < '0' || *p > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    if (value > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// The form is for comparing only: "/opt/x//" becomes "/opt/x", and "/" becomes empty.
std::string comparable(const fs::path& p) {
  std::string s = text::path_text(p);
  std::replace(s.begin(), s.end(), '\\', '/');
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

}  // namespace

nlohmann::ordered_json to_json(const ProcInfo& process) {
  nlohmann::ordered_json out;
  out["pid"] = process.pid;
  out["name"] = text::lossy_utf8(process.name);
  if (process.exe) out["exe"] = text::path_text(*process.exe);
  return out;
}

std::vector<ProcInfo> snapshot() {
  std::vector<ProcInfo> out;
  DIR* dir = ::opendir("/proc");
  // An unreadable /proc gives an empty list, which callers cannot tell from a machine without
  // processes.
  if (dir == nullptr) return out;
  while (dirent* entry = ::readdir(dir)) {
    auto pid = parse_pid(entry->d_name);
    if (!pid) continue;
    auto stat = read_stat(*pid);
    // The process may have ended since its directory was listed; it is then left out. One whose
    // program path cannot be read is still listed, without exe.
    if (!stat || gone(stat->state)) continue;
    out.push_back(ProcInfo{*pid, text::lossy_utf8(stat->comm), read_exe(*pid)});
  }
  ::closedir(dir);
  return out;
}

std::vector<std::uint32_t> terminate(std::span<const std::uint32_t> pids,
                                     std::chrono::milliseconds wait) {
  if (pids.empty()) return {};
  for (std::uint32_t pid : pids) {
    // Pid 0 and values beyond INT_MAX would address process groups, never one process.
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) continue;
    // The result of kill is not looked at: a process we may not signal simply shows up among the
    // survivors.
    if (alive(pid)) ::kill(static_cast<pid_t>(pid), SIGKILL);
  }
  const auto deadline = deadline_after(wait);
  for (;;) {
    std::vector<std::uint32_t> survivors;
    for (std::uint32_t pid : pids) {
      if (alive(pid)) survivors.push_back(pid);
    }
    // Checked before sleeping, so a wait of zero still takes one look and returns without a pause.
    if (survivors.empty() || std::chrono::steady_clock::now() >= deadline) return survivors;
    std::this_thread::sleep_for(kRecheckInterval);
  }
}

std::string normalize_name(std::string_view name) {
  auto slash = name.find_last_of("/\\");
  // The directories go first, so that a dot in one of them cannot cause the cut below:
  // "/opt/v1.2/Web_Agent.bin" gives "web-agent".
  if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
  std::string out = text::ascii_lower(name);
  if (auto dot = out.find('.'); dot != std::string::npos) out.resize(dot);
  std::replace(out.begin(), out.end(), '_', '-');
  return out;
}

bool is_agent(const ProcInfo& process, std::span<const std::string> names) {
  const std::string own = normalize_name(process.name);
  for (const std::string& configured : names) {
    const std::string wanted = normalize_name(configured);
    if (!wanted.empty() && wanted == own) return true;
  }
  if (!process.exe) return false;
  // The whole path is searched, so a program inside a folder named "web-agent" counts whatever its
  // own name is.
  const std::string path = text::ascii_lower(text::path_text(*process.exe));
  return path.find("web-agent") != std::string::npos || path.find("webagent") != std::string::npos;
}

std::vector<ProcInfo> find_agents(std::span<const ProcInfo> processes,
                                  std::span<const std::string> names) {
  std::vector<ProcInfo> out;
  for (const ProcInfo& process : processes) {
    if (is_agent(process, names)) out.push_back(process);
  }
  return out;
}

bool same_exe(const fs::path& a, const fs::path& b) {
  return comparable(a) == comparable(b);
}

SwitchPlan plan_switch(std::span<const ProcInfo> agents, const fs::path& target) {
  SwitchPlan plan;
  if (agents.empty()) return plan;
  // Only a single agent that already runs the target may stay. With two agents all are listed for
  // killing, even if one of them is the target.
  if (agents.size() == 1 && agents[0].exe && same_exe(*agents[0].exe, target)) {
    plan.keep = true;
    return plan;
  }
  for (const ProcInfo& agent : agents) plan.kill.push_back(agent.pid);
  std::sort(plan.kill.begin(), plan.kill.end());
  return plan;
}

std::chrono::milliseconds saturating_ms(std::uint64_t ms) {
  using rep = std::chrono::milliseconds::rep;
  if (ms > static_cast<std::uint64_t>(std::numeric_limits<rep>::max())) {
    return std::chrono::milliseconds::max();
  }
  return std::chrono::milliseconds(static_cast<rep>(ms));
}

std::chrono::steady_clock::time_point deadline_after(std::chrono::milliseconds wait) {
  using clock = std::chrono::steady_clock;
  const auto now = clock::now();
  if (wait <= std::chrono::milliseconds::zero()) return now;
  // Compared in milliseconds because the clock may count in finer units, where adding a huge wait
  // to now would overflow.
  const auto room =
      std::chrono::duration_cast<std::chrono::milliseconds>(clock::time_point::max() - now);
  if (wait >= room) return clock::time_point::max();
  return now + wait;
}

}  // namespace corvale::procs
