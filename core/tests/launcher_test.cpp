#include "launcher.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <map>

#include "printers.hpp"
#include "standin.hpp"
#include "text.hpp"

namespace corvale::launcher {
namespace {

namespace fs = std::filesystem;
using corvale::testing::ScopedEnv;
using corvale::testing::TempFolder;
using model::OsKind;
using procs::ProcInfo;

TEST(LaunchPlan, CommandLineJoinsWithBlanksUnquoted) {
  // The blank in "My Agent" comes out bare, so the text cannot be split back into program and
  // arguments.
  EXPECT_EQ((LaunchPlan{"/Apps/My Agent/web-agent", {"--tray", "--port", "21021"}}.command_line()),
            "/Apps/My Agent/web-agent --tray --port 21021");
  // 0xFF is never valid in UTF-8 and comes out as EF BF BD, the encoding of U+FFFD. With no
  // arguments there is no trailing blank either.
  EXPECT_EQ((LaunchPlan{"/x/\xff", {}}.command_line()), "/x/\xEF\xBF\xBD");
}

TEST(BuildAgentLaunch, UsesTheVersionPortOrTheDefault) {
  // Port 0 counts as no port: like nullopt it gives 21021. Any other number is passed on as it is,
  // even 1.
  const std::pair<std::optional<std::uint16_t>, std::string> cases[] = {
      {std::nullopt, "21021"}, {0, "21021"}, {1, "1"}, {21030, "21030"}};
  for (const auto& [port, expected] : cases) {
    model::Version version;
    // The blank in the folder name must not split the path: the plan keeps it whole as the
    // program.
    version.executable = "/lib/a b/web-agent";
    version.port = port;
    EXPECT_EQ(build_agent_launch(version),
              (LaunchPlan{"/lib/a b/web-agent", {"--tray", "--port", expected}}));
  }
}

TEST(LaunchErrorText, EveryVariant) {
  // The texts are compared in full, so a change of wording has to be made here too. failure()
  // passes its text through with no prefix, and no_version() carries no detail.
  const std::pair<LaunchError, std::string> cases[] = {
      {LaunchError::executable_not_found("/x/y"), "o executável não foi encontrado: /x/y"},
      {LaunchError::spawn("boom"), "falha ao iniciar o WebAgent: boom"},
      {LaunchError::browser("boom"), "falha ao abrir o navegador: boom"},
      {LaunchError::no_version(), "o ambiente não tem versão de WebAgent associada"},
      {LaunchError::version_not_found("abc"), "versão de WebAgent não encontrada: abc"},
      {LaunchError::failure("O WebAgent 1 parou."), "O WebAgent 1 parou."},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

TEST(UrlWithAgentPort, PutsThePortFirstAndDropsOthers) {
  // In "?lang=pt&AGENT-PORT=1#top" the fragment is set aside, AGENT-PORT=1 is dropped because
  // names match in any case, and lang=pt follows the new port: "?agent-port=21030&lang=pt#top".
  // The whole name has to match, so agent-portal stays. Empty parts, as in "&&", disappear, and a
  // '?' after the '#' belongs to the fragment.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"https://h/app", "https://h/app?agent-port=21030"},
      {"  https://h/app \n", "https://h/app?agent-port=21030"},
      {"https://h/app?", "https://h/app?agent-port=21030"},
      {"https://h/app?lang=pt&AGENT-PORT=1#top", "https://h/app?agent-port=21030&lang=pt#top"},
      {"https://h/?agent-port&a=1&&agent-port=2&Agent-Port=&b",
       "https://h/?agent-port=21030&a=1&b"},
      {"https://h/app#frag?x=1", "https://h/app?agent-port=21030#frag?x=1"},
      {"https://h/?agent-portal=1", "https://h/?agent-port=21030&agent-portal=1"},
  };
  for (const auto& [url, expected] : cases)
    EXPECT_EQ(url_with_agent_port(url, 21030), expected) << url;
}

TEST(BrowserCommand, ByPlatformAndConfiguredPath) {
  struct Case {
    OsKind os;
    std::optional<fs::path> browser;
    LaunchPlan plan;
  };
  const std::string url = "https://h/x";
  // Only on macOS does a path ending in .app, in any case and with or without a final slash, go
  // through "open -a"; on Linux the same ending is run as a plain program. An empty path counts as
  // no browser and gives the platform's own opener.
  const Case cases[] = {
      {OsKind::Macos,
       "/Applications/Firefox.app",
       {"open", {"-a", "/Applications/Firefox.app", url}}},
      {OsKind::Macos,
       "/Applications/Firefox.APP/",
       {"open", {"-a", "/Applications/Firefox.APP/", url}}},
      {OsKind::Macos, "/usr/local/bin/firefox", {"/usr/local/bin/firefox", {url}}},
      {OsKind::Linux, "/opt/Firefox.app", {"/opt/Firefox.app", {url}}},
      {OsKind::Macos, fs::path(), {"open", {url}}},
      {OsKind::Macos, std::nullopt, {"open", {url}}},
      {OsKind::Windows, std::nullopt, {"rundll32", {"url.dll,FileProtocolHandler", url}}},
      {OsKind::Linux, std::nullopt, {"xdg-open", {url}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(browser_command(c.os, url, c.browser), c.plan) << c.plan.command_line();
  }
}

TEST(HostCommand, TranslatesTheMacOpenerOnly) {
  TempFolder dir;
  // The bundle is installed on disk so that there is a program to find in its Contents/MacOS
  // folder. The plan for it then starts that program directly and drops "-a".
  const fs::path bundle =
      corvale::testing::install_standin_bundle(dir.path(), "Firefox.app", "firefox");
  EXPECT_EQ(host_command({"open", {"https://h/"}}), (LaunchPlan{"xdg-open", {"https://h/"}}));
  EXPECT_EQ(host_command({"open", {"-a", bundle.string(), "https://h/"}}),
            (LaunchPlan{bundle / "Contents" / "MacOS" / "firefox", {"https://h/"}}));
  EXPECT_EQ(host_command({"/usr/bin/firefox", {"https://h/"}}),
            (LaunchPlan{"/usr/bin/firefox", {"https://h/"}}));
}

TEST(BrowserOpenPlan, RouteFromRunningProcessesAndValidity) {
  TempFolder dir;
  const fs::path chrome = corvale::testing::install_standin_bundle(dir.path(), "Google Chrome.app",
                                                                   "google-chrome-stable");
  const fs::path chrome_program = chrome / "Contents" / "MacOS" / "google-chrome-stable";
  const std::string url = "https://h/";
  // The two Chrome lists each leave one way to match. Here there is no path, and "chrome" has to
  // be recognised for a program called google-chrome-stable; the entry before it shows that the
  // search goes past the first process.
  const std::vector<ProcInfo> chrome_by_name = {{1, "launchd", std::nullopt},
                                                {2, "chrome", std::nullopt}};
  // The name "x" says nothing, so only the path of the program inside the bundle can match.
  const std::vector<ProcInfo> chrome_by_exe = {{3, "x", chrome_program}};
  const std::vector<ProcInfo> others = {{4, "bash", "/bin/bash"}};
  const std::vector<ProcInfo> edge = {{5, "msedge", std::nullopt}};

  struct Case {
    std::optional<fs::path> browser;
    // Passed in as an argument, not looked up: the third and fourth rows differ in this flag
    // alone, and the route goes from Configured to Default.
    bool valid;
    std::vector<ProcInfo> running;
    BrowserRoute route;
    LaunchPlan plan;
  };
  const LaunchPlan open_chrome{"open", {"-a", chrome.string(), url}};
  const LaunchPlan system_opener{"open", {url}};
  // The order of the choice: no browser or an empty path gives Default, whatever is running; a
  // running browser gives Tab; after that a valid path gives Configured and an invalid one
  // Default. Tab and Configured lead to the same plan for the same browser, so only the route
  // tells them apart. In the row with "/nowhere/firefox/" the final slash does not prevent the
  // match.
  const Case cases[] = {
      {chrome, true, chrome_by_name, BrowserRoute::Tab, open_chrome},
      {chrome, true, chrome_by_exe, BrowserRoute::Tab, open_chrome},
      {chrome, true, others, BrowserRoute::Configured, open_chrome},
      {chrome, false, others, BrowserRoute::Default, system_opener},
      {"/nowhere/firefox", false, others, BrowserRoute::Default, system_opener},
      // A running configured browser counts even when its path is not valid.
      {"/nowhere/microsoft-edge-stable",
       false,
       edge,
       BrowserRoute::Tab,
       {"/nowhere/microsoft-edge-stable", {url}}},
      {"/nowhere/firefox",
       false,
       {{6, "f", "/nowhere/firefox/"}},
       BrowserRoute::Tab,
       {"/nowhere/firefox", {url}}},
      {std::nullopt, true, chrome_by_name, BrowserRoute::Default, system_opener},
      {fs::path(), true, chrome_by_name, BrowserRoute::Default, system_opener},
  };
  for (const Case& c : cases) {
    auto [plan, route] = browser_open_plan(OsKind::Macos, url, c.browser, c.valid, c.running);
    EXPECT_EQ(route, c.route) << (c.browser ? c.browser->string() : "-");
    EXPECT_EQ(plan, c.plan) << plan.command_line();
  }
}

class BundleTree : public ::testing::Test {
 protected:
  // Without a plist no Info.plist is written at all. The files get no execute permission, so the
  // expected results rest on which files exist, not on their mode.
  fs::path make(const std::string& bundle, std::optional<std::string> plist,
                const std::vector<std::string>& files) {
    const fs::path root = dir_ / bundle;
    fs::create_directories(root / "Contents" / "MacOS");
    if (plist) std::ofstream(root / "Contents" / "Info.plist") << *plist;
    for (const auto& f : files) {
      fs::create_directories((root / "Contents" / "MacOS" / f).parent_path());
      std::ofstream(root / "Contents" / "MacOS" / f) << "x";
    }
    return root;
  }
  // The blank and the line break around the name are deliberate: they have to be trimmed before
  // the name is compared with a file. The break and tab between key and value must be skipped as
  // well.
  static std::string plist_naming(const std::string& name) {
    return "<plist><dict><key>CFBundleExecutable</key>\n\t<string> " + name +
           "\n</string></dict></plist>";
  }
  TempFolder dir_;
};

TEST_F(BundleTree, ResolvesTheProgramInsideABundle) {
  // The name in the plist decides when such a file exists, so the helper beside it does not
  // matter. When the named file is missing, a single file in MacOS is taken instead ("only"); with
  // two ("one", "two") there is no choice to make and the bundle path comes back unchanged.
  const fs::path named =
      make("a/web-agent.app", plist_naming("web-agent"), {"web-agent", "helper"});
  const fs::path missing = make("b/web-agent.app", plist_naming("gone"), {"only"});
  const fs::path two = make("c/web-agent.app", plist_naming("gone"), {"one", "two"});
  const fs::path upper = make("d/Tool.APP", std::nullopt, {"tool"});
  // The leading 0xFF makes the plist invalid UTF-8, so its name is not used although "one" exists.
  // Two files are there so that the single-file rule cannot hide this.
  const fs::path not_utf8 = make("e/x.app", "\xff" + plist_naming("one"), {"one", "two"});
  // A name that climbs out of MacOS is no name, even when the file it points at exists.
  const fs::path climbing = make("f/x.app", plist_naming("../Resources/tool"), {"one", "two"});
  fs::create_directories(climbing / "Contents" / "Resources");
  std::ofstream(climbing / "Contents" / "Resources" / "tool") << "x";
  // A link to a regular file counts as a candidate and a subfolder does not, which leaves "link"
  // as the only one.
  const fs::path with_link = make("g/x.app", std::nullopt, {});
  std::ofstream(dir_ / "target") << "x";
  fs::create_symlink(dir_ / "target", with_link / "Contents" / "MacOS" / "link");
  fs::create_directories(with_link / "Contents" / "MacOS" / "subfolder");
  // A regular file with the .app ending is no bundle; like a missing path or one without the
  // ending, it is returned as it came.
  std::ofstream(dir_ / "plain.app") << "x";

  const std::pair<fs::path, fs::path> cases[] = {
      {named, named / "Contents" / "MacOS" / "web-agent"},
      {missing, missing / "Contents" / "MacOS" / "only"},
      {two, two},
      {upper, upper / "Contents" / "MacOS" / "tool"},
      {upper.string() + "/", upper / "Contents" / "MacOS" / "tool"},
      {not_utf8, not_utf8},
      {climbing, climbing},
      {with_link, with_link / "Contents" / "MacOS" / "link"},
      {dir_ / "plain.app", dir_ / "plain.app"},
      {dir_ / "absent.app", dir_ / "absent.app"},
      {dir_ / "target", dir_ / "target"},
  };
  for (const auto& [input, expected] : cases)
    EXPECT_EQ(resolve_executable(input), expected) << input;
}

// Real processes through RealSystem.
class RealLaunch : public ::testing::Test {
 protected:
  void TearDown() override { corvale::testing::kill_processes_under(dir_.path()); }

  // A key may occur several times, as "arg" does, and its values keep their order. A missing file
  // gives an empty map, and looking up an absent key then gives an empty list, so the comparison
  // fails instead of the test crashing.
  std::map<std::string, std::vector<std::string>> read_report(const fs::path& file) {
    std::map<std::string, std::vector<std::string>> out;
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
      // Only the first '=' splits, so a value may contain more of them. In a line without one,
      // npos + 1 wraps to 0 and the whole line becomes both key and value.
      auto eq = line.find('=');
      out[line.substr(0, eq)].push_back(line.substr(eq + 1));
    }
    return out;
  }

  TempFolder dir_;
  RealSystem system_;
};

TEST_F(RealLaunch, SpawnStartsInItsOwnGroupAndFolderWithNullStreamsAndNoInheritedDescriptors) {
  const fs::path program = corvale::testing::install_standin(dir_ / "lib" / "1.2", "agent-x");
  const fs::path report = dir_ / "report.txt";
  ScopedEnv env("CORVALE_STANDIN_REPORT", report.string());
  // A descriptor some other code left inheritable must still not reach the agent.
  const int leaked = ::open("/dev/zero", O_RDONLY);
  // Below 3 it would be one of the standard streams, which the child gets replaced by /dev/null,
  // and the test would prove nothing about other descriptors.
  ASSERT_GE(leaked, 3);
  const std::uint16_t port = corvale::testing::free_port();
  auto pid = system_.spawn({program, {"--tray", "--port", std::to_string(port)}});
  ::close(leaked);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  ASSERT_TRUE(corvale::testing::wait_until([&] { return system_.port_open(port); },
                                           std::chrono::seconds(5)));
  auto seen = read_report(report);
  EXPECT_EQ(seen["pid"], std::vector<std::string>{std::to_string(*pid)});
  // A group id equal to the process id means that the child leads a group of its own, apart from
  // the test's.
  EXPECT_EQ(seen["pgid"], std::vector<std::string>{std::to_string(*pid)});
  // Made canonical because the system reports a current folder with its links resolved, while the
  // temporary folder may be reached through one.
  EXPECT_EQ(seen["cwd"], std::vector<std::string>{fs::canonical(dir_ / "lib" / "1.2").string()});
  EXPECT_EQ(seen["arg"], (std::vector<std::string>{"--tray", "--port", std::to_string(port)}));
  EXPECT_EQ(seen["fd0"], std::vector<std::string>{"/dev/null"});
  EXPECT_EQ(seen["fd1"], std::vector<std::string>{"/dev/null"});
  EXPECT_EQ(seen["fd2"], std::vector<std::string>{"/dev/null"});
  // The leaked /dev/zero would show up here as a key such as "fd3".
  for (const auto& [key, values] : seen) {
    if (key.rfind("fd", 0) == 0) {
      EXPECT_TRUE(key == "fd0" || key == "fd1" || key == "fd2") << key;
    }
  }
}

// A dead child keeps its /proc entry until its parent waits for it. Nothing is called on system_
// after the spawn, so the waiting has to happen without help from the caller.
TEST_F(RealLaunch, SpawnedChildIsReapedAfterItDies) {
  const fs::path program = corvale::testing::install_standin(dir_ / "bin", "agent-x");
  ScopedEnv env("CORVALE_STANDIN_EXIT_MESSAGE", "falhou");
  auto pid = system_.spawn({program, {"--tray", "--port", "1"}});
  ASSERT_TRUE(pid.has_value());
  // Gone from /proc entirely, not left as a zombie.
  EXPECT_TRUE(corvale::testing::wait_until(
      [&] { return !fs::exists("/proc/" + std::to_string(*pid)); }, std::chrono::seconds(5)));
}

TEST_F(RealLaunch, SpawnOfARelativePathRunsTheSameFileAfterChangingFolder) {
  corvale::testing::install_standin(dir_ / "bin", "agent-x");
  const fs::path old = fs::current_path();
  fs::current_path(dir_.path());
  const std::uint16_t port = corvale::testing::free_port();
  // The child's folder becomes the program's own, bin, where "bin/agent-x" would mean
  // bin/bin/agent-x. The path therefore has to be resolved against the caller's folder first.
  auto pid = system_.spawn({"bin/agent-x", {"--tray", "--port", std::to_string(port)}});
  // Put back before the ASSERT, which could leave the test: the current folder is shared by the
  // whole process.
  fs::current_path(old);
  ASSERT_TRUE(pid.has_value()) << pid.error().message();
  EXPECT_TRUE(corvale::testing::wait_until([&] { return system_.port_open(port); },
                                           std::chrono::seconds(5)));
}

TEST_F(RealLaunch, SpawnFailureCarriesCommandLineAndSystemText) {
  const fs::path program = dir_ / "not executable";
  // A file made this way has no execute permission, which is what gives "Permission denied".
  std::ofstream(program) << "x";
  auto pid = system_.spawn({program, {"--tray", "--port", "21021"}});
  ASSERT_FALSE(pid.has_value());
  EXPECT_EQ(pid.error().message(), "falha ao iniciar o WebAgent: " + program.string() +
                                       " --tray --port 21021: Permission denied");
  auto missing = system_.spawn({dir_ / "missing", {}});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind, LaunchError::Kind::Spawn);
  // The detail is the command line, a colon and the system's text; message() puts the prefix in
  // front. With no arguments the command line is just the path.
  EXPECT_EQ(missing.error().detail, (dir_ / "missing").string() + ": No such file or directory");
}

TEST_F(RealLaunch, PortOpenAnswersWhetherSomethingListens) {
  const std::uint16_t port = corvale::testing::free_port();
  const auto before = std::chrono::steady_clock::now();
  EXPECT_FALSE(system_.port_open(port));
  // A closed port has to be answered quickly, since callers such as wait_until ask again and
  // again.
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(400));
  const fs::path program = corvale::testing::install_standin(dir_ / "bin", "agent-x");
  ASSERT_TRUE(system_.spawn({program, {"--port", std::to_string(port)}}).has_value());
  EXPECT_TRUE(corvale::testing::wait_until([&] { return system_.port_open(port); },
                                           std::chrono::seconds(5)));
}

TEST_F(RealLaunch, ExeExistsOnlyForRegularFilesLinksFollowed) {
  std::ofstream(dir_ / "file") << "x";
  fs::create_symlink(dir_ / "file", dir_ / "link");
  fs::create_symlink(dir_ / "gone", dir_ / "dangling");
  fs::create_directories(dir_ / "folder.app");
  // A folder gives false even with the .app ending, so a bundle that resolve_executable hands back
  // unresolved does not count as an executable.
  const std::pair<fs::path, bool> cases[] = {
      {dir_ / "file", true},        {dir_ / "link", true},     {dir_ / "dangling", false},
      {dir_ / "folder.app", false}, {dir_ / "missing", false}, {fs::path(), false}};
  for (const auto& [path, exists] : cases) EXPECT_EQ(system_.exe_exists(path), exists) << path;
}

class RealOpener : public RealLaunch {
 protected:
  // The script writes its own path and its arguments, one per line, to opened.tmp and then renames
  // it. opened.txt thus appears complete, and a reader that waits for it never sees half a list.
  void SetUp() override {
    corvale::testing::write_script(
        dir_ / "bin" / "xdg-open",
        "printf '%s\\n' \"$0\" \"$@\" > \"" + (dir_ / "opened.tmp").string() + "\" && mv \"" +
            (dir_ / "opened.tmp").string() + "\" \"" + (dir_ / "opened.txt").string() + "\"");
    // The script's folder comes first, so its xdg-open wins over an installed one; the rest of
    // PATH stays because the script needs mv.
    path_.emplace("PATH", (dir_ / "bin").string() + ":" + std::getenv("PATH"));
  }

