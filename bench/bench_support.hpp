// What the benchmarks share: a temporary folder, a process table of about the size a desktop has,
// and a large configuration.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "model.hpp"

extern char** environ;

namespace corvale::bench {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
class TempDir {
 public:
  explicit TempDir(std::string_view prefix = "corvale-bench") {
    std::string pattern =
        (std::filesystem::temp_directory_path() / (std::string(prefix) + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path_ = pattern;
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline int count_processes() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (!name.empty() && std::isdigit(static_cast<unsigned char>(name[0]))) ++n;
  }
  return n;
}

// Sleeping children that fill the process table up to `target`; killed and collected at the end.
class Sleepers {
 public:
  explicit Sleepers(int target) {
    char program[] = "/bin/sleep";
    char duration[] = "3600";
    char* argv[] = {program, duration, nullptr};
    for (int missing = target - count_processes(); missing > 0; --missing) {
      pid_t pid = 0;
      if (::posix_spawn(&pid, program, nullptr, nullptr, argv, environ) != 0) break;
      pids_.push_back(pid);
    }
  }
  ~Sleepers() {
    for (pid_t pid : pids_) ::kill(pid, SIGKILL);
    for (pid_t pid : pids_) ::waitpid(pid, nullptr, 0);
  }
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;

 private:
  std::vector<pid_t> pids_;
};

inline std::string padded(int n) {
  char out[16];
  std::snprintf(out, sizeof out, "%04d", n);
  return out;
}

// `versions` library copies below `library` and `environments` environments that use them in
// turn.
inline model::Config large_config(int environments, int versions,
                                  const std::filesystem::path& library) {
  model::Config config;
  for (int i = 0; i < versions; ++i) {
    model::Version v;
    v.id = "versao-" + padded(i);
    v.label = "1.0." + std::to_string(i);
    v.executable = library / v.label / "web-agent";
    v.managed = i % 2 == 0;
    v.port = static_cast<std::uint16_t>(21021 + i % 7);
    v.created_at = 1700000000000ULL + static_cast<std::uint64_t>(i);
    v.detected = v.label;
    config.versions.push_back(std::move(v));
  }
  for (int i = 0; i < environments; ++i) {
    model::Environment e;
    e.id = "ambiente-" + padded(i);
    e.name = "Ambiente " + padded(i);
    e.url = "https://erp" + std::to_string(i) + ".example.com/webapp";
    e.version_id = config.versions[static_cast<std::size_t>(i % versions)].id;
    e.favorite = i % 10 == 0;
    e.notes = "anotações do ambiente " + std::to_string(i);
    e.created_at = 1700000000000ULL + static_cast<std::uint64_t>(i);
    config.environments.push_back(std::move(e));
  }
  return config;
}

}  // namespace corvale::bench
