// Our own primitives over files and trees, below every module that reads or changes a tree: the
// owner of a descriptor, writing all of a buffer, the bounded read of a text file, where a path
// leads once its links are resolved, the descriptor walk over a tree from outside, and its removal.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace corvale::files {

// Owns one file descriptor and closes it at the end; -1 is none.
class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  ~Descriptor() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the one held (its close error is not looked at) and holds `fd` instead.
  void reset(int fd = -1);
  // Hands the descriptor over without closing it.
  int release();

 private:
  int fd_;
};

// Writes all of `data`, going on after partial writes and interruptions; 0 or the errno of the
// failure.
int write_all(int fd, std::string_view data);

// The longest file read_utf8_file takes.
inline constexpr std::size_t kMaxTextFile = std::size_t{1} << 20;
// The file's text, when it is a regular file (links followed) that reports at most kMaxTextFile
// bytes when opened and is valid UTF-8; only that many bytes are read. A FIFO, a device or a folder
// is never read and never waited for.
std::optional<std::string> read_utf8_file(const std::filesystem::path& path);

// Whether `path`, every link on its way resolved, exists and lies in the folder `tree` (given
// already resolved); always true when `tree` is empty, which bounds nothing. A link out of a tree
// that came from an archive must not reach the rest of the disk.
bool resolves_within(const std::filesystem::path& path, const std::filesystem::path& tree);

// One entry met by for_each_entry: the open folder that holds it, its name there, its own status
// (a link's, never its target's), and the path of its folder below the walk's top ("" at the top),
// which names the entry in a message.
struct TreeEntry {
  int folder;
  const char* name;
  const struct ::stat& status;
  std::string_view within;
};

// The entry's path below the walk's top.
std::filesystem::path path_within(std::string_view within, const char* name);

// Answers whether to descend into the entry when it is a folder.
using EnterEntry = std::function<bool(const TreeEntry&)>;
// A folder whose content has been visited, named in its open parent, whose path below the walk's
// top is `within`.
using LeaveFolder = std::function<void(int parent, const char* name, std::string_view within)>;

// Visits every entry below `folder` (not `folder` itself): `enter` for each, then, for a folder it
// descends into, that folder's content and `leave`. Any depth: only the current folder is open,
// every step is relative to it, and what is kept is the names still to visit along the way. A link
// is never followed. Fails when `folder` cannot be opened as a folder, or when the way back up no
// longer leads to the folder the walk came from; an entry that cannot be examined is skipped.
std::error_code for_each_entry(const std::filesystem::path& folder, const EnterEntry& enter,
                               const LeaveFolder& leave = {});

// Removes the path: a link or a file itself, a folder with everything in it, at any depth, giving
// the owner full access to folders that an archive left closed and lifting the immutable and
// append-only flags that an archive extracted as root may have set. A missing path is no error.
std::error_code remove_tree(const std::filesystem::path& path);

}  // namespace corvale::files
