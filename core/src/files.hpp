// Our own primitives over files and trees: where a path leads once its links are resolved.
#pragma once

#include <filesystem>

namespace corvale::files {

// Whether `path`, every link on its way resolved, exists and lies in the folder `tree` (given
// already resolved), or anywhere when `tree` is empty. A link out of a tree that came from an
// archive must not reach the rest of the disk.
bool resolves_within(const std::filesystem::path& path, const std::filesystem::path& tree);

}  // namespace corvale::files
