#include "library_restrict.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#ifndef __APPLE__
#include <sys/syscall.h>
#include <sys/xattr.h>
#endif

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <map>
#include <optional>
#include <string_view>
#include <utility>

#include "files.hpp"

namespace corvale::library {

namespace fs = std::filesystem;

namespace {

#ifndef __APPLE__
// Linux 6.13 lists and removes the attributes of an entry named relative to an open folder; the C
// library of this system does not wrap those calls yet. Their numbers come from the system's
// headers, or, where they are older than the calls, from the table of system calls that these
// architectures share (alpha and MIPS, among others, number them otherwise). Elsewhere there are
// none, and the folder's /proc entry is the only way.
#if defined(__x86_64__) || defined(__i386__) || defined(__aarch64__) || defined(__arm__) || \
    defined(__riscv)
constexpr long kSharedListXattrAt = 465;
constexpr long kSharedRemoveXattrAt = 466;
#else
constexpr long kSharedListXattrAt = -1;
constexpr long kSharedRemoveXattrAt = -1;
#endif
#if defined(SYS_listxattrat)
constexpr long kListXattrAt = SYS_listxattrat;
#else
constexpr long kListXattrAt = kSharedListXattrAt;
#endif
#if defined(SYS_removexattrat)
constexpr long kRemoveXattrAt = SYS_removexattrat;
#else
constexpr long kRemoveXattrAt = kSharedRemoveXattrAt;
#endif

// The entry through its folder's /proc entry, since a full path may be longer than the system
// takes; that costs a path walk per entry. A name relative to the working folder stands as it is.
std::string through_proc(int folder, const char* entry) {
  if (folder == AT_FDCWD) return entry;
  return "/proc/self/fd/" + std::to_string(folder) + "/" + entry;
}

// One of the calls above, until the kernel says it has none. A sandbox that filters system calls
// may answer EPERM for one it does not know, so that answer tries the other way too.
class AtCall {
 public:
  explicit constexpr AtCall(long number) : number_(number), present_(number >= 0) {}

  // The call's answer, or nothing when the other way must be taken.
  template <class... Args>
  std::optional<long> operator()(Args... args) {
    if (!present_.load(std::memory_order_relaxed)) return std::nullopt;
    const long answer = ::syscall(number_, args...);
    if (answer >= 0) return answer;
    if (errno == ENOSYS) present_.store(false, std::memory_order_relaxed);
    if (errno == ENOSYS || errno == EPERM) return std::nullopt;
    return answer;
  }

