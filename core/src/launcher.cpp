/*
 * Builds the command lines for agents and browsers as LaunchPlan values, then runs them as child
 * processes and probes the machine for files and ports. Opening an address goes from a process
 * snapshot to browser_open_plan, which picks the route, then through host_command, which adapts
 * the plan to this host, and on to start_child. Every child that starts must be handed to reap,
 * which sees to it that it is collected. RealSystem holds no fields, so its calls share nothing
 * through the object.
 */
#include "launcher.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <thread>

#include "files.hpp"
#include "text.hpp"

namespace corvale::launcher {

namespace fs = std::filesystem;

namespace {

constexpr auto kPortProbeTimeout = std::chrono::milliseconds(300);

// The path as text without trailing separators, so "Firefox.app/" is still a bundle.
std::string without_trailing_slashes(const fs::path& path) {
  // One character is kept at the least, so "/" stays "/" and an empty path stays empty, while
  // "a//" becomes "a".
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

// Judges the name alone, in either letter case, without looking at the disk: "Tool.APP/" counts,
// but a bare ".app" does not, because a leading dot starts no extension.
bool has_app_extension(const fs::path& path) {
  return text::ascii_lower(fs::path(without_trailing_slashes(path)).extension().native()) == ".app";
}

// The last component, or nothing for a path that ends in "/" alone, "." or "..".
std::optional<std::string> last_component(const fs::path& path) {
  // The slashes must go first: filename() of "a/b/" would be empty instead of "b".
  fs::path name = fs::path(without_trailing_slashes(path)).filename();
  if (name.empty() || name == "." || name == ".." || name == "/") return std::nullopt;
  return name.native();
}

// An empty path counts as no browser configured, the same as an absent one.
bool has_browser(const std::optional<fs::path>& browser) {
  return browser && !browser->empty();
}

// The match is exact, so the caller passes a normalized name. The answer is empty when there is no
// second name; the views point at literals and stay valid after the call.
std::string_view second_alias(std::string_view name) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 6> kAliases{{
      {"google-chrome", "chrome"},
      {"google-chrome-stable", "chrome"},
      {"google-chrome-beta", "chrome"},
      {"microsoft-edge", "msedge"},
      {"microsoft-edge-stable", "msedge"},
      {"chromium-browser", "chromium"},
  }};
  for (const auto& [from, to] : kAliases) {
    if (from == name) return to;
  }
  return {};
}

bool is_agent_query_key(std::string_view piece) {
  // Without a '=' find gives npos and substr takes the whole piece, so a bare "agent-port" matches
  // as well as "Agent-Port=5", while "agent-ports=5" does not.
  return text::ascii_iequals(piece.substr(0, piece.find('=')), "agent-port");
}

// Starts a child with argv built from the plan. The child gets a clean signal mask and none of
// our descriptors beyond the standard three, whatever other code in this process opened.
int start_child(pid_t& pid, const fs::path& program, const std::vector<std::string>& args,
                bool own_group, bool null_streams, const fs::path* work_dir, bool search_path) {
  std::vector<std::string> storage;
  storage.reserve(args.size() + 1);
  storage.push_back(program.native());
  storage.insert(storage.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // argv points into the strings of storage, so storage must be complete before this loop and must
  // outlive the spawn call; growing it later could leave these pointers dangling.
  for (std::string& s : storage) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (own_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group whose number is its own pid.
    posix_spawnattr_setpgroup(&attr, 0);
  }
  sigset_t empty;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigset_t defaults;
  sigemptyset(&defaults);
  // An ignored signal stays ignored across exec, so SIGPIPE is put back to its default for the
  // child in case this process ignores it.
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, flags);
  if (null_streams) {
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // The child changes folder before the program is executed, so a relative program path would be
  // looked up from work_dir.
  if (work_dir != nullptr && !work_dir->empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, work_dir->c_str());
  }
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);

