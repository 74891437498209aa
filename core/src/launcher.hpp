// Starting WebAgents and browsers, the seam through which the activation reaches the machine, and
// the activation itself.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "launcher_bundle.hpp"
#include "model.hpp"
#include "procs.hpp"

namespace corvale::launcher {

inline constexpr std::uint16_t kDefaultPort = 21021;

struct LaunchPlan {
  std::filesystem::path program;
  std::vector<std::string> args;

  // Program and arguments joined by single blanks, nothing quoted: only for error texts.
  std::string command_line() const;
  bool operator==(const LaunchPlan&) const = default;
};

enum class BrowserRoute : std::uint8_t { Tab, Configured, Default };
std::string_view route_text(BrowserRoute route);  // "tab", "configured", "default"

struct LaunchError {
  enum class Kind { ExecutableNotFound, Spawn, Browser, NoVersion, VersionNotFound, Failure };
  Kind kind;
  std::string detail;

  static LaunchError executable_not_found(std::string path) {
    return {Kind::ExecutableNotFound, std::move(path)};
  }
  static LaunchError spawn(std::string text) { return {Kind::Spawn, std::move(text)}; }
  static LaunchError browser(std::string text) { return {Kind::Browser, std::move(text)}; }
  static LaunchError no_version() { return {Kind::NoVersion, {}}; }
  static LaunchError version_not_found(std::string id) {
    return {Kind::VersionNotFound, std::move(id)};
  }
  static LaunchError failure(std::string text) { return {Kind::Failure, std::move(text)}; }

  std::string message() const;
  bool operator==(const LaunchError&) const = default;
};

// Everything the activation does to the machine goes through here. Implementations are shared
// between threads, so every operation is const and must be thread-safe.
class System {
 public:
  virtual ~System() = default;
  virtual std::vector<procs::ProcInfo> snapshot() const = 0;
  virtual std::vector<std::uint32_t> terminate(std::span<const std::uint32_t> pids,
                                               std::chrono::milliseconds wait) const = 0;
  virtual std::expected<std::uint32_t, LaunchError> spawn(const LaunchPlan& plan) const = 0;
  virtual std::expected<BrowserRoute, LaunchError> open_url(
      std::string_view url, const std::optional<std::filesystem::path>& browser) const = 0;
  virtual bool exe_exists(const std::filesystem::path& path) const = 0;
  virtual bool port_open(std::uint16_t port) const = 0;
  virtual std::optional<std::string> startup_failure(std::uint32_t pid) const = 0;
};

class RealSystem final : public System {
 public:
  std::vector<procs::ProcInfo> snapshot() const override;
  std::vector<std::uint32_t> terminate(std::span<const std::uint32_t> pids,
                                       std::chrono::milliseconds wait) const override;
  // New process group, null standard streams, the program's folder as working folder.
  std::expected<std::uint32_t, LaunchError> spawn(const LaunchPlan& plan) const override;
  std::expected<BrowserRoute, LaunchError> open_url(
      std::string_view url, const std::optional<std::filesystem::path>& browser) const override;
  bool exe_exists(const std::filesystem::path& path) const override;
  // One connection attempt to 127.0.0.1, given up after 300 ms.
  bool port_open(std::uint16_t port) const override;
  std::optional<std::string> startup_failure(std::uint32_t pid) const override;
};

// The version's port, or the default one when it has none or 0.
std::uint16_t agent_port(const model::Version& version);

// The executable with "--tray", "--port" and the port.
LaunchPlan build_agent_launch(const model::Version& version);

// Waits for the child on a detached thread so it never stays a zombie; answers its pid. When no
// thread can be made the child is killed and collected here, and the error comes back instead.
std::expected<std::uint32_t, std::error_code> reap(pid_t child);

LaunchPlan browser_command(model::OsKind os, std::string_view url,
                           const std::optional<std::filesystem::path>& browser);

std::pair<LaunchPlan, BrowserRoute> browser_open_plan(
    model::OsKind os, std::string_view url, const std::optional<std::filesystem::path>& browser,
    bool valid, std::span<const procs::ProcInfo> running);

// The opener command as this host runs it. Commands are always built for macOS; on Linux "open
// URL" becomes "xdg-open URL" and "open -a BUNDLE URL" runs the bundle's program with the URL.
LaunchPlan host_command(const LaunchPlan& plan);

// The address with "agent-port={port}" as its first query parameter, replacing any other.
std::string url_with_agent_port(std::string_view url, std::uint16_t port);

struct ActivationReport {
  std::string environment;
  std::string version;
  std::uint16_t port = kDefaultPort;
  std::vector<std::uint32_t> killed;
  bool already_running = false;
  std::optional<std::uint32_t> started_pid;
  bool browser_opened = false;
  std::optional<BrowserRoute> browser_route;
  std::optional<std::string> opened_url;
  std::vector<std::string> warnings;
  std::uint64_t elapsed_ms = 0;

  bool operator==(const ActivationReport&) const = default;
};

// The eleven keys in order; absent values are null.
nlohmann::ordered_json to_json(const ActivationReport& report);

// Makes the version the running agent and opens the environment's address. `version.executable`
// must already be resolved. Blocks for the whole switch.
std::expected<ActivationReport, LaunchError> activate(const System& system,
                                                      const model::Environment& environment,
                                                      const model::Version& version,
                                                      const model::Settings& settings);

// What a failed agent printed, turned into an explanation for the user.
std::string explain_agent_failure(std::string_view output, std::string_view label);

}  // namespace corvale::launcher
