#include "library.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "import_fixtures.hpp"
#include "launcher_bundle.hpp"
#include "peak_memory.hpp"
#include "printers.hpp"
#include "standin.hpp"
#include "store.hpp"

namespace corvale::library {
namespace {

using agentver::AgentVer;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The result is an optional so that it compares directly with what version_hint and probe_version
// return, and can stand in the same table column as std::nullopt.
std::optional<AgentVer> v(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return AgentVer{a, b, c};
}

// Missing parent folders are created first, because an ofstream does not create them and would
// fail without a word. The file gets ordinary permissions, so it cannot be run as a program until
// a test adds the execute bit.
void write_file(const fs::path& path, std::string_view content = "") {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// Contents/Info.plist naming `program`, and Contents/MacOS/<program> as a file.
fs::path make_bundle(const fs::path& bundle, std::string_view program = "web-agent") {
  write_file(bundle / "Contents" / "Info.plist",
             "<plist><dict><key>CFBundleExecutable</key><string>" + std::string(program) +
                 "</string></dict></plist>");
  write_file(bundle / "Contents" / "MacOS" / program, "#!/bin/sh\n");
  // The path given back is that of the program inside the bundle, not the bundle, since that is
  // what resolving, searching and discovering a bundle are all expected to return.
  return bundle / "Contents" / "MacOS" / program;
}

TEST(LibraryError, ShowsItsTexts) {
  EXPECT_EQ(LibraryError::not_found("/x/a.dmg").message(), "arquivo não encontrado: /x/a.dmg");
  EXPECT_EQ(LibraryError::unsupported(std::string(kPkgSentence)).message(),
            "formato não suportado nesta plataforma: instalador .pkg — instale-o uma vez e "
            "importe o web-agent.app instalado");
  EXPECT_EQ(LibraryError::unsupported(fs::path("/x/a.gz")).message(),
            "formato não suportado nesta plataforma: /x/a.gz");
  // The byte FF can never occur in UTF-8, so the message shows it as the replacement character
  // U+FFFD, whose bytes are EF BF BD. The path itself may hold any bytes; only its text form is
  // repaired.
  EXPECT_EQ(LibraryError::no_agent("/x/\xFF.zip").message(),
            "não achei o executável do WebAgent dentro de /x/\xEF\xBF\xBD.zip");
  EXPECT_EQ(LibraryError::extract("o .zip", "boom").message(), "falha ao extrair o .zip: boom");
  EXPECT_EQ(LibraryError::io("/lib", std::make_error_code(std::errc::permission_denied)).message(),
            "falha de I/O em /lib: Permission denied");
}

TEST(LibraryDir, FollowsTheDataDirectoryOnEveryCall) {
  testing::TempFolder home;
  testing::ScopedEnv env("CORVALE_HOME", (home / "one").string());
  EXPECT_EQ(library_dir(), store::data_dir() / "webagent");
  EXPECT_EQ(downloads_dir(), store::data_dir() / "downloads");
  // The second override is set while the first still stands, and the same calls must now give the
  // new folder. A path remembered from the first call would fail here. The overrides are undone in
  // reverse order when the test ends.
  testing::ScopedEnv moved("CORVALE_HOME", (home / "two").string());
  EXPECT_EQ(library_dir(), store::data_dir() / "webagent");
  EXPECT_TRUE(is_managed(library_dir(), home / "two"));
  // Asking for the folder must not create it: nothing has been stored yet, so it has to be still
  // absent.
  EXPECT_FALSE(fs::exists(library_dir()));
}

TEST(IsManaged, ComparesNormalisedComponents) {
  struct Case {
    const char* path;
    const char* root;
    bool expected;
  };
  // A plain text prefix is not enough: "/lib/webagent-old/x" begins with the root's text but its
  // second component differs. Dots are resolved before comparing, on both sides:
  // "/lib/webagent/1.0.0/../../webagent/x" climbs to "/lib" and comes back as "/lib/webagent/x",
  // which is inside, while "/lib/webagent/../other/x" leaves. The root counts as inside itself,
  // letter case matters, and a relative path is never inside an absolute root.
  const Case cases[] = {
      {"/lib/webagent/1.0.0/web-agent", "/lib/webagent", true},
      {"/lib/webagent", "/lib/webagent", true},
      {"/lib/webagent/x", "/lib/webagent/", true},
      {"/lib/webagent/", "/lib/webagent", true},
      {"/lib//webagent/./x", "/lib/webagent", true},
      {"/lib/webagent-old/x", "/lib/webagent", false},
      {"/lib", "/lib/webagent", false},
      {"/lib/webagent/../other/x", "/lib/webagent", false},
      {"/lib/webagent/1.0.0/../../webagent/x", "/lib/webagent", true},
      {"/lib/other/../webagent/x", "/lib/webagent", true},
      {"/lib/webagent/x", "/lib/other/../webagent", true},
      {"lib/webagent/x", "/lib/webagent", false},
      {"/LIB/webagent/x", "/lib/webagent", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(is_managed(c.path, c.root), c.expected) << c.path << " in " << c.root;
}

TEST(IsAgentName, LooksAtTheStemOfTheLastComponent) {
  struct Case {
    const char* path;
    bool expected;
  };
  // Only the last extension is taken off: "web-agent.sh" leaves "web-agent" and matches, but
  // "web-agent.tar.gz" leaves "web-agent.tar" and does not. The rest must match whole, in any
  // letter case, with a hyphen, an underscore or nothing between the words. A trailing slash does
  // not hide the folder's name, and a stray byte that is not UTF-8 spoils the match instead of
  // being dropped.
  const Case cases[] = {
      {"webagent", true},
      {"/x/Web-Agent", true},
      {"WEB_AGENT.EXE", true},
      {"web-agent.app", true},
      {"/x/web-agent.app/", true},
      {"web-agent.sh", true},
      {"web-agent.tar.gz", false},
      {"my-webagent", false},
      {"web agent", false},
      {"/x/web-agent/other", false},
      {"", false},
      {"web-agent\xFF", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_agent_name(c.path), c.expected) << c.path;
}

TEST(IsAgentExecutable, NeedsAnExistingFileSoNamedAfterResolving) {
  testing::TempFolder dir;
  write_file(dir / "web-agent.sh");
  fs::create_directories(dir / "web-agent");
  // The two bundles have their names crossed on purpose: one has a neutral name and an agent
  // inside, the other an agent's name and a neutral program. Only the first is accepted, which
  // shows that the name is judged after the bundle has been resolved.
  make_bundle(dir / "Foo.app", "web-agent");
  make_bundle(dir / "web-agent.app", "foo");
  EXPECT_TRUE(is_agent_executable(dir / "web-agent.sh"));
  EXPECT_FALSE(is_agent_executable(dir / "web-agent"));  // a folder
  EXPECT_FALSE(is_agent_executable(dir / "webagent"));   // missing
  EXPECT_TRUE(is_agent_executable(dir / "Foo.app"));
  EXPECT_FALSE(is_agent_executable(dir / "web-agent.app"));  // its program is "foo"
}

// A tree described line by line: "d path" folder, "f path" file, "b path name" bundle whose
// program is `name`, "l path target" symbolic link.
void build_tree(const fs::path& root, const std::vector<std::string>& lines) {
  // Lines are carried out in order and split at white space, so paths in a tree cannot contain
  // spaces.
  for (const auto& line : lines) {
    std::istringstream in(line);
    std::string kind, path, extra;
    in >> kind >> path >> extra;
    if (kind == "d") fs::create_directories(root / path);
    if (kind == "f") write_file(root / path);
    if (kind == "b") make_bundle(root / path, extra);
    if (kind == "l") {
      fs::create_directories((root / path).parent_path());
      // The target is joined to the root, so `extra` is relative to the root and not to the folder
      // that holds the link, as a raw symbolic link target would be.
      fs::create_symlink(root / extra, root / path);
    }
  }
}

TEST(FindAgent, WalksEntriesBeforeSubfoldersWithoutFollowingLinks) {
  struct Case {
    const char* name;
    std::vector<std::string> tree;
    std::optional<std::string> expected;  // relative to the root
  };
  // The root is level 0, so the folder "f" at the end of this path is level 6, the last one whose
  // entries are looked at. Adding "g/" makes level 7, where neither a program nor a bundle is
  // found.
  const std::string deep6 = "a/b/c/d/e/f/";
  // In each folder the entries are tried before any subfolder is entered, which is why Foo.app
  // wins over bin/web-agent. Subfolders are then searched to the bottom one after another in byte
  // order: "Z" is 5A and "a" is 61, so Zeta/deep/web-agent is found before the shallower
  // alpha/web-agent. The link rows put a link where it would be met first, so following it would
  // change the answer.
  const Case cases[] = {
      {"no extension", {"f x/WebAgent"}, "x/WebAgent"},
      {"exe in any case", {"f x/web_agent.EXE"}, "x/web_agent.EXE"},
      {"other extensions are not programs",
       {"f web-agent.sh", "f web-agent.exe.bak"},
       std::nullopt},
      {"links to a program or a folder are ignored",
       {"f real/bin/web-agent", "l web-agent real/bin/web-agent", "l linked real", "d real"},
       "real/bin/web-agent"},
      {"links only",
       {"f ../outside/web-agent", "l a/web-agent ../outside/web-agent"},
       std::nullopt},
      {"a bundle in a folder beats a program below it",
       {"f bin/web-agent", "b Foo.app foo"},
       "Foo.app/Contents/MacOS/foo"},
      {"a bundle that does not resolve is searched like a folder",
       {"d Broken.app/Contents/MacOS", "f Broken.app/inner/web-agent"},
       "Broken.app/inner/web-agent"},
      {"level 6 is searched", {"f " + deep6 + "web-agent"}, deep6 + "web-agent"},
      {"level 7 is not", {"f " + deep6 + "g/web-agent"}, std::nullopt},
      {"a bundle at level 7 is not", {"b " + deep6 + "g/X.app web-agent"}, std::nullopt},
      {"subfolders in byte order, each searched whole",
       {"f beta/web-agent", "f alpha/web-agent", "f Zeta/deep/web-agent"},
       "Zeta/deep/web-agent"},
      {"nothing", {"f a/readme", "d b"}, std::nullopt},
  };
  for (const auto& c : cases) {
    testing::TempFolder dir;
    // The searched root is a subfolder of the temporary folder, so the row that writes to
    // "../outside" lands beside the root yet is still removed with the rest.
    const fs::path root = dir / "root";
    fs::create_directories(root);
    build_tree(root, c.tree);
    const auto found = find_agent(root);
    if (c.expected) {
      EXPECT_EQ(found, root / *c.expected) << c.name;
    } else {
      EXPECT_EQ(found, std::nullopt) << c.name;
    }
  }
}

TEST(FindAgent, StartsOnlyFromAFolderButFollowsALinkToIt) {
  testing::TempFolder dir;
  write_file(dir / "tree" / "web-agent");
  fs::create_directory_symlink(dir / "tree", dir / "link");
  EXPECT_EQ(find_agent(dir / "tree" / "web-agent"), std::nullopt);
  EXPECT_EQ(find_agent(dir / "missing"), std::nullopt);
  // The answer keeps the path through the link as it was given; it is not rewritten to the real
  // folder. Links are followed only at this starting point, not further down.
  EXPECT_EQ(find_agent(dir / "link"), dir / "link" / "web-agent");
  // The second argument is the level that the folder is taken to be at. At 7 the folder is already
  // too deep and is not read, though the program lies directly in it; at 6 its own entries are
  // still looked at.
  EXPECT_EQ(walk(dir / "tree", 7), std::nullopt);
  EXPECT_EQ(walk(dir / "tree", 6), dir / "tree" / "web-agent");
}

TEST(VersionHint, LooksAtFourLevelsForAOneDotVersion) {
  struct Case {
    const char* path;
    std::optional<AgentVer> expected;
  };
  // The search climbs from the last component and looks at four of them. In "/1.0.3/a/b/web-agent"
  // the version is the fourth and counts; one more folder in between makes it the fifth and it is
  // missed. A version whose first number is not 1 is passed over and the climb goes on:
  // "/x/1.0.4/2.0.0/web-agent" gives 1.0.4. Within one component the first match wins, so "1.0.9 e
  // 1.0.10" gives 1.0.9.
  const Case cases[] = {
      {"/x/1.0.25/WebAgent/web-agent", v(1, 0, 25)},
      {"/opt/2.0.1/web-agent", std::nullopt},
      {"/x/WebAgent 1.0.9 e 1.0.10/y", v(1, 0, 9)},
      {"/1.0.3/a/b/c/web-agent", std::nullopt},
      {"/1.0.3/a/b/web-agent", v(1, 0, 3)},
      {"WebAgent-1.0.25.dmg", v(1, 0, 25)},
      {"/x/1.2.0/web-agent.app/", v(1, 2, 0)},
      {"/x/1.0.4/2.0.0/web-agent", v(1, 0, 4)},
      {"/", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(version_hint(c.path), c.expected) << c.path;
}

class Probe : public ::testing::Test {
 protected:
  // A program in its own folder, so package.json places belong to one case only. The probe does
  // not look at the name; one that is not an agent's keeps agent-stopping tests elsewhere off it.
  fs::path program(std::string_view body, std::string_view name = "probe-tool") {
    // The counter gives each program a fresh numbered folder, and "bin" below it matters too:
    // "../Resources" then stays inside that numbered folder. Without it, all the cases of a test
    // would share one Resources folder and read each other's files.
    return testing::write_script(dir_ / std::to_string(count_++) / "bin" / name, body);
  }
  testing::TempFolder dir_;
  int count_ = 0;
};

TEST_F(Probe, ReadsPackageFilesInOrderBeforeRunningTheProgram) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // relative to the program's folder
    std::string prints;
    std::optional<AgentVer> expected;
  };
  const std::string bom = "\xEF\xBB\xBF";
  // A package file counts if its name is missing, empty or contains "agent" in any case, and its
  // version has a major number other than 0. Anything else moves on: the folder itself, then
  // resources, then ../Resources, then the program's output. Rows that print nothing and expect
  // nullopt prove that the file was rejected, for the run has nothing to offer. In "0.1 then
  // 1.0.5" the later version is not tried once the first has failed.
  const Case cases[] = {
      {"empty name", {{"package.json", R"({"name":"","version":"1.2.3"})"}}, "", v(1, 2, 3)},
      {"agent in the name",
       {{"package.json", R"({"name":"TOTVS-WebAgent","version":"v1.0.4"})"}},
       "",
       v(1, 0, 4)},
      {"another program's file",
       {{"package.json", R"({"name":"other","version":"1.2.3"})"}},
       "",
       std::nullopt},
      {"major 0 moves on to resources",
       {{"package.json", R"({"name":"web-agent","version":"0.9.1"})"},
        {"resources/package.json", R"({"version":"1.0.7"})"}},
       "",
       v(1, 0, 7)},
      {"then the bundle's Resources",
       {{"package.json", "{nope"}, {"../Resources/package.json", R"({"version":"1.0.8"})"}},
       "",
       v(1, 0, 8)},
      {"then the run",
       {{"package.json", R"({"name":"agent","version":"0.9.1"})"}},
       "1.4.0",
       v(1, 4, 0)},
      {"two byte-order marks",
       {{"package.json", bom + bom + R"({"version":"1.0.3"})"}},
       "",
       v(1, 0, 3)},
      {"not UTF-8", {{"package.json", "{\"version\":\"1.0.3\xFF\"}"}}, "1.0.9", v(1, 0, 9)},
      {"only the first version of the field",
       {{"package.json", R"({"version":"0.1 then 1.0.5"})"}},
       "",
       std::nullopt},
      {"not an object", {{"package.json", R"(["1.0.3"])"}}, "", std::nullopt},
  };
  for (const auto& c : cases) {
    // An empty body still makes a script that can be started, but one that prints nothing, so any
    // version found must have come from a file.
    const fs::path prog = program(c.prints.empty() ? "" : "echo " + c.prints);
    for (const auto& [rel, content] : c.files) write_file(prog.parent_path() / rel, content);
    EXPECT_EQ(probe_version(prog), c.expected) << c.name;
  }
}

TEST_F(Probe, GoesOnPastPackageFilesThatCannotBeRead) {
  // Each place holds a valid file in the too-long case, so only the size keeps it from counting.
  for (const auto kind : testing::kUnreadable) {
    const char* name = testing::unreadable_name(kind);
    // This program prints nothing, so 1.0.2 can only come from resources/package.json. Getting
    // 1.0.1 would mean the unreadable file had been used, and getting nothing would mean it had
    // stopped the search.
    const fs::path next = program("");
    testing::make_unreadable(next.parent_path() / "package.json", kind, R"({"version":"1.0.1"})");
    write_file(next.parent_path() / "resources" / "package.json", R"({"version":"1.0.2"})");
    EXPECT_EQ(probe_version(next), v(1, 0, 2)) << name;

    // Here all three places are unreadable, which leaves the run as the only source of a version.
    const fs::path run = program("echo 1.0.4");
    for (const char* place :
         {"package.json", "resources/package.json", "../Resources/package.json"}) {
      testing::make_unreadable(run.parent_path() / place, kind, R"({"version":"1.0.3"})");
    }
    EXPECT_EQ(probe_version(run), v(1, 0, 4)) << name;
  }
  const fs::path folder = program("echo 1.0.5");
  // A folder standing where the file should be is one more way to be unreadable, and it too must
  // lead on to the run.
  fs::create_directories(folder.parent_path() / "package.json");
  EXPECT_EQ(probe_version(folder), v(1, 0, 5));
}

TEST_F(Probe, ResolvesABundleToItsProgram) {
  const fs::path bundle = dir_ / "web-agent.app";
  const fs::path prog = make_bundle(bundle, "web-agent");
  // Seen from Contents/MacOS this is ../Resources/package.json, the third place looked at. It is
  // found only if the bundle was first resolved to its program, and the program itself prints
  // nothing.
  write_file(bundle / "Contents" / "Resources" / "package.json", R"({"version":"1.0.11"})");
  fs::permissions(prog, fs::perms::owner_all);
  EXPECT_EQ(probe_version(bundle), v(1, 0, 11));
  EXPECT_EQ(probe_version(dir_ / "missing"), std::nullopt);
  EXPECT_EQ(probe_version(dir_.path()), std::nullopt);  // a folder is no program
}

TEST_F(Probe, ReadsTheFirstVersionThatTheProgramPrints) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<AgentVer> expected;
  };
  const Case cases[] = {
      {"only the first version counts", "echo 'build 0.1.0'; echo 1.2.3", std::nullopt},
      {"standard error alone", "echo 'WebAgent 1.0.23.4' >&2", v(1, 0, 23)},
      {"output before error", "echo 1.0.2 >&2; echo 1.0.1", v(1, 0, 1)},
      {"the exit status is not looked at", "echo 1.1.0; exit 3", v(1, 1, 0)},
      {"killed by a signal after printing", "echo 1.1.1; kill -KILL $$", v(1, 1, 1)},
      {"asked with --version", "[ \"$*\" = --version ] && echo 1.0.9", v(1, 0, 9)},
      {"input is empty", "read x || echo 1.0.6", v(1, 0, 6)},
      {"nothing printed", "exit 0", std::nullopt},
      {"output and error are not glued", "printf 1 ; printf .2 >&2", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(probe_version(program(c.body)), c.expected) << c.name;

  // The file's text is itself a version, so the expected nullopt also shows that a program is run
  // and not read as text.
  const fs::path plain = dir_ / "plain" / "web-agent";
  write_file(plain, "1.0.0");  // not executable: cannot start
  EXPECT_EQ(probe_version(plain), std::nullopt);
}

TEST_F(Probe, KillsAProgramThatOutlivesTheDeadline) {
  // `exec` turns the shell into the sleep, so there is one process to kill and no child left
  // behind. The version was printed at once, yet it is discarded because the program was still
  // running at the deadline.
  const fs::path prog = program("echo 1.1.0; exec sleep 60");
  const auto start = Clock::now();
  EXPECT_EQ(probe_version(prog), std::nullopt);
  const auto elapsed = Clock::now() - start;
  // The lower bound shows that the program was given its full time of about six seconds, and the
  // upper one that the wait ended soon after, far below the 60 seconds of the sleep.
  EXPECT_GE(elapsed, 5900ms);
  EXPECT_LT(elapsed, 7500ms);
}

TEST_F(Probe, EndsTheChildrenThatKeepThePipesOpen) {
  const fs::path pid_file = dir_ / "child.pid";
  // The background sleep inherits the output pipes, and `wait` keeps the shell alive with it.
  // Killing the shell alone would leave the pipes open, and a reader waiting for their end would
  // hang for a minute.
  const fs::path prog =
      program("sleep 60 & echo $! > '" + pid_file.string() + "'; echo 1.1.0; wait");
  const auto start = Clock::now();
  EXPECT_EQ(probe_version(prog), std::nullopt);
  EXPECT_LT(Clock::now() - start, 7500ms);
  std::uint32_t child = 0;
  std::ifstream(pid_file) >> child;
  // A pid of 0 would mean that the script never wrote the file, and asking whether process 0 lives
  // would tell nothing about the child.
  ASSERT_NE(child, 0u);
  // A killed process does not vanish in the same instant, so its end is polled for instead of
  // being checked once.
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(child); }, 2s));
}

TEST_F(Probe, KeepsTheVersionOfAProgramThatEndedWhileItsChildHeldThePipes) {
  const fs::path pid_file = dir_ / "child.pid";
  // There is no `wait` this time: the shell ends at once while its child still holds the pipes.
  // Since the program itself has ended, its version is kept, unlike in the test before, but the
  // child must be ended all the same.
  const fs::path prog = program("sleep 60 & echo $! > '" + pid_file.string() + "'; echo 1.1.2");
  const auto start = Clock::now();
  EXPECT_EQ(probe_version(prog), v(1, 1, 2));
  EXPECT_LT(Clock::now() - start, 7500ms);
  std::uint32_t child = 0;
  std::ifstream(pid_file) >> child;
  EXPECT_TRUE(testing::wait_until([&] { return !testing::process_alive(child); }, 2s));
}

// Programs that print far more than is kept: the version counts only within the first part of
// each stream, and the probe's memory does not grow with what is printed.
TEST_F(Probe, KeepsOnlyTheFirstPartOfEachStream) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<AgentVer> expected;
  };
  const std::string loud = "head -c 50000000 /dev/zero";
  // The two streams have separate allowances: 50 MB of output pushes out a version printed later
  // on the same stream, but not one on standard error. The two endless rows put the version first
  // and still expect nothing, because a program stopped at the deadline gives no version.
  const Case cases[] = {
      {"the version, then 50 MB", "echo 1.0.80; " + loud, v(1, 0, 80)},
      {"50 MB, then the version", loud + "; echo 1.0.81", std::nullopt},
      {"50 MB of output, the version on error", loud + "; echo 1.0.82 >&2", v(1, 0, 82)},
      {"output for ever", "echo 1.0.83; exec cat /dev/zero", std::nullopt},
      {"error for ever", "echo 1.0.84 >&2; exec cat /dev/zero >&2", std::nullopt},
  };
  for (const auto& c : cases) {
    const fs::path prog = program(c.body);
    const bool measured = testing::reset_peak_memory();
    // Growth is the peak reached during the probe less the memory held just before it. The limit
    // of 32 MiB is 33,554,432 bytes, below the 50,000,000 printed, so storing a whole stream would
    // exceed it. Where the peak cannot be reset, an older peak would distort the sum, so only the
    // version is checked.
    const std::uint64_t resident = testing::status_bytes("VmRSS");
    EXPECT_EQ(probe_version(prog), c.expected) << c.name;
    if (measured) {
      EXPECT_LT(testing::status_bytes("VmHWM") - resident, std::uint64_t{32} << 20) << c.name;
    }
  }
}

TEST(ResolveExecutable, TakesTheOnlyProgramWhenInfoPlistCannotBeRead) {
  for (const auto kind : testing::kUnreadable) {
    testing::TempFolder dir;
    const fs::path bundle = dir / "Foo.app";
    write_file(bundle / "Contents" / "MacOS" / "web-agent");
    // The property list would name "gone", which is not in the bundle. Using this content would
    // therefore give a wrong path, while treating it as unreadable falls back to the single file
    // in Contents/MacOS.
    testing::make_unreadable(bundle / "Contents" / "Info.plist", kind,
                             "<key>CFBundleExecutable</key><string>gone</string>");
    EXPECT_EQ(launcher::resolve_executable(bundle), bundle / "Contents" / "MacOS" / "web-agent")
        << testing::unreadable_name(kind);
  }
}

class Discover : public ::testing::Test {
 protected:
  testing::TempFolder dir_;
};

TEST_F(Discover, ListsTheBundlesOfBothApplicationFoldersOnce) {
  const fs::path system = dir_ / "system";
  const fs::path user = dir_ / "home" / "Applications";
  const fs::path top_system = make_bundle(system / "web-agent.app", "web-agent");
  // The program's name is not an agent's, yet the bundle is expected in the list: here the name of
  // the bundle decides, not that of the program inside.
  const fs::path top_user = make_bundle(user / "web-agent.app", "other-name");
  const fs::path nested_system = make_bundle(system / "WebAgent" / "1.0.5" / "web-agent.app");
  const fs::path nested_user = make_bundle(user / "WebAgent" / "1.0.6" / "web-agent.app");
  // This bundle has no program to resolve to, and the loose file after it is no folder; both must
  // be passed over without ending the listing.
  fs::create_directories(user / "WebAgent" / "empty" / "web-agent.app" / "Contents" / "MacOS");
  write_file(user / "WebAgent" / "loose-file");

  // The system folder is given twice and its bundles must still come out once. The order expected
  // below is all top-level bundles in folder order, then those nested under WebAgent, and not one
  // whole folder after the other.
  const std::vector<fs::path> folders = {system, user, system};
  const auto found = discover_installed_in(folders);
  ASSERT_EQ(found.size(), 4u);
  EXPECT_EQ(found[0], top_system);
  EXPECT_EQ(found[1], top_user);
  EXPECT_EQ(found[2], nested_system);
  EXPECT_EQ(found[3], nested_user);
}

TEST_F(Discover, ReadsTheHomeFolderFromTheEnvironment) {
  // The search also covers the fixed path /Applications, so whatever is installed on such a
  // machine would add to the list and break the exact comparison.
  if (fs::exists("/Applications")) GTEST_SKIP() << "this machine has /Applications";
  const fs::path home = dir_ / "home";
  testing::ScopedEnv env("HOME", home.string());
  EXPECT_TRUE(discover_installed().empty());
  const fs::path program = make_bundle(home / "Applications" / "WebAgent" / "x" / "web-agent.app");
  EXPECT_EQ(discover_installed(), std::vector<fs::path>{program});
}

TEST(Md5, MatchesTheReferenceDigests) {
  struct Case {
    std::string input;
    const char* digest;
  };
  // The last row gives its length because a literal taken as a C string would end at the zero byte
  // and hash just "a". It pins that the digest covers bytes after a zero.
  const Case cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {std::string("a\0b", 3), "70350f6027bce3713f6b76473084309b"},
  };
  for (const auto& c : cases) EXPECT_EQ(md5_hex(c.input), c.digest) << c.input;
}

