// The one configuration file on disk: where it lives, how it is read and how it is replaced.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "model.hpp"

namespace corvale::store {

struct StoreError {
  enum class Kind { Io, EnsureDir };
  Kind kind;
  std::filesystem::path path;  // the file (Io) or folder (EnsureDir) the failing step worked on
  std::string os_error;        // the system's description; empty for EnsureDir

  std::string message() const;
};

// CORVALE_HOME when set and not blank, else "Library/Application Support/Corvale" under HOME
// (under "." when HOME is not set).
std::filesystem::path data_dir();

struct Loaded {
  model::Config config;
  std::optional<std::string> warning;  // set when an unreadable file was copied aside
};

class Store {
 public:
  explicit Store(std::filesystem::path path) : path_(std::move(path)) {}

  const std::filesystem::path& path() const { return path_; }

  // The defaults when there is no file; an unparsable file is copied aside and the defaults
  // come back with a warning naming the copy.
  std::expected<Loaded, StoreError> load() const;
  // Writes a temporary file beside the configuration, flushes it and renames it over the file.
  std::expected<void, StoreError> save(const model::Config& config) const;

 private:
  std::filesystem::path path_;
};

}  // namespace corvale::store