 private:
  long number_;
  std::atomic<bool> present_;
};

AtCall list_xattr_at(kListXattrAt);
AtCall remove_xattr_at(kRemoveXattrAt);

// Removes the attribute `name` from the entry `entry` of the open folder `folder`, not following
// a link. Answers 0 or the errno of the failure.
int remove_attribute_at(int folder, const char* entry, const char* name) {
  if (const auto removed = remove_xattr_at(folder, entry, AT_SYMLINK_NOFOLLOW, name)) {
    return *removed == 0 ? 0 : errno;
  }
  const std::string path = through_proc(folder, entry);
  if (::lremovexattr(path.c_str(), name) == 0) return 0;
  const int failed = errno;
  // Without the right to change capabilities the removal is refused whether or not the file has
  // one; only an attribute that is really there counts.
  if (failed == EPERM && ::lgetxattr(path.c_str(), name, nullptr, 0) < 0 &&
      (errno == ENODATA || errno == ENOTSUP)) {
    return ENODATA;
  }
  return failed;
}

// The names of the entry's attributes, each ended by a NUL, not following a link: one system call
// for an entry that has none, as most have. Answers 0 or the errno of the failure.
int list_attributes_at(int folder, const char* entry, std::string& names) {
  std::optional<std::string> path;  // only on the way through /proc
  names.resize(256);
  for (;;) {
    std::optional<long> listed =
        path ? std::nullopt
             : list_xattr_at(folder, entry, AT_SYMLINK_NOFOLLOW, names.data(), names.size());
    if (!listed) {
      if (!path) path = through_proc(folder, entry);
      listed = ::llistxattr(path->c_str(), names.data(), names.size());
    }
    if (*listed >= 0) {
      names.resize(static_cast<std::size_t>(*listed));
      return 0;
    }
    if (errno != ERANGE) return errno;
    names.resize(names.size() * 4);  // longer than the room given: again with more
  }
}

// What would give another user a say in this tree (POSIX ACLs, the access one and the one that a
// folder hands down to what is made in it later) or give a program rights of its own.
constexpr std::string_view kRights[] = {"system.posix_acl_access", "system.posix_acl_default",
                                        "security.capability"};

// Removes every ACL and capability of the entry; a file system without attributes has none.
// Answers 0 or the errno of the first removal that failed.
int strip_rights(int folder, const char* entry) {
  std::string names;
  if (const int failed = list_attributes_at(folder, entry, names)) {
    return failed == ENOTSUP ? 0 : failed;
  }
  int first = 0;
  for (std::size_t at = 0; at < names.size();) {
    const std::size_t end = std::min(names.find('\0', at), names.size());
    const std::string name = names.substr(at, end - at);
    at = end + 1;
    if (std::find(std::begin(kRights), std::end(kRights), name) == std::end(kRights)) continue;
    const int failed = remove_attribute_at(folder, entry, name.c_str());
    if (failed != 0 && failed != ENODATA && first == 0) first = failed;
  }
  return first;
}
#else
int strip_rights(int, const char*) {
  return 0;
}
#endif

// What no file or folder in the library may keep: others may not change what this user runs, and
// no program runs with its owner's or group's rights.
constexpr mode_t kUnsafeBits = S_IWGRP | S_IWOTH | S_ISVTX | S_ISUID | S_ISGID;

std::error_code errno_code(int e) {
  return {e, std::system_category()};
}

// 0 when the call succeeded, else its errno.
int outcome(int result) {
  return result == 0 ? 0 : errno;
}

}  // namespace

// A folder that its owner may not list or enter is opened for the visit and closed again after
// it, so what lies in it is made safe too and it lands as closed as it came. The owner goes first,
// since a change of owner may clear set-id bits and capabilities itself.
std::expected<void, UnsafeEntry> restrict_tree(const fs::path& tree) {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  std::optional<UnsafeEntry> first;
  // The entry is named only when a change failed.
  const auto note = [&first](int failed, const auto& entry) {
    if (failed != 0 && !first) first = UnsafeEntry{.entry = entry(), .reason = errno_code(failed)};
  };
  const auto make_own = [&](int at, const char* name, const struct ::stat& status,
                            const auto& entry) {
    if (status.st_uid != uid || status.st_gid != gid) {
      note(outcome(::fchownat(at, name, uid, gid, AT_SYMLINK_NOFOLLOW)), entry);
    }
    note(strip_rights(at, name), entry);
  };
  const auto change = [&](int at, const char* name, mode_t mode, const auto& entry) {
    note(outcome(::fchmodat(at, name, mode & 07777, AT_SYMLINK_NOFOLLOW)), entry);
  };

  const auto whole = [] { return fs::path(); };
  struct ::stat top {};
  if (::lstat(tree.c_str(), &top) != 0)
    return std::unexpected(UnsafeEntry{.entry = {}, .reason = errno_code(errno)});
  if (!S_ISDIR(top.st_mode))
    return std::unexpected(UnsafeEntry{.entry = {}, .reason = errno_code(ENOTDIR)});
  make_own(AT_FDCWD, tree.c_str(), top, whole);
  if ((top.st_mode & kUnsafeBits) != 0) {
    change(AT_FDCWD, tree.c_str(), top.st_mode & ~kUnsafeBits, whole);
  }

  constexpr mode_t kVisit = S_IRUSR | S_IXUSR;
  std::map<std::pair<dev_t, ino_t>, mode_t> closed;  // folders opened for the visit: their mode
  const std::error_code walked = files::for_each_entry(
      tree,
      [&](const files::TreeEntry& visited) {
        const auto entry = [&visited] { return files::path_within(visited.within, visited.name); };
        const mode_t mode = visited.status.st_mode;
        if (!S_ISREG(mode) && !S_ISDIR(mode) && !S_ISLNK(mode)) {
          note(outcome(::unlinkat(visited.folder, visited.name, 0)), entry);
          return false;
        }
        make_own(visited.folder, visited.name, visited.status, entry);
        if (S_ISLNK(mode)) return false;  // links have no bits of their own
        mode_t wanted = mode & ~kUnsafeBits;
        if (S_ISDIR(mode) && (mode & kVisit) != kVisit) {
          closed[{visited.status.st_dev, visited.status.st_ino}] = wanted;
          wanted |= S_IRWXU;
        }
        if (wanted != mode) change(visited.folder, visited.name, wanted, entry);
        return true;
      },
      [&](int parent, const char* name, std::string_view within) {
        if (closed.empty()) return;
        struct ::stat status {};
        if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) != 0) return;
        const auto found = closed.find({status.st_dev, status.st_ino});
        if (found != closed.end()) {
          change(parent, name, found->second, [&] { return files::path_within(within, name); });
        }
      });
  if (first) return std::unexpected(std::move(*first));
  if (walked) return std::unexpected(UnsafeEntry{.entry = {}, .reason = walked});
  return {};
}

void remove_attribute_tree(const fs::path& folder, const std::string& name) {
#ifdef __APPLE__
  (void)folder;
  (void)name;
#else
  ::lremovexattr(folder.c_str(), name.c_str());
  files::for_each_entry(folder, [&name](const files::TreeEntry& entry) {
    remove_attribute_at(entry.folder, entry.name, name.c_str());
    return true;
  });
#endif
}

}  // namespace corvale::library