TEST(Md5, FileDigestEqualsTheDigestOfItsBytes) {
  testing::TempFolder dir;
  // Longer than one read, and not a multiple of it.
  std::string bytes(3 * (1 << 20) + 17, '\0');
  // The pattern repeats every 251 bytes, a prime, so it never lines up with blocks whose size is a
  // power of two. A block skipped, repeated or read out of order would change the digest, which a
  // file of equal bytes might hide.
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7919 % 251);
  write_file(dir / "big.bin", bytes);
  write_file(dir / "empty.bin");
  EXPECT_EQ(md5_file(dir / "big.bin"), md5_hex(bytes));
  EXPECT_EQ(md5_file(dir / "empty.bin"), "d41d8cd98f00b204e9800998ecf8427e");
}

TEST(Md5, FileThatCannotBeReadIsAnIoError) {
  testing::TempFolder dir;
  const auto missing = md5_file(dir / "missing.dmg");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, LibraryError::Kind::Io);
  EXPECT_EQ(missing.error().message(),
            "falha de I/O em " + (dir / "missing.dmg").string() + ": No such file or directory");
  const auto folder = md5_file(dir.path());
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().message(),
            "falha de I/O em " + dir.path().string() + ": Is a directory");
}

TEST(Md5, TakesOnlyTheBytesARegularFileReportsHolding) {
  testing::TempFolder dir;
  // /proc/self/pagemap reports no size but reads for 256 GiB; the others would block or never end.
  fs::create_symlink("/proc/self/pagemap", dir / "pagemap");
  // The reported size is zero, so nothing is read and the digest is that of empty input.
  EXPECT_EQ(md5_file(dir / "pagemap"), "d41d8cd98f00b204e9800998ecf8427e");
  // Neither of these is a regular file, so both are refused with "Invalid argument" instead of
  // being opened for reading to the end.
  for (const auto kind : {testing::Unreadable::DevZero, testing::Unreadable::Fifo}) {
    const fs::path path = dir / testing::unreadable_name(kind);
    testing::make_unreadable(path, kind);
    const auto digest = md5_file(path);
    ASSERT_FALSE(digest) << path;
    EXPECT_EQ(digest.error().message(), "falha de I/O em " + path.string() + ": Invalid argument");
  }
}

