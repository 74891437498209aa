#include "files.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <unistd.h>
#ifdef __linux__
#include <linux/fs.h>
#endif

#include <cerrno>
#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "text.hpp"

namespace corvale::files {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() {
  return {errno, std::system_category()};
}

}  // namespace

// ---- descriptors ------------------------------------------------------------------------------

void Descriptor::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Descriptor::release() {
  return std::exchange(fd_, -1);
}

int write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

// ---- reading ----------------------------------------------------------------------------------

std::optional<std::string> read_utf8_file(const std::filesystem::path& path) {
  // Looked at before it is opened, since opening some devices already does something; the check
  // on the opened descriptor below is the one that holds.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) return std::nullopt;
  if (::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size < 0 ||
      static_cast<std::uint64_t>(st.st_size) > kMaxTextFile) {
    return std::nullopt;
  }
  // Only what the file reports holding when it was opened: a /proc file reports nothing and gives
  // nothing (a /sys attribute reports a page and gives what it holds), and a file that grows
  // meanwhile stops there.
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t have = 0;
  while (have < bytes.size()) {
    const ssize_t n = ::read(file.get(), bytes.data() + have, bytes.size() - have);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::nullopt;
    }
    have += static_cast<std::size_t>(n);
  }
  bytes.resize(have);
  if (!text::is_valid_utf8(bytes)) return std::nullopt;
  return bytes;
}

// ---- where links lead -------------------------------------------------------------------------

bool resolves_within(const fs::path& path, const fs::path& tree) {
  if (tree.empty()) return true;
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  // Component by component: "/lib/webagent-old" does not lie in "/lib/webagent".
  auto inner = real.begin();
  for (const auto& part : tree) {
    if (part.empty()) continue;  // a trailing separator
    if (inner == real.end() || *inner != part) return false;
    ++inner;
  }
  return true;
}

// ---- trees that came from outside -------------------------------------------------------------

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;

// One folder on the way down: its name in the folder above, its identity, the subfolders that are
// still to be visited, and how long the path of the folder above was.
struct Level {
  std::string name;
  dev_t device;
  ino_t inode;
  std::vector<std::string> folders;
  std::size_t above = 0;
};

// Hands every entry of the open folder, whose path below the top is `within`, to `enter`, noting
// the subfolders to descend into. The listing is read through a copy of the descriptor and closed
// before the walk goes on.
std::error_code list_folder(int folder, std::string_view within, Level& level,
                            const EnterEntry& enter) {
  const int copy = ::fcntl(folder, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return last_error();
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(copy));
  if (!dir) {
    const std::error_code failed = last_error();
    ::close(copy);
    return failed;
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) return errno != 0 ? last_error() : std::error_code();
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct ::stat status {};
    if (::fstatat(folder, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (enter(TreeEntry{
            .folder = folder, .name = entry->d_name, .status = status, .within = within}) &&
        S_ISDIR(status.st_mode)) {
      level.folders.emplace_back(name);
    }
  }
}

}  // namespace

fs::path path_within(std::string_view within, const char* name) {
  return within.empty() ? fs::path(name) : fs::path(within) / name;
}

