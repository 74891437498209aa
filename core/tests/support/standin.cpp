#include "standin.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <thread>
#include <vector>

#include "files.hpp"
#include "folder_system.hpp"
#include "procs.hpp"
#include "text.hpp"

namespace corvale::testing {

namespace fs = std::filesystem;

namespace {

// Looks at the whole path in lower case, so a parent folder counts too: "/home/Web-Agent/tmp"
// matches.
bool looks_like_agent(const fs::path& p) {
  const std::string s = text::ascii_lower(p.string());
  return s.find("webagent") != std::string::npos || s.find("web-agent") != std::string::npos;
}

// A temporary folder that is unavailable, or whose own path looks like an agent, gives way to
// /tmp; otherwise every folder made under it would match as well.
fs::path temp_root() {
  std::error_code ec;
  fs::path root = fs::temp_directory_path(ec);
  if (ec || looks_like_agent(root)) root = "/tmp";
  return root;
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace

TempFolder::TempFolder() {
  // mkdtemp writes the chosen name over the six X's in place, so the pattern is a writable string
  // and holds the real path afterwards.
  std::string pattern = (temp_root() / "corvale-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  // Folders left closed and files left locked by a test that failed go too.
  files::remove_tree(path_);
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  // Copied before the change, because setenv may invalidate the pointer from getenv. A variable
  // that was unset leaves old_ empty, and the destructor then unsets it instead of leaving it
  // blank.
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

fs::path standin_program() {
  return CORVALE_STANDIN_AGENT;
}

fs::path install_standin(const fs::path& folder, std::string_view name,
                         std::optional<std::string> version) {
  fs::create_directories(folder);
  const fs::path target = folder / name;
  std::string bytes = read_all(standin_program());
  if (bytes.empty()) throw std::runtime_error("stand-in program missing: " CORVALE_STANDIN_AGENT);
  // Data after the ELF image does not disturb it; the stand-in reads its last line back.
  if (version) bytes += "\nCORVALE-STANDIN-VERSION=" + *version + "\n";
  {
    // The inner block closes the file before anyone can run it: Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out << bytes;
  }
  fs::permissions(target, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  return target;
}

fs::path install_standin_bundle(const fs::path& folder, std::string_view bundle,
                                std::string_view name, std::optional<std::string> version) {
  const fs::path root = folder / bundle;
  fs::create_directories(root / "Contents" / "MacOS");
  std::ofstream(root / "Contents" / "Info.plist")
      << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      << "  <key>CFBundleExecutable</key>\n  <string>" << name << "</string>\n"
      << "</dict>\n</plist>\n";
  install_standin(root / "Contents" / "MacOS", name, std::move(version));
  return root;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "x";
}

fs::path write_script(const fs::path& path, std::string_view body) {
  fs::create_directories(path.parent_path());
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << "#!/bin/sh\n" << body << "\n";
  }
  fs::permissions(path, fs::perms::owner_all);
  return path;
}

std::uint16_t free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the kernel choose a free port; getsockname then reads the choice back, in network
  // byte order.
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("no free port");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    if (done()) return true;
    // One last look after the deadline, so a condition that came true during the final sleep still
    // counts.
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool process_alive(std::uint32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The program name stands in parentheses and may itself hold spaces or ')', so the last ')'
  // marks its end. In "42 (sh) S 1" that is index 6, and the state letter is at index 8.
  auto close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  const char state = line[close + 2];
  return state != 'Z' && state != 'X';
}

int kill_processes_under(const fs::path& folder) {
  return static_cast<int>(FolderSystem(folder).stop_all(std::chrono::seconds(5)));
}

}  // namespace corvale::testing
