/*
 * Tries the forbidden acts once on a real folder of mode 0 and keeps the answer for the life of
 * the process.
 */
#include "privilege.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "standin.hpp"

namespace corvale::testing {

namespace fs = std::filesystem;

bool privileged() {
  static const bool answer = [] {
    const TempFolder dir;
    const fs::path closed = dir / "closed";
    if (::mkdir(closed.c_str(), 0) != 0) return false;
    const int listed = ::open(closed.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed >= 0) ::close(listed);
    const bool written = ::mkdir((closed / "inside").c_str(), 0700) == 0;
    ::chmod(closed.c_str(), 0700);  // so the folder can be removed
    // Either success is enough, because listing and creating are governed by different permission
    // bits.
    return listed >= 0 || written;
  }();
  return answer;
}

}  // namespace corvale::testing
