// Helpers for tests that run real processes: temporary folders, scoped environment variables,
// copies of the stand-in WebAgent program, free ports, and clean-up of what a test started.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace corvale::testing {

// A fresh folder under the system's temporary folder, removed with everything in it at the end.
// Its path never contains "webagent" or "web-agent", so only what a test puts in it looks like an
// agent.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rest) const { return path_ / rest; }

 private:
  std::filesystem::path path_;
};

// Sets (or, with no value, unsets) an environment variable and puts the old value back at the end.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

// The stand-in program as built.
std::filesystem::path standin_program();

// Copies the stand-in to folder/name (made executable; folders made as needed). With a version,
// the copy answers "--version" with that text whatever the environment says.
std::filesystem::path install_standin(const std::filesystem::path& folder,
                                      std::string_view name = "web-agent",
                                      std::optional<std::string> version = std::nullopt);

// Makes folder/<bundle>/Contents/Info.plist naming `name` and Contents/MacOS/<name>, a stand-in
// copy; answers the bundle's path.
std::filesystem::path install_standin_bundle(const std::filesystem::path& folder,
                                             std::string_view bundle = "web-agent.app",
                                             std::string_view name = "web-agent",
                                             std::optional<std::string> version = std::nullopt);

// The file's bytes (empty when it cannot be read).
std::string read_file(const std::filesystem::path& path);
// Makes a small regular file, and its folders.
void touch(const std::filesystem::path& path);

// Writes an executable "#!/bin/sh" script with this body.
std::filesystem::path write_script(const std::filesystem::path& path, std::string_view body);

// A TCP port on 127.0.0.1 that nothing listens on at this moment.
std::uint16_t free_port();

// Polls `done` every 20 ms until it holds or `limit` has passed; answers its last result.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);

// Kills every process whose program lies inside `folder` and waits (up to 5 s) until they are
// gone; answers how many it found. For tear-down, so no stand-in outlives its test.
int kill_processes_under(const std::filesystem::path& folder);

// Whether a process with this pid runs (zombies count as gone).
bool process_alive(std::uint32_t pid);

}  // namespace corvale::testing