  std::vector<std::string> opened() {
    std::vector<std::string> lines;
    if (!corvale::testing::wait_until([&] { return fs::exists(dir_ / "opened.txt"); },
                                      std::chrono::seconds(5))) {
      return lines;
    }
    std::ifstream in(dir_ / "opened.txt");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Optional because the value depends on dir_ and the script, so it is set in SetUp; it then
  // lasts as long as the fixture.
  std::optional<ScopedEnv> path_;
};

TEST_F(RealOpener, DefaultOpenerIsXdgOpenFromPath) {
  auto route = system_.open_url("https://erp.example.com/app?agent-port=21030", std::nullopt);
  ASSERT_TRUE(route.has_value()) << route.error().message();
  EXPECT_EQ(*route, BrowserRoute::Default);
  // The first line is the script's full path, which shows that the bare name xdg-open was found
  // through PATH.
  EXPECT_EQ(opened(), (std::vector<std::string>{(dir_ / "bin" / "xdg-open").string(),
                                                "https://erp.example.com/app?agent-port=21030"}));
}

TEST_F(RealOpener, ConfiguredBrowserThatIsNotRunningIsStartedWithTheAddress) {
  // The unusual name keeps any browser running on the machine from matching, which would turn the
  // route into Tab.
  const fs::path browser = corvale::testing::write_script(
      dir_ / "apps" / "corvale-test-browser",
      "printf '%s\\n' \"$0\" \"$@\" > \"" + (dir_ / "opened.tmp").string() + "\" && mv \"" +
          (dir_ / "opened.tmp").string() + "\" \"" + (dir_ / "opened.txt").string() + "\"");
  auto route = system_.open_url("https://h/", browser);
  ASSERT_TRUE(route.has_value()) << route.error().message();
  EXPECT_EQ(*route, BrowserRoute::Configured);
  EXPECT_EQ(opened(), (std::vector<std::string>{browser.string(), "https://h/"}));
}

TEST_F(RealOpener, MissingConfiguredBrowserFallsBackToTheSystemOpener) {
  auto route = system_.open_url("https://h/", dir_ / "apps" / "no-such-browser");
  ASSERT_TRUE(route.has_value());
  EXPECT_EQ(*route, BrowserRoute::Default);
  EXPECT_EQ(opened().back(), "https://h/");
}

TEST_F(RealOpener, OpenerThatCannotStartIsABrowserError) {
  // This folder is never created, so xdg-open is found nowhere. The error names the bare command
  // and carries the browser prefix, not the one for the agent.
  ScopedEnv path("PATH", (dir_ / "empty").string());
  auto route = system_.open_url("https://h/", std::nullopt);
  ASSERT_FALSE(route.has_value());
  EXPECT_EQ(route.error().message(),
            "falha ao abrir o navegador: xdg-open https://h/: No such file or directory");
}

}  // namespace
}  // namespace corvale::launcher
