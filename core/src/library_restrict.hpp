// Making what an import put into its staging folder safe before anything in it is read or run:
// this user's own, writable by this user alone, with no ACL, capability or special file; and the
// removal of one attribute from a whole tree.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace corvale::library {

// What could not be made safe: the entry's path inside the tree (empty for the tree itself, or
// when the walk could not visit the whole tree), and why.
struct UnsafeEntry {
  std::filesystem::path entry;
  std::error_code reason;
};

// Makes the tree this user's own: every entry (a link itself, never what it points to) is given to
// the process's user and group and loses its ACLs and capabilities, what is neither a file, a
// folder nor a link is removed unopened, and no mode keeps group or other write, the sticky bit or
// the set-id bits. Fails with the first change that could not be made, after trying every other.
std::expected<void, UnsafeEntry> restrict_tree(const std::filesystem::path& tree);

// Removes the extended attribute `name` from the folder and everything below it, links not
// followed; what cannot be changed is left as it is.
void remove_attribute_tree(const std::filesystem::path& folder, const std::string& name);

}  // namespace corvale::library