  // Both calls answer an error number instead of setting errno, and pid is meaningful only when
  // that number is 0. The first one searches PATH, but only for a program name without a slash.
  int rc = search_path
               ? posix_spawnp(&pid, storage[0].c_str(), &actions, &attr, argv.data(), environ)
               : posix_spawn(&pid, storage[0].c_str(), &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc;
}

}  // namespace

std::string LaunchPlan::command_line() const {
  std::string out = text::path_text(program);
  for (const std::string& arg : args) {
    out += ' ';
    out += arg;
  }
  return out;
}

std::string_view route_text(BrowserRoute route) {
  switch (route) {
    case BrowserRoute::Tab:
      return "tab";
    case BrowserRoute::Configured:
      return "configured";
    case BrowserRoute::Default:
      return "default";
  }
  return "default";
}

// The texts are in Portuguese. NoVersion has no detail to show, and for Failure the detail is the
// whole message.
std::string LaunchError::message() const {
  switch (kind) {
    case Kind::ExecutableNotFound:
      return "o executável não foi encontrado: " + detail;
    case Kind::Spawn:
      return "falha ao iniciar o WebAgent: " + detail;
    case Kind::Browser:
      return "falha ao abrir o navegador: " + detail;
    case Kind::NoVersion:
      return "o ambiente não tem versão de WebAgent associada";
    case Kind::VersionNotFound:
      return "versão de WebAgent não encontrada: " + detail;
    case Kind::Failure:
      return detail;
  }
  return detail;
}

std::uint16_t agent_port(const model::Version& version) {
  // value_or(0) folds "no port" and "port 0" into one case, so the dereference is reached only
  // when a port is present.
  return version.port.value_or(0) != 0 ? *version.port : kDefaultPort;
}

LaunchPlan build_agent_launch(const model::Version& version) {
  return LaunchPlan{version.executable, {"--tray", "--port", std::to_string(agent_port(version))}};
}

std::expected<std::uint32_t, std::error_code> reap(pid_t child) {
  try {
    // The pid is captured by value because the detached thread outlives this call. The thread
    // constructor throws when no thread can be started, which leads to the catch below.
    std::thread([child] {
      int status = 0;
      // Only an interruption by a signal repeats the wait; any other failure ends it.
      while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (const std::system_error& e) {
    // Without a waiter the child would linger as a zombie; stop it now instead.
    ::kill(child, SIGKILL);
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(e.code());
  }
  // The child may already have ended by now: the number says that it was started, not that it
  // still runs.
  return static_cast<std::uint32_t>(child);
}

LaunchPlan browser_command(model::OsKind os, std::string_view url,
                           const std::optional<fs::path>& browser) {
  if (has_browser(browser)) {
    // A bundle is a folder and cannot be executed itself, so the system opener is asked to open
    // the address with it.
    if (os == model::OsKind::Macos && has_app_extension(*browser)) {
      return LaunchPlan{"open", {"-a", text::path_text(*browser), std::string(url)}};
    }
    return LaunchPlan{*browser, {std::string(url)}};
  }
  switch (os) {
    case model::OsKind::Windows:
      return LaunchPlan{"rundll32", {"url.dll,FileProtocolHandler", std::string(url)}};
    case model::OsKind::Macos:
      return LaunchPlan{"open", {std::string(url)}};
    case model::OsKind::Linux:
      return LaunchPlan{"xdg-open", {std::string(url)}};
  }
  return LaunchPlan{"open", {std::string(url)}};
}

// A configured browser that is running gives Tab, even when valid is false; one that is not
// running gives Configured if valid, and otherwise the system's default browser is used. Both of
// the first two routes use the same command and differ only in the route reported.
std::pair<LaunchPlan, BrowserRoute> browser_open_plan(model::OsKind os, std::string_view url,
                                                      const std::optional<fs::path>& browser,
                                                      bool valid,
                                                      std::span<const procs::ProcInfo> running) {
  if (!has_browser(browser)) return {browser_command(os, url, std::nullopt), BrowserRoute::Default};
  const fs::path resolved = resolve_executable(*browser);
  // The resolved program names the process best; the configured path's last component stands in
  // when that has none, and an empty name when both fail.
  std::string name = last_component(resolved).value_or(last_component(*browser).value_or(""));
  std::vector<std::string> aliases{procs::normalize_name(text::lossy_utf8(name))};
  if (auto second = second_alias(aliases[0]); !second.empty()) aliases.emplace_back(second);

  bool is_running = false;
  for (const procs::ProcInfo& process : running) {
    // A process may be known by the resolved program or by the configured path, so both are
    // compared. When its path is absent or differs, its normalized name can still match one of the
    // aliases.
    if (process.exe &&
        (procs::same_exe(*process.exe, resolved) || procs::same_exe(*process.exe, *browser))) {
      is_running = true;
      break;
    }
    const std::string own = procs::normalize_name(process.name);
    if (std::find(aliases.begin(), aliases.end(), own) != aliases.end()) {
      is_running = true;
      break;
    }
  }
  if (is_running) return {browser_command(os, url, browser), BrowserRoute::Tab};
  if (valid) return {browser_command(os, url, browser), BrowserRoute::Configured};
  return {browser_command(os, url, std::nullopt), BrowserRoute::Default};
}

LaunchPlan host_command(const LaunchPlan& plan) {
#ifdef __APPLE__
  return plan;
#else
  // A plan that names a browser program directly needs no translation and passes unchanged.
  if (plan.program != "open") return plan;
  // This is the exact shape browser_command gives a bundle: "-a", the bundle, the address. The
  // bundle is replaced by its executable, which gets the address as its only argument.
  if (plan.args.size() == 3 && plan.args[0] == "-a") {
    return LaunchPlan{resolve_executable(plan.args[1]), {plan.args[2]}};
  }
  return LaunchPlan{"xdg-open", plan.args};
#endif
}

std::string url_with_agent_port(std::string_view url, std::uint16_t port) {
  // The views below point into this string, so it must live until the result is built.
  const std::string trimmed = text::trim_ws(url);
  std::string_view rest = trimmed;
  std::string_view fragment;
  // The fragment is cut off before the query is sought, because a '?' after '#' belongs to the
  // fragment.
  if (auto hash = rest.find('#'); hash != std::string_view::npos) {
    fragment = rest.substr(hash);
    rest = rest.substr(0, hash);
  }
  std::string_view base = rest;
  std::string_view query;
  if (auto question = rest.find('?'); question != std::string_view::npos) {
    base = rest.substr(0, question);
    query = rest.substr(question + 1);
  }
  std::string out(base);
  out += "?agent-port=" + std::to_string(port);
  while (!query.empty()) {
    auto amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    if (piece.empty() || is_agent_query_key(piece)) continue;
    out += '&';
    out += piece;
  }
  out += fragment;
  return out;
}

std::vector<procs::ProcInfo> RealSystem::snapshot() const {
  return procs::snapshot();
}

std::vector<std::uint32_t> RealSystem::terminate(std::span<const std::uint32_t> pids,
                                                 std::chrono::milliseconds wait) const {
  return procs::terminate(pids, wait);
}

std::expected<std::uint32_t, LaunchError> RealSystem::spawn(const LaunchPlan& plan) const {
  // The child changes folder before it runs the program, so a relative path must not depend on
  // which folder it is resolved from.
  std::error_code ec;
  fs::path program = plan.program.is_absolute() ? plan.program : fs::absolute(plan.program, ec);
  // When the current folder cannot be found out, the path is used as it was given.
  if (ec) program = plan.program;
  const fs::path folder = program.parent_path();
  pid_t pid = 0;
  int rc = start_child(pid, program, plan.args, true, true, &folder, false);
  if (rc != 0) {
    return std::unexpected(
        LaunchError::spawn(plan.command_line() + ": " + std::system_category().message(rc)));
  }
  // On failure reap has already killed and collected the child, so the error leaves no agent
  // running.
  auto reaped = reap(pid);
  if (!reaped) {
    return std::unexpected(
        LaunchError::spawn(plan.command_line() + ": " + reaped.error().message()));
  }
  return *reaped;
}

std::expected<BrowserRoute, LaunchError> RealSystem::open_url(
    std::string_view url, const std::optional<fs::path>& browser) const {
  std::optional<fs::path> configured = has_browser(browser) ? browser : std::nullopt;
  bool valid = false;
  if (configured) {
    std::error_code ec;
    // A bundle must be a folder and any other browser a regular file. With the error code passed
    // in, a failed lookup counts as not valid instead of throwing.
    valid = has_app_extension(*configured) ? fs::is_directory(*configured, ec)
                                           : fs::is_regular_file(*configured, ec);
  }
  const auto running = procs::snapshot();
  auto [plan, route] = browser_open_plan(model::OsKind::Macos, url, configured, valid, running);
  const LaunchPlan command = host_command(plan);
  pid_t pid = 0;
  // The openers are bare names such as "xdg-open", hence the PATH search. The child stays in our
  // process group and keeps our standard streams.
  int rc = start_child(pid, command.program, command.args, false, false, nullptr, true);
  if (rc != 0) {
    return std::unexpected(
        LaunchError::browser(command.command_line() + ": " + std::system_category().message(rc)));
  }
  auto reaped = reap(pid);
  if (!reaped) {
    return std::unexpected(
        LaunchError::browser(command.command_line() + ": " + reaped.error().message()));
  }
  // The route tells which plan was started; the opener's exit status is not waited for.
  return route;
}

bool RealSystem::exe_exists(const fs::path& path) const {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool RealSystem::port_open(std::uint16_t port) const {
  // The socket must be non-blocking, or connect itself could wait far longer than the probe's
  // limit.
  const files::Descriptor probe(::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!probe.valid()) return false;
  const int fd = probe.get();
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool open = false;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) {
    open = true;
  } else if (errno == EINPROGRESS) {
    // The deadline is fixed once, so waits repeated after a signal do not add up beyond it.
    const auto deadline = std::chrono::steady_clock::now() + kPortProbeTimeout;
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // A negative timeout would make poll wait without end; with 0 left it still looks once.
      if (left.count() < 0) break;
      pollfd p{fd, POLLOUT, 0};
      int n = ::poll(&p, 1, static_cast<int>(left.count()));
      if (n < 0 && errno == EINTR) continue;
      // A refused connection also wakes poll, so SO_ERROR decides whether the connection was made.
      // A timeout gives n = 0 and leaves the port reported as closed.
      if (n == 1) {
        int err = 0;
        socklen_t len = sizeof err;
        open = ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
      }
      break;
    }
  }
  return open;
}

// No failure text is ever reported here: spawn sends the agent's output to /dev/null, so there is
// none to read back.
std::optional<std::string> RealSystem::startup_failure(std::uint32_t) const {
  return std::nullopt;
}

}  // namespace corvale::launcher