std::error_code for_each_entry(const fs::path& top, const EnterEntry& enter,
                               const LeaveFolder& leave) {
  Descriptor here(::open(top.c_str(), kFolderFlags));
  struct ::stat status {};
  if (!here.valid() || ::fstat(here.get(), &status) != 0) return last_error();
  std::vector<Level> levels;
  levels.push_back({.name = {}, .device = status.st_dev, .inode = status.st_ino, .folders = {}});
  std::string where;  // the current folder's path below the top
  std::error_code first = list_folder(here.get(), where, levels.back(), enter);
  while (true) {
    if (!levels.back().folders.empty()) {
      std::string name = std::move(levels.back().folders.back());
      levels.back().folders.pop_back();
      // O_NOFOLLOW: a folder that became a link since it was listed is not entered.
      Descriptor below(::openat(here.get(), name.c_str(), kFolderFlags));
      if (!below.valid() || ::fstat(below.get(), &status) != 0) {
        if (!first) first = last_error();
        continue;
      }
      here = std::move(below);
      const std::size_t above = where.size();
      if (!where.empty()) where += '/';
      where += name;
      levels.push_back({.name = std::move(name),
                        .device = status.st_dev,
                        .inode = status.st_ino,
                        .folders = {},
                        .above = above});
      if (auto failed = list_folder(here.get(), where, levels.back(), enter); failed && !first) {
        first = failed;
      }
      continue;
    }
    if (levels.size() == 1) return first;
    // Back up through "..", which must still be the folder the walk came down from.
    Descriptor above(::openat(here.get(), "..", kFolderFlags));
    if (!above.valid() || ::fstat(above.get(), &status) != 0) return last_error();
    const Level& parent = levels[levels.size() - 2];
    if (status.st_dev != parent.device || status.st_ino != parent.inode) {
      return std::make_error_code(std::errc::operation_canceled);
    }
    here = std::move(above);
    const std::string name = std::move(levels.back().name);
    where.resize(levels.back().above);
    levels.pop_back();
    if (leave) leave(here.get(), name.c_str(), where);
  }
}

namespace {

// Lifts the immutable and append-only flags of an open file or folder, which forbid its removal
// and any change in it even to its owner; true when there was one to lift.
bool unlock(int fd) {
#ifdef __linux__
  int flags = 0;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) return false;
  constexpr int kLocks = FS_IMMUTABLE_FL | FS_APPEND_FL;
  if ((flags & kLocks) == 0) return false;
  flags &= ~kLocks;
  return ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
#else
  (void)fd;
  return false;
#endif
}

// Removes the entry of the open folder; when that is refused, a lock on the folder or on the entry
// (a file or folder, opened for that: nothing else is ever opened) is lifted and the removal tried
// again. 0 or -1 with errno set.
int remove_at(int folder, const char* name, mode_t mode) {
  const int flags = S_ISDIR(mode) ? AT_REMOVEDIR : 0;
  if (::unlinkat(folder, name, flags) == 0) return 0;
  if (errno != EPERM) return -1;
  const int refused = errno;
  bool lifted = unlock(folder);
  if (S_ISREG(mode) || S_ISDIR(mode)) {
    const Descriptor entry(
        ::openat(folder, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (entry.valid()) lifted = unlock(entry.get()) || lifted;
  }
  if (!lifted) {
    errno = refused;
    return -1;
  }
  return ::unlinkat(folder, name, flags);
}

}  // namespace

std::error_code remove_tree(const fs::path& path) {
  struct ::stat status {};
  if (::lstat(path.c_str(), &status) != 0) {
    return errno == ENOENT ? std::error_code() : last_error();
  }
  if (!S_ISDIR(status.st_mode))
    return ::unlink(path.c_str()) == 0 ? std::error_code() : last_error();

  // A folder the owner may not list, enter or change cannot be emptied; it is opened up first.
  const auto open_up = [](int folder, const char* name, mode_t mode) {
    if ((mode & S_IRWXU) != S_IRWXU) {
      ::fchmodat(folder, name, (mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW);
    }
  };
  open_up(AT_FDCWD, path.c_str(), status.st_mode);
  std::error_code first;
  const auto note = [&first](int result) {
    if (result != 0 && !first) first = last_error();
  };
  const std::error_code walked = for_each_entry(
      path,
      [&](const TreeEntry& entry) {
        if (S_ISDIR(entry.status.st_mode)) {
          open_up(entry.folder, entry.name, entry.status.st_mode);
          return true;
        }
        note(remove_at(entry.folder, entry.name, entry.status.st_mode));
        return false;
      },
      [&](int parent, const char* name, std::string_view) {
        note(remove_at(parent, name, S_IFDIR));
      });
  if (::rmdir(path.c_str()) == 0) return {};
  if (first) return first;
  if (walked) return walked;
  return last_error();
}

}  // namespace corvale::files
