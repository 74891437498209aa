#include "runner.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
// How the program's end is watched: the C library's pidfd_open, else the system call by its
// number (glibc before 2.36 has the number but no wrapper), else no watch at all.
#if defined(__linux__) && __has_include(<sys/pidfd.h>)
// glibc 2.36 declares these without C linkage for C++.
extern "C" {
#include <sys/pidfd.h>
}
#define CORVALE_PIDFD_LIBC 1
#elif defined(__linux__)
#include <sys/syscall.h>
#if defined(SYS_pidfd_open)
#define CORVALE_PIDFD_SYSCALL SYS_pidfd_open
#elif defined(__NR_pidfd_open)
#define CORVALE_PIDFD_SYSCALL __NR_pidfd_open
#endif
#endif

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <thread>

#include "files.hpp"

extern char** environ;

namespace corvale::runner {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

constexpr milliseconds kPollInterval{50};

std::error_code errno_code(int e) {
  return {e, std::system_category()};
}

using Fd = files::Descriptor;

// Both ends close-on-exec, so no other program started meanwhile keeps a copy of them.
std::error_code make_pipe(Fd& read_end, Fd& write_end) {
  int fds[2];
#ifdef __linux__
  if (::pipe2(fds, O_CLOEXEC) != 0) return errno_code(errno);
#else
  if (::pipe(fds) != 0) return errno_code(errno);
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
#endif
  read_end.reset(fds[0]);
  write_end.reset(fds[1]);
  return {};
}

class SpawnSetup {
 public:
  SpawnSetup() {
    ::posix_spawn_file_actions_init(&actions_);
    ::posix_spawnattr_init(&attr_);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions_);
    ::posix_spawnattr_destroy(&attr_);
  }
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attr_;
};

// A descriptor that becomes readable when the program ends, without reaping it, so the end can be
// waited for alongside the pipes and under a deadline. None where the system has no such thing or
// refuses it (an older kernel, a sandbox that filters the call): the end is then looked for in
// steps.
void open_end_watch(pid_t pid, Fd& watch) {
#if defined(CORVALE_PIDFD_LIBC)
  const int fd = ::pidfd_open(pid, 0);  // close-on-exec by default
#elif defined(CORVALE_PIDFD_SYSCALL)
  const int fd = static_cast<int>(::syscall(CORVALE_PIDFD_SYSCALL, pid, 0));
#else
  (void)pid;
  const int fd = -1;
#endif
  if (fd >= 0) watch.reset(fd);
}

void wait_blocking(pid_t pid, int& status) {
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Only while the program is unreaped is its pid certainly its own; its group id stays reserved
// as long as any member of the group lives.
void kill_group(pid_t pid, bool reaped) {
  ::kill(-pid, SIGKILL);
  if (!reaped) ::kill(pid, SIGKILL);  // in case the program left its group
}

}  // namespace