TEST(HostCommand, TranslatesTheMacToolsForThisSystem) {
  struct Case {
    Command given;
    Command expected;
  };
  const Case cases[] = {
      {{"ditto", {"/a", "/b"}, {}},
       {"cp",
        {"-R", "--no-dereference", "--preserve=links,timestamps", "-T", "--", "/a", "/b"},
        {}}},
      {{"tar", {"-xf", "/a.zip", "-C", "/s"}, {}},
       {"bsdtar",
        {"--no-same-owner", "--no-acls", "--no-xattrs", "--no-fflags", "-xf", "/a.zip", "-C", "/s"},
        {}}},
      {{"hdiutil",
        {"attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", "/s/.montagem",
         "/a.dmg"},
        {}},
       {"7z", {"x", "-y", "-o/s/.montagem", "--", "/a.dmg"}, {}}},
      {{"dpkg-deb", {"-x", "/a.deb", "/s"}, {}}, {"dpkg-deb", {"-x", "/a.deb", "/s"}, {}}},
      {{"sh", {"-c", "x"}, fs::path("/s")}, {"sh", {"-c", "x"}, fs::path("/s")}},
      {{"sh", {"-c", std::string(kRpmLine), "sh", "/a.rpm"}, fs::path("/s")},
       {"sh",
        {"-c", "rpm2cpio \"$1\" | bsdcpio -idm --quiet --no-preserve-owner", "sh", "/a.rpm"},
        fs::path("/s")}},
      {{"hdiutil", {"detach", "/m", "-quiet"}, {}}, {"hdiutil", {"detach", "/m", "-quiet"}, {}}},
  };
  for (const auto& c : cases) EXPECT_EQ(host_command(c.given), c.expected) << c.given.program;
}

