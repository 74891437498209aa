// Bringing one WebAgent into the library: from a disk image, an archive, a package, a bundle, a
// folder or the program itself, staged, found, named by its version and kept.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "agentver.hpp"
#include "library.hpp"

namespace corvale::library {

struct Imported {
  std::filesystem::path executable;  // the program in the library (inside the bundle for one)
  std::optional<std::string> version;
  bool reused = false;  // an existing library copy was returned and nothing was copied

  bool operator==(const Imported&) const = default;
};

std::expected<Imported, LibraryError> import(const std::filesystem::path& source,
                                             const std::filesystem::path& root);
std::expected<Imported, LibraryError> import_as(const std::filesystem::path& source,
                                                const std::filesystem::path& root,
                                                std::optional<agentver::AgentVer> expected);

}  // namespace corvale::library
