/*
 * Finds out which special rights the test process has by trying the operations themselves, mostly
 * on files in a temporary folder, and applies some of them for tests. The functions that answer
 * with a string give an empty one for success and otherwise the reason. Switching users is tried
 * in a forked child, so the test process keeps its own identity.
 */
#include "privilege.hpp"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <linux/posix_acl.h>
#include <linux/posix_acl_xattr.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "files.hpp"
#include "runner.hpp"
#include "standin.hpp"

namespace corvale::testing {

namespace fs = std::filesystem;

// Tries to list and to write into a folder of mode 0; success at either means that permission bits
// do not bind this process. The answer is worked out once, so a later change of user does not
// alter it.
bool privileged() {
  static const bool answer = [] {
    const TempFolder dir;
    const fs::path closed = dir / "closed";
    if (::mkdir(closed.c_str(), 0) != 0) return false;
    const int listed = ::open(closed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed >= 0) ::close(listed);
    const bool written = ::mkdir((closed / "inside").c_str(), 0700) == 0;
    ::chmod(closed.c_str(), 0700);  // so the folder can be removed
    return listed >= 0 || written;
  }();
  return answer;
}

bool become_other_user() {
  // Groups go first and the user last, since giving up root's user id also gives up the right to
  // change groups. A failure midway leaves the earlier steps in force.
  const gid_t gid = kOtherUser;
  return ::setgroups(0, nullptr) == 0 && ::setresgid(gid, gid, gid) == 0 &&
         ::setresuid(kOtherUser, kOtherUser, kOtherUser) == 0;
}

std::string cannot_become_other_user() {
  const pid_t child = ::fork();
  if (child < 0) return "fork failed";
  // _exit skips the exit handlers and stream buffers that the child copied from the test process.
  if (child == 0) ::_exit(become_other_user() ? 0 : 1);
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
  }
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return "this process may not switch to another user (no CAP_SETUID and CAP_SETGID)";
}

std::string cannot_act_as_root() {
  const TempFolder dir;
  const fs::path file = dir / "file";
  if (!files::Descriptor(::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0755)).valid()) {
    return "cannot make a file in the temporary folder";
  }
  if (::chown(file.c_str(), kOtherUser, kOtherUser) != 0) {
    return "this process may not give a file to another user (no CAP_CHOWN)";
  }
  // The file is taken back before give_capability runs, because changing a file's owner clears its
  // capabilities.
  if (::chown(file.c_str(), ::geteuid(), ::getegid()) != 0) return "cannot take the file back";
  if (::mknod((dir / "device").c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) {
    return "this process may not make device nodes (no CAP_MKNOD)";
  }
  return give_capability(file);
}

std::string give_capability(const fs::path& file) {
  // Where PATH leaves out the system's own folders, setcap is looked for where Debian puts it.
  std::string why;
  // Only a setcap that cannot be started leads to the next path; the first that runs decides the
  // answer. Success also needs the attribute to be present on the file.
  for (const char* program : {"setcap", "/usr/sbin/setcap", "/sbin/setcap"}) {
    const auto set = runner::run(
        {.program = program, .args = {"cap_dac_override=ep", file.string()}, .workdir = {}});
    if (!set) {
      why = "setcap cannot be started (package libcap2-bin): " + set.error().message();
      continue;
    }
    if (set->succeeded() && ::getxattr(file.c_str(), "security.capability", nullptr, 0) > 0) {
      return {};
    }
    return "setcap could not give a file a capability (no CAP_SETFCAP): " + set->err;
  }
  return why;
}

std::string share_with_other_user(const fs::path& folder) {
  // The attributes' own form: a version, then entries sorted by tag and id (little-endian, as on
  // every system these tests run on).
  const auto entry = [](std::uint16_t tag, std::uint16_t perm, std::uint32_t id) {
    return posix_acl_xattr_entry{.e_tag = tag, .e_perm = perm, .e_id = id};
  };
  // The mask limits what named users get, so it must grant everything too, or the other user's
  // entry would count for less than it says.
  constexpr std::uint16_t kAll = ACL_READ | ACL_WRITE | ACL_EXECUTE;
  constexpr auto kNone = static_cast<std::uint32_t>(ACL_UNDEFINED_ID);
  const posix_acl_xattr_entry entries[] = {
      entry(ACL_USER_OBJ, kAll, kNone),
      entry(ACL_USER, kAll, kOtherUser),
      entry(ACL_GROUP_OBJ, ACL_READ | ACL_EXECUTE, kNone),
      entry(ACL_MASK, kAll, kNone),
      entry(ACL_OTHER, ACL_READ | ACL_EXECUTE, kNone),
  };
  std::string value(sizeof(posix_acl_xattr_header) + sizeof entries, '\0');
  const posix_acl_xattr_header header{.a_version = POSIX_ACL_XATTR_VERSION};
  std::memcpy(value.data(), &header, sizeof header);
  std::memcpy(value.data() + sizeof header, entries, sizeof entries);
  // The access list covers the folder itself; the default list is inherited by what is made in it
  // later, and only folders can have one.
  for (const char* name : {"system.posix_acl_access", "system.posix_acl_default"}) {
    if (::lsetxattr(folder.c_str(), name, value.data(), value.size(), 0) != 0) {
      return std::string("cannot set ") + name + " on " + folder.string() + ": " +
             std::generic_category().message(errno);
    }
  }
  return {};
}

std::string cannot_lock_files() {
  const TempFolder dir;
  const fs::path file = dir / "file";
  const files::Descriptor fd(::open(file.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0644));
  int flags = 0;
  if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    return "the temporary folder's file system keeps no file flags";
  }
  flags |= FS_IMMUTABLE_FL;
  if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) {
    return "this process may not make a file immutable (no CAP_LINUX_IMMUTABLE)";
  }
  // An immutable file cannot be deleted, so the flag has to go before the temporary folder is
  // removed.
  flags &= ~FS_IMMUTABLE_FL;
  ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags);
  return {};
}

}  // namespace corvale::testing