TEST(RunExtract, ReportsTheToolsTrimmedErrorOutput) {
  struct Case {
    const char* script;
    std::optional<std::string> message;  // none: success
  };
  // What a tool prints on standard output plays no part in the message. A failing tool that says
  // nothing leaves the detail empty, and death by a signal counts as failure like a nonzero exit.
  // The shell turns \377 into the byte FF, which is not UTF-8 and is shown as U+FFFD.
  const Case cases[] = {
      {"echo ignored; exit 0", std::nullopt},
      {"echo out; printf '  disco cheio \\n\\n' >&2; exit 2",
       "falha ao extrair o .zip: disco cheio"},
      {"exit 1", "falha ao extrair o .zip: "},
      {"printf 'sinal' >&2; kill -TERM $$", "falha ao extrair o .zip: sinal"},
      {"printf '\\377' >&2; exit 1", "falha ao extrair o .zip: \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    const auto result = run_extract("o .zip", Command{"sh", {"-c", c.script}, {}});
    if (!c.message) {
      EXPECT_TRUE(result) << c.script;
    } else {
      ASSERT_FALSE(result) << c.script;
      EXPECT_EQ(result.error().kind, LibraryError::Kind::Extract);
      EXPECT_EQ(result.error().message(), *c.message) << c.script;
    }
  }
}

TEST(RunExtract, KeepsTheFirstPartOfALoudToolsErrorOutput) {
  const auto result = run_extract(
      "o .deb",
      Command{"sh",
              {"-c",
               "printf 'primeiro erro\\n' >&2; head -c 50000000 /dev/zero | tr '\\0' x >&2;"
               " printf 'erro tardio' >&2; exit 1"},
              {}});
  ASSERT_FALSE(result);
  const std::string& detail = result.error().detail;
  // The start must survive, since the first error usually tells the cause, and the text after the
  // 50 MB must be gone. The printed excerpt is cut to 40 characters so that a failure does not
  // print up to a megabyte.
  EXPECT_TRUE(detail.starts_with("primeiro erro\nxxx")) << detail.substr(0, 40);
  EXPECT_LE(detail.size(), (std::size_t{1} << 20));
  EXPECT_EQ(detail.find("erro tardio"), std::string::npos);
}

// A tool that never ends holds its caller, but what it prints costs no memory beyond what is kept.
TEST(RunExtract, AToolPrintingForEverKeepsItsMemoryBounded) {
  for (const char* stream : {"", ">&2"}) {
    SCOPED_TRACE(stream);
    testing::TempFolder dir;
    const fs::path pid_file = dir / "tool.pid";
    const bool measured = testing::reset_peak_memory();
    const std::uint64_t resident = testing::status_bytes("VmRSS");
    // run_extract returns only when the tool ends, so it runs on another thread while this one
    // measures and then kills the tool. The shell writes its own pid and then becomes `cat`
    // through `exec`, so that pid is the one to kill.
    auto running = std::async(std::launch::async, [&] {
      return run_extract("o .zip", Command{"sh",
                                           {"-c", "echo $$ > '" + pid_file.string() +
                                                      "'; exec cat /dev/zero " + stream},
                                           {}});
    });
    std::uint32_t pid = 0;
    // The file can exist before the pid is in it. Reading then fails or leaves 0, and the
    // condition is tried again with a freshly opened stream.
    ASSERT_TRUE(
        testing::wait_until([&] { return (std::ifstream(pid_file) >> pid) && pid != 0; }, 5s));
    std::this_thread::sleep_for(1s);  // gigabytes at the speed of a pipe
    if (measured) {
      EXPECT_LT(testing::status_bytes("VmHWM") - resident, std::uint64_t{32} << 20);
    }
    ::kill(static_cast<pid_t>(pid), SIGKILL);
    // This can return only because the tool was killed just above; asked for earlier, it would
    // wait for ever.
    const auto result = running.get();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind, LibraryError::Kind::Extract);
    EXPECT_LE(result.error().detail.size(), (std::size_t{1} << 20));
  }
}

