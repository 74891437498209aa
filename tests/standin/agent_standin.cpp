// A stand-in for the WebAgent: started with "--tray --port N" it listens on 127.0.0.1:N until it
// is killed; "--version" prints its version. The environment bends its behaviour:
//   CORVALE_STANDIN_VERSION          the text "--version" prints (a copy's own trailer wins)
//   CORVALE_STANDIN_VERSION_STDERR   when set, "--version" prints on standard error instead
//   CORVALE_STANDIN_LISTEN_DELAY_MS  waits this long before it listens
//   CORVALE_STANDIN_NO_LISTEN        when set, never listens (runs until killed)
//   CORVALE_STANDIN_EXIT_MESSAGE     prints this on both streams and exits with status 1 at once
//   CORVALE_STANDIN_REPORT           a file where it writes how it was started (pid, group,
//                                    folder, arguments, open descriptors), before anything else
// A copy may carry its version at its very end, as a last line "CORVALE-STANDIN-VERSION=<text>"
// (see core/tests/support/standin.cpp), so copies side by side can report different versions.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

const char* env(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && *value != '\0' ? value : nullptr;
}

std::string link_target(const std::string& link) {
  std::vector<char> buf(4096);
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
  return n < 0 ? std::string("?") : std::string(buf.data(), static_cast<size_t>(n));
}

std::optional<std::string> trailer_version() {
  std::ifstream in("/proc/self/exe", std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  const std::streamoff take = size < 512 ? size : 512;
  in.seekg(size - take);
  std::string tail(static_cast<size_t>(take), '\0');
  in.read(tail.data(), take);
  if (tail.empty() || tail.back() != '\n') return std::nullopt;
  tail.pop_back();
  const auto line_start = tail.rfind('\n');
  if (line_start == std::string::npos) return std::nullopt;
  const std::string line = tail.substr(line_start + 1);
  const std::string key = std::string("CORVALE-STANDIN-") + "VERSION=";
  if (line.rfind(key, 0) != 0) return std::nullopt;
  return line.substr(key.size());
}

void write_report(const char* path, int argc, char** argv) {
  std::FILE* out = std::fopen(path, "we");
  if (out == nullptr) return;
  std::fprintf(out, "pid=%d\npgid=%d\ncwd=%s\n", static_cast<int>(::getpid()),
               static_cast<int>(::getpgrp()), link_target("/proc/self/cwd").c_str());
  for (int i = 1; i < argc; ++i) std::fprintf(out, "arg=%s\n", argv[i]);
  // Listed through the directory's own descriptor, which is left out.
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    const int own = ::dirfd(dir);
    while (dirent* e = ::readdir(dir)) {
      if (e->d_name[0] == '.') continue;
      const int fd = std::atoi(e->d_name);
      if (fd == own || fd == ::fileno(out)) continue;
      std::fprintf(out, "fd%d=%s\n", fd,
                   link_target(std::string("/proc/self/fd/") + e->d_name).c_str());
    }
    ::closedir(dir);
  }
  std::fclose(out);
}

[[noreturn]] void idle_forever() {
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* report = env("CORVALE_STANDIN_REPORT")) write_report(report, argc, argv);

  int port = 21021;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--version") {
      std::string version = trailer_version().value_or(
          env("CORVALE_STANDIN_VERSION") ? env("CORVALE_STANDIN_VERSION") : "1.0.0");
      std::FILE* stream = env("CORVALE_STANDIN_VERSION_STDERR") ? stderr : stdout;
      std::fprintf(stream, "%s\n", version.c_str());
      return 0;
    }
    if (arg == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
  }

  if (const char* message = env("CORVALE_STANDIN_EXIT_MESSAGE")) {
    std::fprintf(stdout, "%s\n", message);
    std::fprintf(stderr, "%s\n", message);
    return 1;
  }
  if (env("CORVALE_STANDIN_NO_LISTEN")) idle_forever();
  if (const char* delay = env("CORVALE_STANDIN_LISTEN_DELAY_MS")) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atoll(delay)));
  }

  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 64) != 0) {
    if (errno == EADDRINUSE) {
      std::fprintf(stderr, "Error: listen EADDRINUSE: address already in use 127.0.0.1:%d\n", port);
    } else {
      std::fprintf(stderr, "Error: cannot listen on 127.0.0.1:%d: %s\n", port,
                   std::strerror(errno));
    }
    return 1;
  }
  for (;;) {
    int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn >= 0) ::close(conn);
  }
}
