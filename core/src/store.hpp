// The one configuration file on disk: where it lives, how it is read and how it is replaced.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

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

// The file steps of a save. The store uses the real ones; tests hand in steps that fail. Each
// answers 0 or the errno of its failure.
class FileOps {
 public:
  virtual ~FileOps() = default;
  // Opens `path` for writing, creating it (rw-rw-rw- less the mask) or emptying it.
  virtual int create(const std::filesystem::path& path, int& fd) = 0;
  virtual int write(int fd, std::string_view data) = 0;  // all of `data`
  virtual int flush(int fd) = 0;                         // to the storage device itself
  virtual int close(int fd) = 0;
  virtual int rename(const std::filesystem::path& from, const std::filesystem::path& to) = 0;
  // Makes the folder's entries (a rename into it) reach the storage device.
  virtual int flush_folder(const std::filesystem::path& folder) = 0;
};

FileOps& real_file_ops();

class Store {
 public:
  explicit Store(std::filesystem::path path, FileOps& files = real_file_ops())
      : path_(std::move(path)), files_(&files) {}

  const std::filesystem::path& path() const { return path_; }

  // The defaults when there is no file; an unparsable file is copied aside and the defaults
  // come back with a warning naming the copy.
  std::expected<Loaded, StoreError> load() const;
  // Writes a temporary file beside the configuration, flushes it, renames it over the file and
  // flushes the folder. A failure up to the rename leaves the file as it was. A failed folder
  // flush is an error naming the folder although the file is already replaced: the new content
  // is in place but not known to survive a power loss, and the caller keeps the change and
  // saves it again with its next change.
  std::expected<void, StoreError> save(const model::Config& config) const;

 private:
  std::filesystem::path path_;
  FileOps* files_;
};

}  // namespace corvale::store