TEST(RunExtract, AToolThatCannotStartGivesTheSystemError) {
  // Looked up on a search path of the test's own, which holds no such tool whatever the machine
  // has installed.
  testing::TempFolder dir;
  testing::ScopedEnv path("PATH", dir.path().string());
  const auto result = run_extract("o .msi", Command{"msiexec", {"/a", "x.msi", "/qn"}, {}});
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), LibraryError::extract("o .msi", "No such file or directory"));
}

TEST(RunExtract, RunsInTheGivenWorkingFolder) {
  testing::TempFolder dir;
  ASSERT_TRUE(run_extract("o .rpm", Command{"sh", {"-c", "touch made"}, dir.path()}));
  EXPECT_TRUE(fs::exists(dir / "made"));
}

TEST(CopyTree, CopiesAFoldersContentIntoTheTarget) {
  testing::TempFolder dir;
  write_file(dir / "src" / "bin" / "web-agent", "program");
  write_file(dir / "src" / ".hidden", "h");
  fs::permissions(dir / "src" / "bin" / "web-agent", fs::perms::owner_all);
  fs::create_symlink("bin/web-agent", dir / "src" / "link");

  // Neither "stage" nor "deeper" exists yet, so the copy has to make the parents of its target.
  // The checks below then cover what a plain copy can lose: hidden files, links kept as links, and
  // the execute bit.
  ASSERT_TRUE(copy_tree(dir / "src", dir / "stage" / "deeper" / "Foo.app"));
  const fs::path out = dir / "stage" / "deeper" / "Foo.app";
  EXPECT_TRUE(fs::is_regular_file(out / "bin" / "web-agent"));
  EXPECT_TRUE(fs::exists(out / ".hidden"));
  EXPECT_TRUE(fs::is_symlink(out / "link"));
  EXPECT_NE(fs::status(out / "bin" / "web-agent").permissions() & fs::perms::owner_exec,
            fs::perms::none);

  // Into a folder that already exists, the content is merged rather than nested.
  write_file(dir / "more" / "extra", "e");
  ASSERT_TRUE(copy_tree(dir / "more", out));
  EXPECT_TRUE(fs::exists(out / "extra"));
  EXPECT_FALSE(fs::exists(out / "more"));
}

TEST(CopyTree, AFailedCopyIsAnExtractionError) {
  testing::TempFolder dir;
  const auto result = copy_tree(dir / "missing", dir / "stage");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, LibraryError::Kind::Extract);
  EXPECT_EQ(result.error().tool, "a cópia");
  // The wording belongs to the copying tool, so only the name of the missing folder is looked for
  // in it.
  EXPECT_NE(result.error().detail.find("missing"), std::string::npos) << result.error().detail;
}

}  // namespace
}  // namespace corvale::library