std::expected<Outcome, std::error_code> run(const Command& command, const Options& options) {
  Fd out_read, out_write, err_read, err_write;
  if (options.out == Stream::Collect) {
    if (auto ec = make_pipe(out_read, out_write)) return std::unexpected(ec);
  }
  if (options.err == Stream::Collect) {
    if (auto ec = make_pipe(err_read, err_write)) return std::unexpected(ec);
  }

  SpawnSetup setup;
  int rc =
      ::posix_spawn_file_actions_addopen(&setup.actions_, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  const auto connect = [&](Stream stream, const Fd& write_end, int target) {
    if (rc != 0) return;
    if (stream == Stream::Collect) {
      rc = ::posix_spawn_file_actions_adddup2(&setup.actions_, write_end.get(), target);
    } else if (stream == Stream::Null) {
      rc = ::posix_spawn_file_actions_addopen(&setup.actions_, target, "/dev/null", O_WRONLY, 0);
    }
  };
  connect(options.out, out_write, STDOUT_FILENO);
  connect(options.err, err_write, STDERR_FILENO);
  if (rc == 0 && command.workdir) {
    rc = ::posix_spawn_file_actions_addchdir_np(&setup.actions_, command.workdir->c_str());
  }
  // Its own process group, so a deadline ends whatever it started too; a clean signal state.
  sigset_t empty, defaults;
  sigemptyset(&empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  if (rc == 0) rc = ::posix_spawnattr_setpgroup(&setup.attr_, 0);
  if (rc == 0) rc = ::posix_spawnattr_setsigmask(&setup.attr_, &empty);
  if (rc == 0) rc = ::posix_spawnattr_setsigdefault(&setup.attr_, &defaults);
  if (rc == 0) {
    rc = ::posix_spawnattr_setflags(
        &setup.attr_, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  if (rc != 0) return std::unexpected(errno_code(rc));

  std::vector<char*> argv;
  argv.reserve(command.args.size() + 2);
  argv.push_back(const_cast<char*>(command.program.c_str()));
  for (const auto& arg : command.args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);

  const bool lookup =
      options.search_path && command.program.native().find('/') == std::string::npos;
  pid_t pid = -1;
  rc = lookup ? ::posix_spawnp(&pid, command.program.c_str(), &setup.actions_, &setup.attr_,
                               argv.data(), environ)
              : ::posix_spawn(&pid, command.program.c_str(), &setup.actions_, &setup.attr_,
                              argv.data(), environ);
  if (rc != 0) return std::unexpected(errno_code(rc));
  out_write.reset();
  err_write.reset();

  const auto started = Clock::now();
  const std::optional<Clock::time_point> deadline =
      options.deadline ? std::optional(started + *options.deadline) : std::nullopt;

  Outcome outcome;
  Fd end_watch;
  open_end_watch(pid, end_watch);
  std::array<Fd*, 2> fds = {&out_read, &err_read};
  std::array<std::string*, 2> sinks = {&outcome.out, &outcome.err};
  std::array<char, 65536> buffer;
  // The program's end is only noticed here; it stays unreaped until the reading is over, so that
  // its pid, and with it its group id, cannot pass to another process before the group kill.
  bool ended = false;
  int status = 0;

  for (;;) {
    if (!ended) {
      siginfo_t info{};
      const int r = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (r == 0 && info.si_pid == pid) {
        ended = true;
        end_watch.reset();
      } else if (r < 0 && errno != EINTR) {
        // The program is no longer ours to wait for (someone else reaped it): end what is left
        // of its group and give up.
        const int e = errno;
        kill_group(pid, e != ECHILD);
        if (e != ECHILD) wait_blocking(pid, status);
        return std::unexpected(errno_code(e));
      }
    }
    const bool open = out_read.get() >= 0 || err_read.get() >= 0;
    if (ended && !open) break;

    const auto now = Clock::now();
    if (deadline && now >= *deadline) {
      // Ends the program and anything it started that still holds the pipes.
      kill_group(pid, false);
      if (!ended) outcome.timed_out = true;
      break;
    }

    // Under a deadline the program's end is looked at every poll interval and the wait never
    // passes the deadline. Without one, the end watch wakes the wait; lacking it, the program is
    // looked at every poll interval while its pipes are open.
    int timeout_ms = -1;
    if (deadline) {
      const auto left = std::chrono::ceil<milliseconds>(*deadline - now);
      timeout_ms = static_cast<int>(std::min<milliseconds::rep>(left.count(), INT_MAX));
      if (!ended) timeout_ms = std::min(timeout_ms, static_cast<int>(kPollInterval.count()));
    } else if (!ended && end_watch.get() < 0) {
      timeout_ms = static_cast<int>(kPollInterval.count());
    }

    if (!open && end_watch.get() < 0) {
      // Only the program's end is left to wait for.
      if (!deadline) {
        siginfo_t info{};
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
      } else {
        std::this_thread::sleep_for(milliseconds(timeout_ms));
      }
      continue;
    }
    std::array<pollfd, 3> pfds{};
    for (std::size_t i = 0; i < fds.size(); ++i) pfds[i] = {fds[i]->get(), POLLIN, 0};
    pfds[2] = {end_watch.get(), POLLIN, 0};
    const int ready = ::poll(pfds.data(), pfds.size(), timeout_ms);
    if (ready < 0 && errno != EINTR) {
      // Reading cannot go on; keep what was read and wait for the program alone.
      out_read.reset();
      err_read.reset();
      end_watch.reset();
      continue;
    }
    if (ready <= 0) continue;  // time-out, or a signal: look at the program again
    for (std::size_t i = 0; i < fds.size(); ++i) {
      if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
      const ssize_t n = ::read(pfds[i].fd, buffer.data(), buffer.size());
      if (n > 0) {
        std::string& sink = *sinks[i];
        const std::size_t room = kMaxKept - std::min(kMaxKept, sink.size());
        sink.append(buffer.data(), std::min(room, static_cast<std::size_t>(n)));
      } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        fds[i]->reset();  // end of the stream, or a read error: keep what was read
      }
    }
  }

  wait_blocking(pid, status);
  if (!outcome.timed_out) {
    if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) outcome.signal = WTERMSIG(status);
  } else if (WIFSIGNALED(status)) {
    outcome.signal = WTERMSIG(status);
  }
  return outcome;
}

}  // namespace corvale::runner
