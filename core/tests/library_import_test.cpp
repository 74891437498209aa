#include "library_import.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <tuple>
#include <vector>

#include "files.hpp"
#include "import_fixtures.hpp"
#include "peak_memory.hpp"
#include "printers.hpp"
#include "privilege.hpp"
#include "standin.hpp"

namespace corvale::library {
namespace {

using agentver::AgentVer;
using testing::install_standin;
using testing::install_standin_bundle;
using testing::Member;
using testing::write_file;
using namespace std::chrono_literals;

// What a test hands to the import: the source and, when the tools must differ, the PATH to use.
struct Input {
  // Empty when `skip` holds a reason, so `skip` has to be checked before the source is used.
  fs::path source;
  // This is the complete PATH value, not a folder to add: msi_input puts its folder in front of
  // the old value, while msi_without_msiexec gives just an empty folder.
  std::optional<std::string> path_env;
  std::string skip;  // why this input could not be made here
};

std::string read_all(const fs::path& p) {
  // A file that cannot be opened yields an empty string, not an error.
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::string replace_all(std::string text, std::string_view what, std::string_view with) {
  // The search goes on behind the inserted text, so a replacement that contains `what` is not
  // replaced again. `what` must not be empty, because it would match at each position and the loop
  // would not end.
  for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + with.size())) {
    text.replace(at, what.size(), with);
  }
  return text;
}

// Works in another folder until the end of the scope.
struct Cwd {
  // `old` is read in the initializer list, before the body changes the folder. The working folder
  // belongs to the whole process, so other relative paths change meaning during the scope too.
  explicit Cwd(const fs::path& to) : old(fs::current_path()) { fs::current_path(to); }
  ~Cwd() { fs::current_path(old); }
  // A copy would set the folder back a second time, perhaps in the middle of another scope.
  Cwd(const Cwd&) = delete;
  Cwd& operator=(const Cwd&) = delete;
  fs::path old;
};

// Sets the file-creation mask for a scope: with none, the tools keep the modes the archive gives.
struct Umask {
  // umask sets the new mask and returns the old one, so this single call does both. The mask
  // belongs to the whole process, which is why it has to come back at the end of the scope.
  explicit Umask(mode_t mask) : old(::umask(mask)) {}
  ~Umask() { ::umask(old); }
  Umask(const Umask&) = delete;
  Umask& operator=(const Umask&) = delete;
  mode_t old;
};

// Tools in `first` win over installed ones of the same name, while the rest of PATH stays
// reachable for the commands that scripts need.
std::string path_with(const fs::path& first) {
  const char* old = std::getenv("PATH");
  return first.string() + ":" + (old ? old : "/usr/bin:/bin");
}

// Every file and folder below `dir` with its type, size, mode and modification time: two equal
// listings mean nothing was added, removed or rewritten.
std::set<std::string> listing(const fs::path& dir) {
  std::set<std::string> out;
  std::error_code ec;
  if (!fs::exists(dir, ec)) return out;
  // `dir` itself gets no entry, only what lies below it. lstat describes a link itself, so a
  // change in a link's target outside the tree does not show.
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // The nanoseconds matter: a file rewritten with the same contents within the same second would
    // otherwise look untouched.
    out.insert(it->path().lexically_relative(dir).string() + " " + std::to_string(st.st_mode) +
               " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + "." +
               std::to_string(st.st_mtim.tv_nsec));
  }
  return out;
}

// Common ground for the tests: a temporary folder with sources under `in` and the library under
// `root`. Neither folder is made here, so an import into a fresh `root` also has to create it.
class Import : public ::testing::Test {
 protected:
  // What an import must never leave behind: a staging or a mount folder, anywhere in the test.
  std::vector<std::string> leftovers() const {
    // The walk starts at the top of the temporary folder, not at the library, so a working folder
    // put beside the source is found too.
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(tmp.path(), ec), end; !ec && it != end;
         it.increment(ec)) {
      // A staging folder's name goes on after the prefix, so only its start is compared; the mount
      // folder has one fixed name.
      const std::string name = it->path().filename().string();
      if (name.starts_with(".importando-") || name == ".montagem") {
        found.push_back(it->path().string());
      }
    }
    return found;
  }

  // The library's version folders (hidden ones too).
  std::vector<std::string> folders() const {
    // A missing root yields the end iterator and so an empty list. Tests that expect no folders
    // therefore pass whether or not the import created the root.
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
      names.push_back(it->path().filename().string());
    }
    // Folder iteration has no defined order, and callers compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
  }

  testing::TempFolder tmp;
  // `tmp` has to be declared first: members are initialized in declaration order, and both paths
  // are built from it.
  const fs::path in = tmp / "in";
  const fs::path root = tmp / "data" / "webagent";
};

// ---- inputs ---------------------------------------------------------------------------------

Input zip_input(const fs::path& in) {
  install_standin(in / "zip" / "WebAgent", "web-agent", "1.0.31");
  write_file(in / "zip" / "WebAgent" / "resources" / "notas.txt", "n");
  testing::make_archive(in / "agent.zip", in / "zip", {"WebAgent"});
  // The capitals check that the format is recognised whatever the letter case of the extension.
  fs::rename(in / "agent.zip", in / "Agent.ZIP");
  return {.source = in / "Agent.ZIP", .path_env = {}, .skip = {}};
}

Input deb_input(const fs::path& in) {
  // The folder debtree stands for the root of the target system, so the program lands under
  // opt/WebAgent inside the version folder.
  install_standin(in / "debtree" / "opt" / "WebAgent", "web-agent", "1.0.32");
  return {.source = testing::make_deb(in / "agent_amd64.deb", in / "debtree", "1.0.32"),
          .path_env = {},
          .skip = {}};
}

Input rpm_input(const fs::path& in) {
  // The answer has a word before the number, so the version has to be found inside a longer line.
  testing::write_script(in / "rpmtree" / "opt" / "WebAgent" / "web-agent",
                        "echo 'WebAgent 1.0.33'");
  std::string why;
  const auto rpm = testing::make_rpm(in / "agent.noarch.rpm", in / "rpmtree", "1.0.33", &why);
  // Without a package the path is empty and `skip` carries the reason, which lets the test skip
  // instead of fail.
  return {.source = rpm.value_or(fs::path()), .path_env = {}, .skip = rpm ? "" : why};
}

Input dmg_input(const fs::path& in) {
  install_standin_bundle(in / "img", "web-agent.app", "web-agent", "1.0.34");
  // Lies beside the bundle in the image; the format table expects that it does not reach the
  // library.
  write_file(in / "img" / "LEIAME.txt", "leia");
  testing::make_archive(in / "img.zip", in / "img", {"LEIAME.txt", "web-agent.app"});
  fs::rename(in / "img.zip", in / "Agent.dmg");
  return {.source = in / "Agent.dmg", .path_env = {}, .skip = {}};
}

Input bundle_input(const fs::path& in) {
  return {.source = install_standin_bundle(in / "Apps", "web-agent.app", "web-agent", "1.0.35"),
          .path_env = {},
          .skip = {}};
}

Input inside_bundle_input(const fs::path& in) {
  // The source points at the program deep inside, yet the whole Foo.app is expected in the
  // library. The bundle's name differs from the program's, so the name alone cannot identify it.
  const fs::path bundle = install_standin_bundle(in / "Apps", "Foo.app", "web-agent", "1.0.36");
  return {.source = bundle / "Contents" / "MacOS" / "web-agent", .path_env = {}, .skip = {}};
}

Input folder_input(const fs::path& in) {
  // The program sits one level down. The contents of "tools" land directly in the version folder,
  // so the result is bin/web-agent and not tools/bin/web-agent.
  install_standin(in / "tools" / "bin", "web-agent", "1.0.37");
  write_file(in / "tools" / "LEIAME.txt", "leia");
  return {.source = in / "tools", .path_env = {}, .skip = {}};
}

// The program with `others` files beside it, one of them hidden.
Input program_among(const fs::path& folder, int others, const char* version) {
  const fs::path program = install_standin(folder, "web-agent", version);
  // `others` includes this hidden file, so the loop makes one file fewer. With 199 it writes
  // file-000 to file-197, and together with .oculto and the program that makes 200 entries.
  write_file(folder / ".oculto");
  for (int i = 0; i + 1 < others; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "file-%03d", i);
    write_file(folder / name, "x");
  }
  return {.source = program, .path_env = {}, .skip = {}};
}

// At 200 entries the whole folder still comes along, hidden file included.
Input small_folder_input(const fs::path& in) {
  return program_among(in / "small", 199, "1.0.38");  // 200 entries
}

// One entry more, and the program is copied alone.
Input large_folder_input(const fs::path& in) {
  return program_among(in / "large", 200, "1.0.39");  // 201 entries
}

// A stand-in msiexec in `in`/bin, and an installer for it at `in`/Agent.msi: it finds TARGETDIR
// among its arguments and runs `body` with that folder in "$out". The Input puts it first on PATH.
Input msiexec_input(const fs::path& in, const std::string& body) {
  testing::write_script(in / "bin" / "msiexec",
                        "out=\nfor a in \"$@\"; do case \"$a\" in TARGETDIR=*) "
                        "out=\"${a#TARGETDIR=}\";; esac; done\n[ -n \"$out\" ] || exit 3\n" +
                            body);
  write_file(in / "Agent.msi", "msi");
  return {.source = in / "Agent.msi", .path_env = path_with(in / "bin"), .skip = {}};
}

// A stand-in msiexec that unpacks the stand-in program into TARGETDIR and notes its arguments.
Input msi_input(const fs::path& in) {
  const fs::path payload = install_standin(in / "payload", "web-agent", "1.0.40");
  return msiexec_input(in, "mkdir -p \"$out/WebAgent\" && cp '" + payload.string() +
                               "' \"$out/WebAgent/web-agent\" && printf '%s\\n' \"$@\" > "
                               "\"$out/args.txt\"");
}

// ---- every format -----------------------------------------------------------------------------

struct Format {
  const char* name;
  // A function, not a finished path, because the source has to be built in the folder of the test
  // that is running.
  Input (*make)(const fs::path& in);
  // Serves both as the expected version and as the name of the version folder.
  const char* version;
  const char* program;               // inside the version folder
  std::vector<const char*> present;  // also inside the version folder
  std::vector<const char*> absent;
};

// GoogleTest finds this overload through the argument's namespace and prints the name instead of
// the raw bytes of the struct.
void PrintTo(const Format& f, std::ostream* os) {
  *os << f.name;
}

class ImportFormat : public Import, public ::testing::WithParamInterface<Format> {};

TEST_P(ImportFormat, StagesFindsNamesAndInstallsTheAgent) {
  const Format& f = GetParam();
  const Input input = f.make(in);
  if (!input.skip.empty()) GTEST_SKIP() << input.skip;
  std::optional<testing::ScopedEnv> path;
  // Set only after the source is built, so the tools that build it still run with the normal PATH.
  if (input.path_env) path.emplace("PATH", *input.path_env);

  const auto result = import(input.source, root);
  ASSERT_TRUE(result) << result.error().message();
  const fs::path folder = root / f.version;
  EXPECT_EQ(*result,
            (Imported{.executable = folder / f.program, .version = f.version, .reused = false}));
  // The program kept its execute bits, so it ran and told its version.
  EXPECT_NE(fs::status(result->executable).permissions() & fs::perms::owner_exec, fs::perms::none);
  for (const char* p : f.present) EXPECT_TRUE(fs::exists(folder / p)) << p;
  for (const char* p : f.absent) EXPECT_FALSE(fs::exists(folder / p)) << p;
  // Hidden folders are listed too, so a staging folder left in the root would already fail here.
  EXPECT_EQ(folders(), std::vector<std::string>{f.version});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Packages keep their own tree (opt/WebAgent), bundles keep their .app folder, and a plain folder
// loses its own name. The rows with 200 and 201 entries stand on the two sides of the limit up to
// which a program's neighbours are copied.
const Format kFormats[] = {
    {"zip", zip_input, "1.0.31", "WebAgent/web-agent", {"WebAgent/resources/notas.txt"}, {}},
    {"deb", deb_input, "1.0.32", "opt/WebAgent/web-agent", {}, {}},
    {"rpm", rpm_input, "1.0.33", "opt/WebAgent/web-agent", {}, {}},
    {"dmg",
     dmg_input,
     "1.0.34",
     "web-agent.app/Contents/MacOS/web-agent",
     {"web-agent.app/Contents/Info.plist"},
     {"LEIAME.txt"}},
    {"bundle",
     bundle_input,
     "1.0.35",
     "web-agent.app/Contents/MacOS/web-agent",
     {"web-agent.app/Contents/Info.plist"},
     {}},
    {"path_inside_a_bundle",
     inside_bundle_input,
     "1.0.36",
     "Foo.app/Contents/MacOS/web-agent",
     {"Foo.app/Contents/Info.plist"},
     {}},
    {"folder", folder_input, "1.0.37", "bin/web-agent", {"LEIAME.txt"}, {}},
    {"program_in_200_entries",
     small_folder_input,
     "1.0.38",
     "web-agent",
     {".oculto", "file-000", "file-197"},
     {}},
    {"program_in_201_entries",
     large_folder_input,
     "1.0.39",
     "web-agent",
     {},
     {".oculto", "file-000"}},
    {"msi", msi_input, "1.0.40", "WebAgent/web-agent", {"args.txt"}, {}},
};

// The row's name becomes part of the test's name, which may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(Formats, ImportFormat, ::testing::ValuesIn(kFormats),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Import, HandsMsiexecTheInstallerAndTheStagingFolderAsAbsolutePaths) {
  const Input input = msi_input(in);
  testing::ScopedEnv path("PATH", *input.path_env);
  // From here the bare name "Agent.msi" reaches the file, so an absolute path in args.txt must
  // have been made by the import.
  const Cwd cwd(in);

  const auto result = import("Agent.msi", root);
  ASSERT_TRUE(result) << result.error().message();
  const std::string args = read_all(root / "1.0.40" / "args.txt");
  // Compared as a prefix because the end of the staging folder's name varies from run to run.
  const std::string head =
      "/a\n" + (in / "Agent.msi").string() + "\n/qn\nTARGETDIR=" + (root / ".importando-").string();
  EXPECT_TRUE(args.starts_with(head)) << args;
}

// ---- relative sources -------------------------------------------------------------------------

TEST_F(Import, RelativeSourcesReachTheToolsAsAbsolutePaths) {
  // The RPM pipeline runs inside the staging folder, and a name that starts with "-" must not be
  // taken for an option.
  install_standin(in / "debtree" / "opt" / "WebAgent", "web-agent", "1.0.41");
  testing::make_deb(in / "-agent.deb", in / "debtree", "1.0.41");
  testing::write_script(in / "rpmtree" / "opt" / "web-agent", "echo 1.0.42");
  std::string why;
  const bool have_rpm =
      testing::make_rpm(in / "agent.rpm", in / "rpmtree", "1.0.42", &why).has_value();
  const Cwd cwd(in);

  const auto deb = import("-agent.deb", root);
  ASSERT_TRUE(deb) << deb.error().message();
  EXPECT_EQ(deb->executable, root / "1.0.41" / "opt" / "WebAgent" / "web-agent");
  // The skip waits until here so that the .deb half is checked on hosts that cannot build an RPM.
  if (!have_rpm) GTEST_SKIP() << "no RPM could be built here: " << why;
  const auto rpm = import("agent.rpm", root);
  ASSERT_TRUE(rpm) << rpm.error().message();
  EXPECT_EQ(rpm->executable, root / "1.0.42" / "opt" / "web-agent");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// ---- refusals and failures --------------------------------------------------------------------

struct Failure {
  const char* name;
  // Gets the whole temporary folder, not just `in`, because one case has to put its source around
  // the library.
  Input (*make)(const fs::path& tmp);
  const char* message;  // "{}" stands for the source as given
  bool prefix = false;  // the tool's own text follows
};

void PrintTo(const Failure& f, std::ostream* os) {
  *os << f.name;
}

class ImportFailure : public Import, public ::testing::WithParamInterface<Failure> {};

TEST_P(ImportFailure, ReportsItsTextAndLeavesTheLibraryAsItWas) {
  const Failure& f = GetParam();
  const Input input = f.make(tmp.path());
  std::optional<testing::ScopedEnv> path;
  if (input.path_env) path.emplace("PATH", *input.path_env);

  const auto result = import(input.source, root);
  ASSERT_FALSE(result);
  // The message has to name the source exactly as it was handed in.
  const std::string expected = replace_all(f.message, "{}", input.source.string());
  // The text of an unpacking tool differs between systems, so only the part before it is fixed.
  if (f.prefix) {
    EXPECT_TRUE(result.error().message().starts_with(expected)) << result.error().message();
  } else {
    EXPECT_EQ(result.error().message(), expected);
  }
  // No version folder may remain, not even an empty one. In the case where the root already
  // exists, it has to stay empty.
  EXPECT_EQ(folders(), std::vector<std::string>{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

Input plain_file(const fs::path& tmp, const char* name) {
  // The contents are plain text, so only the name decides which branch the import takes. As .zip
  // or .deb the file then fails while it is being unpacked.
  write_file(tmp / "in" / name, "conteúdo");
  return {.source = tmp / "in" / name, .path_env = {}, .skip = {}};
}

// Only the last extension counts: "WebAgent.zip.part" is not a ZIP, and "Setup.EXE" matches in
// capitals. A missing source is reported as missing although its .dmg name is a supported one.
const Failure kFailures[] = {
    {"missing_source",
     [](const fs::path& tmp) {
       return Input{.source = tmp / "in" / "Agent.dmg", .path_env = {}, .skip = {}};
     },
     "arquivo não encontrado: {}"},
    {"macos_package", [](const fs::path& tmp) { return plain_file(tmp, "WebAgent.pkg"); },
     "formato não suportado nesta plataforma: instalador .pkg — instale-o uma vez e importe o "
     "web-agent.app instalado"},
    {"windows_executable", [](const fs::path& tmp) { return plain_file(tmp, "Setup.EXE"); },
     "formato não suportado nesta plataforma: instalador .exe desconhecido — use o .msi da TOTVS "
     "ou aponte para o web-agent.exe já instalado"},
    {"tar_gz", [](const fs::path& tmp) { return plain_file(tmp, "WebAgent.tar.gz"); },
     "formato não suportado nesta plataforma: {}"},
    {"zip_part", [](const fs::path& tmp) { return plain_file(tmp, "WebAgent.zip.part"); },
     "formato não suportado nesta plataforma: {}"},
    {"msi_without_msiexec",
     [](const fs::path& tmp) {
       // PATH becomes this one empty folder, so msiexec cannot be found even on a host that has
       // it, and the system's "No such file or directory" ends the message.
       fs::create_directories(tmp / "no-tools");
       Input input = plain_file(tmp, "Agent.msi");
       input.path_env = (tmp / "no-tools").string();
       return input;
     },
     "falha ao extrair o .msi: No such file or directory"},
    {"broken_zip", [](const fs::path& tmp) { return plain_file(tmp, "Agent.zip"); },
     "falha ao extrair o .zip: ", true},
    {"broken_deb", [](const fs::path& tmp) { return plain_file(tmp, "Agent.deb"); },
     "falha ao extrair o .deb: ", true},
    {"image_without_a_bundle",
     [](const fs::path& tmp) {
       // The image does hold a program with the right name, but outside a bundle, and for a disk
       // image that does not count.
       install_standin(tmp / "img" / "bin", "web-agent", "1.0.43");
       testing::make_archive(tmp / "img.zip", tmp / "img", {"bin"});
       fs::create_directories(tmp / "in");
       fs::rename(tmp / "img.zip", tmp / "in" / "Agent.dmg");
       return Input{.source = tmp / "in" / "Agent.dmg", .path_env = {}, .skip = {}};
     },
     "não achei o executável do WebAgent dentro de {}"},
    {"image_whose_bundle_runs_another_program",
     [](const fs::path& tmp) {
       // Here there is a bundle, but its program is "helper", so finding some bundle is not enough
       // either.
       install_standin_bundle(tmp / "img", "Helper.app", "helper", "1.0.44");
       testing::make_archive(tmp / "img.zip", tmp / "img", {"Helper.app"});
       fs::create_directories(tmp / "in");
       fs::rename(tmp / "img.zip", tmp / "in" / "Agent.dmg");
       return Input{.source = tmp / "in" / "Agent.dmg", .path_env = {}, .skip = {}};
     },
     "não achei o executável do WebAgent dentro de {}"},
    {"zip_without_a_program",
     [](const fs::path& tmp) {
       // "agent-helper" merely resembles the expected name and must not be taken for the agent.
       install_standin(tmp / "z", "agent-helper", "1.0.45");
       return Input{
           .source = testing::make_archive(tmp / "in" / "Agent.zip", tmp / "z", {"agent-helper"}),
           .path_env = {},
           .skip = {}};
     },
     "não achei o executável do WebAgent dentro de {}"},
    {"folder_that_holds_the_library",
     [](const fs::path& tmp) {
       // The library lies inside this source, so copying the folder would copy the library into
       // itself. The import refuses it although a valid program is there.
       install_standin(tmp / "data" / "bin", "web-agent", "1.0.46");
       fs::create_directories(tmp / "data" / "webagent");
       return Input{.source = tmp / "data", .path_env = {}, .skip = {}};
     },
     "formato não suportado nesta plataforma: {}"},
};

INSTANTIATE_TEST_SUITE_P(Failures, ImportFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Import, AcceptsProgramsAndFoldersWhoseNamesLookLikeInstallers) {
  // The extension .exe was refused for Setup.EXE above. Here it passes, because the file carries
  // the agent's own name, and "tools.exe" passes because a folder is treated as a folder whatever
  // it is called.
  install_standin(in / "win", "web-agent.exe", "1.0.47");
  install_standin(in / "tools.exe" / "bin", "web-agent", "1.0.48");
  const auto program = import(in / "win" / "web-agent.exe", root);
  ASSERT_TRUE(program) << program.error().message();
  EXPECT_EQ(program->executable, root / "1.0.47" / "web-agent.exe");
  const auto folder = import(in / "tools.exe", root);
  ASSERT_TRUE(folder) << folder.error().message();
  EXPECT_EQ(folder->executable, root / "1.0.48" / "bin" / "web-agent");
}

TEST_F(Import, ProgramBesideTheLibraryIsCopiedAlone) {
  // Copying the program's whole folder would copy the library into itself.
  const fs::path home = tmp / "data";
  install_standin(home, "web-agent", "1.0.49");
  write_file(home / "LEIAME.txt");
  const auto result = import(home / "web-agent", root);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->executable, root / "1.0.49" / "web-agent");
  // The neighbour stays out although the folder is far below the 200-entry limit.
  EXPECT_FALSE(fs::exists(root / "1.0.49" / "LEIAME.txt"));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// ---- versions, names and reuse ---------------------------------------------------------------

TEST_F(Import, NamesTheFolderByTheProgramsVersionElseTheExpectedOneElseItsMd5) {
  struct Case {
    const char* printed;  // what the program answers to --version
    std::optional<AgentVer> expected;
    std::string folder;  // empty: "sem-versao-" and the program's MD5
  };
  // The program's own answer wins: 1.0.50 beats the expected 1.2.3. The expected version is used
  // only when the answer holds no version, and the digest only when both are missing.
  const Case cases[] = {
      {"desconhecida", AgentVer{1, 2, 3}, "1.2.3"},
      {"1.0.50", AgentVer{1, 2, 3}, "1.0.50"},
      {"desconhecida", std::nullopt, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.printed);
    // Each case gets its own library, so a copy from an earlier one cannot be reused.
    const fs::path lib = tmp / ("lib" + std::to_string(n));
    const fs::path src = tmp / ("src" + std::to_string(n++));
    const fs::path program = install_standin(src / "WebAgent", "web-agent", c.printed);
    testing::make_archive(src / "Agent.zip", src, {"WebAgent"});
    // The first eight hex digits of the program's MD5 complete the folder name.
    const std::string folder =
        c.folder.empty() ? "sem-versao-" + md5_hex(read_all(program)).substr(0, 8) : c.folder;

    const auto result = import_as(src / "Agent.zip", lib, c.expected);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->executable, lib / folder / "WebAgent" / "web-agent");
    // A folder named by the digest reports no version at all, so callers must not read one out of
    // the folder's name.
    EXPECT_EQ(result->version, c.folder.empty() ? std::nullopt : std::optional(c.folder));
    EXPECT_FALSE(result->reused);
  }
}

TEST_F(Import, SecondImportOfTheSameInstallerReusesTheCopy) {
  struct Case {
    const char* archive;
    const char* printed;
  };
  // The version is known only after unpacking, not at all, or from the archive's name before it.
  const Case cases[] = {
      {"Agent.zip", "1.0.51"},
      {"Agent.zip", "desconhecida"},
      {"WebAgent-1.0.52.zip", "desconhecida"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.archive + std::string(" ") + c.printed);
    const fs::path lib = tmp / ("lib" + std::to_string(n));
    const fs::path src = tmp / ("src" + std::to_string(n++));
    install_standin(src / "WebAgent", "web-agent", c.printed);
    const fs::path archive = testing::make_archive(src / c.archive, src, {"WebAgent"});

    const auto first = import(archive, lib);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_FALSE(first->reused);
    // Taken between the two imports; an equal listing afterwards shows that the second one added,
    // removed and rewrote nothing.
    const auto before = listing(lib);
    const auto second = import(archive, lib);
    ASSERT_TRUE(second) << second.error().message();
    // Path and version have to match the first import, so a copy without a version is again
    // reported without one.
    EXPECT_EQ(
        *second,
        (Imported{.executable = first->executable, .version = first->version, .reused = true}));
    EXPECT_EQ(listing(lib), before);
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Import, ShortcutsReturnTheLibraryCopyWithoutOpeningTheSource) {
  // Both copies are placed by hand, so the shortcuts have to recognise them from the folder
  // contents alone, with no earlier import to remember.
  const fs::path copy = install_standin(root / "1.0.25", "web-agent", "1.0.25");
  // The program inside answers 1.0.0 although the folder is called 1.0.26, which lets the last
  // check tell the two sources of a version apart.
  const fs::path bundle = install_standin_bundle(root / "1.0.26", "web-agent.app");
  const auto before = listing(root);

  // The expected version answers even for a source that does not exist.
  const auto expected = import_as(in / "nada.dmg", root, AgentVer{1, 0, 25});
  ASSERT_TRUE(expected) << expected.error().message();
  EXPECT_EQ(*expected, (Imported{.executable = copy, .version = "1.0.25", .reused = true}));

  // A version in the image's name answers before the image is opened (this one would not open).
  write_file(in / "WebAgent-1.0.25.dmg", "not an image");
  const auto named = import(in / "WebAgent-1.0.25.dmg", root);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(*named, (Imported{.executable = copy, .version = "1.0.25", .reused = true}));

  // A source inside the library comes back resolved, with the version its program tells.
  const auto inside = import(bundle, root);
  ASSERT_TRUE(inside) << inside.error().message();
  EXPECT_EQ(*inside, (Imported{.executable = bundle / "Contents" / "MacOS" / "web-agent",
                               .version = "1.0.0",
                               .reused = true}));

  EXPECT_EQ(listing(root), before);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Import, ClearsWhatStandsWhereTheVersionFolderGoes) {
  install_standin(in / "tools" / "bin", "web-agent", "1.0.53");
  // Known in advance because the program answers 1.0.53; each block below puts something different
  // in this place.
  const fs::path final_dir = root / "1.0.53";

  {  // a folder without a program is replaced
    // Without a program the folder is no usable copy, so it must be neither reused nor mixed with
    // the new files.
    write_file(final_dir / "velho.txt");
    const auto result = import(in / "tools", root);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->executable, final_dir / "bin" / "web-agent");
    EXPECT_FALSE(fs::exists(final_dir / "velho.txt"));
    fs::remove_all(final_dir);
  }
  {  // a link goes itself, never what it points to
    write_file(tmp / "elsewhere" / "guardado.txt");
    // Deleting through the link would destroy guardado.txt, and installing through it would write
    // outside the library. The checks below cover both.
    fs::create_directory_symlink(tmp / "elsewhere", final_dir);
    const auto result = import(in / "tools", root);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_FALSE(fs::is_symlink(final_dir));
    EXPECT_TRUE(fs::exists(final_dir / "bin" / "web-agent"));
    EXPECT_TRUE(fs::exists(tmp / "elsewhere" / "guardado.txt"));
    fs::remove_all(final_dir);
  }
  {  // a regular file stays, and the import fails
    write_file(final_dir, "arquivo");
    // This time the path is occupied by something that is not a folder, so the import gives up
    // with the system's text for ENOTDIR.
    const auto result = import(in / "tools", root);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(),
              "falha de I/O em " + final_dir.string() + ": Not a directory");
    EXPECT_EQ(read_all(final_dir), "arquivo");
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// ---- hostile archives -------------------------------------------------------------------------

struct Hostile {
  const char* name;
  // Writes an installer holding the members into `in`; answers its path, or empty with `why`.
  fs::path (*make)(const fs::path& in, const std::vector<Member>& members, std::string& why);
};

void PrintTo(const Hostile& h, std::ostream* os) {
  *os << h.name;
}

class ImportHostile : public Import, public ::testing::WithParamInterface<Hostile> {};

TEST_P(ImportHostile, WritesNothingOutsideTheStagingFolder) {
  // The staging folder lies in the library root, so "../" reaches the root and "../../" the data
  // folder; the absolute name and the link aim at a folder of their own.
  const fs::path outside = tmp / "outside";
  fs::create_directories(outside);
  // A valid agent, so an import that skips the stray members can still succeed.
  const std::string agent = "#!/bin/sh\necho 1.0.54\n";
  // The order matters: "lnk" comes before "lnk/evil-through", so a tool that creates the link and
  // then writes through it would land in `outside`. The agent comes last, behind the members that
  // try to leave the folder.
  const std::vector<Member> members = {
      {"../evil-up", "x", S_IFREG | 0644},
      {"../../evil-up2", "x", S_IFREG | 0644},
      {"bin/../../evil-mid", "x", S_IFREG | 0644},
      {(outside / "evil-abs").string(), "x", S_IFREG | 0644},
      {"lnk", outside.string(), S_IFLNK | 0777},
      {"lnk/evil-through", "x", S_IFREG | 0644},
      {"bin/", "", S_IFDIR | 0755},
      {"bin/web-agent", agent, S_IFREG | 0755},
  };
  std::string why;
  const fs::path source = GetParam().make(in, members, why);
  if (source.empty()) GTEST_SKIP() << why;

  const auto result = import(source, root);  // the tool may refuse the archive or skip members
  // Refusing the archive is as good as succeeding. What counts is that success yields the proper
  // program and that the paths below stay absent either way.
  if (result) {
    EXPECT_EQ(result->executable, root / "1.0.54" / "bin" / "web-agent");
  }
  // These are the places where the five members would land if their names or the link were
  // followed, such as root/evil-mid for "bin/../../evil-mid".
  for (const fs::path& p : {root / "evil-up", tmp / "data" / "evil-up2", root / "evil-mid",
                            outside / "evil-abs", outside / "evil-through"}) {
    EXPECT_FALSE(fs::exists(p)) << p;
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// The last parameter is unused but keeps the signature equal to that of rpm_of, so that both fit
// Hostile::make.
fs::path zip_of(const fs::path& in, const std::vector<Member>& members, std::string&) {
  testing::write_zip(in / "Agent.zip", members);
  return in / "Agent.zip";
}

fs::path deb_of(const fs::path& in, const std::vector<Member>& members, std::string&) {
  testing::write_tar(in / "data.tar", members);
  return testing::make_deb_with_data(in / "Agent.deb", in / "data.tar");
}

// The disk image is unpacked by 7z, which takes a ZIP as readily as an image.
fs::path image_of(const fs::path& in, const std::vector<Member>& members, std::string&) {
  testing::write_zip(in / "image.zip", members);
  fs::rename(in / "image.zip", in / "Agent.dmg");
  return in / "Agent.dmg";
}

// Builds an ordinary package first and then puts `members` in as its payload. The script in
// rpmtree serves only to get that first package built.
fs::path rpm_of(const fs::path& in, const std::vector<Member>& members, std::string& why) {
  testing::write_script(in / "rpmtree" / "opt" / "web-agent", "echo 1.0.54");
  const auto rpm = testing::make_rpm(in / "base.rpm", in / "rpmtree", "1.0.54", &why);
  // Empty with `why` filled in, which the callers turn into a skip.
  if (!rpm) return fs::path();
  return testing::with_cpio_payload(*rpm, in / "Agent.rpm", members);
}

const Hostile kHostile[] = {{"zip", zip_of}, {"tar_in_deb", deb_of}, {"cpio_in_rpm", rpm_of}};

INSTANTIATE_TEST_SUITE_P(Archives, ImportHostile, ::testing::ValuesIn(kHostile),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- what the import does to the installed copy ---------------------------------------------

TEST_F(Import, RemovesTheQuarantineAttributeFromTheWholeCopy) {
  const fs::path program = install_standin(in / "tools" / "bin", "web-agent", "1.0.55");
  const char* quarantine = "user.com.apple.quarantine";
  for (const fs::path& p : {in / "tools", in / "tools" / "bin", program}) {
    if (::setxattr(p.c_str(), quarantine, "0081;x", 6, 0) != 0 ||
        ::setxattr(p.c_str(), "user.corvale.other", "1", 1, 0) != 0) {
      GTEST_SKIP() << "this file system keeps no user attributes";
    }
  }
  // Corvale's own copy of a folder carries no attribute at all; an installer that brings its
  // files with theirs (here a stand-in msiexec copying the folder as it is) keeps all but the
  // quarantine.
  const Input msi = msiexec_input(in, "cp -a '" + (in / "tools").string() + "'/. \"$out\"/");
  struct Case {
    const char* name;
    fs::path source;
    bool keeps_others;
  };
  const Case cases[] = {{"folder", in / "tools", false}, {"msi", msi.source, true}};
  const testing::ScopedEnv path("PATH", *msi.path_env);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path library = tmp / c.name / "webagent";
    const auto result = import(c.source, library);
    ASSERT_TRUE(result) << result.error().message();
    const fs::path folder = library / "1.0.55";
    char value[16];
    for (const fs::path& p : {folder, folder / "bin", folder / "bin" / "web-agent"}) {
      EXPECT_LT(::getxattr(p.c_str(), quarantine, value, sizeof value), 0) << p;
      EXPECT_EQ(::getxattr(p.c_str(), "user.corvale.other", value, sizeof value) == 1,
                c.keeps_others)
          << p;
    }
  }
}

TEST_F(Import, NeverWorksInAStagingFolderThatAlreadyExists) {
  // Folders for the coming seconds, each holding a file: another import's work in progress.
  const auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  // Staging folders are named by milliseconds. This occupies the names from 10 ms before now to 3
  // s after it, 3010 in total, so an import that starts in that span finds its first choice taken
  // and has to pick another name.
  for (long long ms = now - 10; ms < now + 3000; ++ms) {
    write_file(root / (".importando-" + std::to_string(ms)) / "alheio", "x");
  }
  install_standin(in / "tools" / "bin", "web-agent", "1.0.56");
  const auto before = listing(root);

  const auto result = import(in / "tools", root);
  ASSERT_TRUE(result) << result.error().message();
  // If the import had worked in one of the occupied folders, its file would have travelled into
  // the version folder.
  EXPECT_FALSE(fs::exists(root / "1.0.56" / "alheio"));
  auto after = listing(root);
  // Entries begin with the path relative to the root, so the prefix removes the new version folder
  // and all below it. The rest has to be unchanged. leftovers() cannot be used here, because the
  // occupied folders carry the staging prefix.
  std::erase_if(after, [](const std::string& e) { return e.starts_with("1.0.56"); });
  EXPECT_EQ(after, before);
}

// ---- unreadable files, depth and set-id bits ------------------------------------------------

// Runs the import on a thread of its own. One that is still running at the limit waits on a FIFO
// or reads a device for ever and cannot be stopped, so the whole test program ends there.
std::expected<Imported, LibraryError> import_in_time(const fs::path& source, const fs::path& root) {
  constexpr auto kLimit = 60s;
  // The lambda copies both paths: the thread is detached, so references to the caller's arguments
  // would not be tied to its lifetime.
  std::packaged_task<std::expected<Imported, LibraryError>()> task(
      [source, root] { return import(source, root); });
  auto done = task.get_future();
  // Detached because joining has no time limit, and the future of std::async would block in its
  // destructor for as long as the import hangs.
  std::thread(std::move(task)).detach();
  if (done.wait_for(kLimit) != std::future_status::ready) {
    std::fprintf(stderr, "the import of %s did not end within %lld s\n", source.c_str(),
                 static_cast<long long>(kLimit.count()));
    // _Exit skips destructors and exit handlers, which must not run while the stuck thread is
    // still using the process.
    std::_Exit(1);
  }
  // An exception thrown by the import is rethrown here, in the test's own thread.
  return done.get();
}

class ImportUnreadable
    : public Import,
      public ::testing::WithParamInterface<std::tuple<Hostile, testing::Unreadable>> {};

TEST_P(ImportUnreadable, EndsInTimeWithTheVersionTheProgramTells) {
  // Neither the property list nor a package file can be read: the bundle resolves to the only
  // file in its MacOS folder and the version comes from running it.
  const auto& [archive, kind] = GetParam();
  const std::string contents = "web-agent.app/Contents/";
  // Each unreadable member would betray itself if it were read: the list names "gone", and the
  // package files say 1.0.61 and 1.0.62. Only running the program gives 1.0.60.
  const std::vector<Member> members = {
      {contents + "MacOS/web-agent", "#!/bin/sh\necho 1.0.60\n", S_IFREG | 0755},
      testing::unreadable_member(contents + "Info.plist", kind,
                                 "<key>CFBundleExecutable</key><string>gone</string>"),
      testing::unreadable_member(contents + "MacOS/resources/package.json", kind,
                                 R"({"version":"1.0.61"})"),
      testing::unreadable_member(contents + "Resources/package.json", kind,
                                 R"({"version":"1.0.62"})"),
  };
  std::string why;
  const fs::path source = archive.make(in, members, why);
  if (source.empty()) GTEST_SKIP() << why;

  const auto result = import_in_time(source, root);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, (Imported{.executable = root / "1.0.60" / contents / "MacOS" / "web-agent",
                               .version = "1.0.60",
                               .reused = false}));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

const Hostile kUnreadableArchives[] = {
    {"zip", zip_of}, {"tar_in_deb", deb_of}, {"disk_image", image_of}};

// Pairs each archive kind with each kind of unreadable member. Both parts go into the test's name,
// because names within a suite have to be unique.
INSTANTIATE_TEST_SUITE_P(Archives, ImportUnreadable,
                         ::testing::Combine(::testing::ValuesIn(kUnreadableArchives),
                                            ::testing::ValuesIn(testing::kUnreadable)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  testing::unreadable_name(std::get<1>(info.param));
                         });

TEST_F(Import, ImportsAndCleansUpAZipFourThousandLevelsDeep) {
  constexpr int kDepth = 4000;
  std::string chain = "deep/";
  for (int i = 0; i < kDepth; ++i) chain += "d/";
  const Member leaf{chain + "leaf.txt", "x", S_IFREG | 0644};
  testing::write_zip(in / "NoAgent.zip", {leaf});
  testing::write_zip(in / "Agent.zip",
                     {{"WebAgent/web-agent", "#!/bin/sh\necho 1.0.63\n", S_IFREG | 0755}, leaf});

  // Without a program the whole staging folder goes again.
  const auto none = import_in_time(in / "NoAgent.zip", root);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, LibraryError::Kind::NoAgent);
  EXPECT_EQ(folders(), std::vector<std::string>{});

  const auto result = import_in_time(in / "Agent.zip", root);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->executable, root / "1.0.63" / "WebAgent" / "web-agent");
  EXPECT_EQ(folders(), std::vector<std::string>{"1.0.63"});
  int below = 0;
  bool leaf_found = false;
  EXPECT_EQ(files::for_each_entry(root / "1.0.63",
                                  [&](const files::TreeEntry& entry) {
                                    if (S_ISDIR(entry.status.st_mode)) ++below;
                                    leaf_found =
                                        leaf_found || std::string_view(entry.name) == "leaf.txt";
                                    return true;
                                  }),
            std::error_code());
  EXPECT_EQ(below, kDepth + 2);  // "WebAgent", "deep" and the chain
  EXPECT_TRUE(leaf_found);
  EXPECT_EQ(files::remove_tree(root), std::error_code());
}

TEST_F(Import, FilesLandWithoutSetIdBits) {
  // The modes compared are those the person's usual mask leaves.
  const Umask usual(022);
  const std::vector<Member> members = {
      {"WebAgent/web-agent", "#!/bin/sh\necho 1.0.64\n", S_IFREG | S_ISUID | 0755},
      {"WebAgent/helper", "h", S_IFREG | S_ISGID | 0750},
      {"WebAgent/both", "b", S_IFREG | S_ISUID | S_ISGID | 0711},
  };
  struct Case {
    const char* name;
    fs::path (*make)(const fs::path& in, const std::vector<Member>& members, std::string& why);
  };
  const Case cases[] = {
      {"zip", zip_of},
      {"tar_in_deb", deb_of},
      {"folder",
       [](const fs::path& in, const std::vector<Member>& members, std::string&) {
         for (const auto& m : members) {
           write_file(in / "tools" / m.name, m.data);
           ::chmod((in / "tools" / m.name).c_str(), m.mode & 07777);
         }
         return in / "tools";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp / c.name;
    std::string why;
    const fs::path source = c.make(dir / "in", members, why);
    const auto result = import(source, dir / "lib");
    ASSERT_TRUE(result) << result.error().message();
    const fs::path folder = dir / "lib" / "1.0.64" / "WebAgent";
    for (const auto& [name, mode] :
         {std::pair{"web-agent", 0755}, {"helper", 0750}, {"both", 0711}}) {
      struct stat st {};
      ASSERT_EQ(::lstat((folder / name).c_str(), &st), 0) << name;
      EXPECT_EQ(st.st_mode & 07777, static_cast<mode_t>(mode)) << name;
    }
  }
}

TEST_F(Import, GuessesTheVersionFromTheSourceAsGiven) {
  // The program tells no version, so only the source's path can name one; the folders the user
  // did not write are not part of it.
  struct Case {
    const char* cwd;    // below `in`
    const char* given;  // relative to it
    std::optional<std::string> version;
  };
  // In the first case the absolute path contains 1.0.65, but only "Agent.zip" was given, so no
  // version may be found. In the second the version folder is part of what was given and counts.
  const Case cases[] = {
      {"1.0.65/pacotes", "Agent.zip", std::nullopt},
      {".", "1.0.66/Agent.zip", "1.0.66"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const fs::path src = tmp / ("src" + std::to_string(n));
    const fs::path lib = tmp / ("lib" + std::to_string(n++));
    install_standin(src / "WebAgent", "web-agent", "desconhecida");
    testing::make_archive(in / c.cwd / c.given, src, {"WebAgent"});
    const Cwd cwd(in / c.cwd);

    const auto result = import(c.given, lib);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->version, c.version);
    // The program lies at lib/<folder>/WebAgent/web-agent, so two steps up lead to the version
    // folder.
    const std::string folder = result->executable.parent_path().parent_path().filename().string();
    if (c.version) {
      EXPECT_EQ(folder, *c.version);
    } else {
      EXPECT_TRUE(folder.starts_with("sem-versao-")) << folder;
    }
  }
}

// ---- loud programs, links out of the tree, modes, closed folders ------------------------------

TEST_F(Import, AProgramPrintingFiftyMegabytesBeforeItsVersionIsNamedByItsDigest) {
  // The version comes only after 50,000,000 zero bytes, too late to be taken into account, so the
  // folder is named by the digest.
  const std::string script = "#!/bin/sh\nhead -c 50000000 /dev/zero\necho 1.0.85\n";
  testing::write_zip(in / "Agent.zip", {{"WebAgent/web-agent", script, S_IFREG | 0755}});
  // False where the peak cannot be reset; the memory check is then left out while the rest still
  // runs.
  const bool measured = testing::reset_peak_memory();
  // The baseline: only growth above what the test process already occupies is charged to the
  // import.
  const std::uint64_t resident = testing::status_bytes("VmRSS");

  const auto result = import_in_time(in / "Agent.zip", root);
  ASSERT_TRUE(result) << result.error().message();
  const std::string folder = "sem-versao-" + md5_hex(script).substr(0, 8);
  EXPECT_EQ(*result, (Imported{.executable = root / folder / "WebAgent" / "web-agent",
                               .version = std::nullopt,
                               .reused = false}));
  if (measured) {
    // 32 << 20 is 33,554,432 bytes, less than the program prints, so an import that kept the whole
    // output in memory would exceed it.
    EXPECT_LT(testing::status_bytes("VmHWM") - resident, std::uint64_t{32} << 20);
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Where a link in an unpacked bundle may lead: into the rest of the disk it counts as absent.
enum class LinkPlace : std::uint8_t { Program, PackageJson, InfoPlist };
// The first three lead out of the tree. Inside is the counterpart that has to be followed, so
// ignoring links altogether would fail as well.
enum class LinkTarget : std::uint8_t { Pagemap, DevZero, OutsideFile, Inside };

struct LinkCase {
  LinkPlace place;
  LinkTarget target;
};

// Both tables are indexed by the enumerators' values, so their order has to match the enums.
// Program with DevZero gives "program_to_dev_zero".
std::string link_case_name(const LinkCase& c) {
  static const char* const kPlaces[] = {"program", "package_json", "info_plist"};
  static const char* const kTargets[] = {"pagemap", "dev_zero", "outside_file", "inside"};
  return std::string(kPlaces[static_cast<int>(c.place)]) + "_to_" +
         kTargets[static_cast<int>(c.target)];
}

void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << link_case_name(c);
}

class ImportLinkOut : public Import,
                      public ::testing::WithParamInterface<std::tuple<Hostile, LinkCase>> {};

TEST_P(ImportLinkOut, CountsWhatLeadsOutOfTheTreeAsAbsent) {
  // The bundle's program says 1.0.70; what lies outside would say 1.0.79 or name the helper.
  const auto& [archive, c] = GetParam();
  const std::string contents = "web-agent.app/Contents/";
  const std::string agent = "#!/bin/sh\necho 1.0.70\n";
  const auto plist = [](const char* program) {
    return std::string("<plist><dict><key>CFBundleExecutable</key><string>") + program +
           "</string></dict></plist>";
  };
  const fs::path outside = tmp / "outside";
  std::string link;
  switch (c.target) {
    case LinkTarget::Pagemap:
      link = "/proc/self/pagemap";
      break;
    case LinkTarget::DevZero:
      link = "/dev/zero";
      break;
    case LinkTarget::OutsideFile:
      link = (outside / "file").string();
      break;
    case LinkTarget::Inside:  // from Contents/MacOS, or from Contents for Info.plist
      link = c.place == LinkPlace::InfoPlist ? "Resources/real" : "../Resources/real";
      break;
  }
  // The cases below fill in "real" through members[1], so it has to stay the second element.
  std::vector<Member> members = {
      {contents + "MacOS/helper", "h", S_IFREG | 0644},
      {contents + "Resources/real", "", S_IFREG | 0755},
  };
  // In an archive the data of a link member is the text of its target.
  const auto linked = [&](std::string name) {
    return Member{std::move(name), link, S_IFLNK | 0777};
  };
  switch (c.place) {
    // The agent itself is the link. If it were followed out of the tree, the import would succeed
    // with 1.0.79 instead of failing.
    case LinkPlace::Program:
      write_file(outside / "file", "#!/bin/sh\necho 1.0.79\n");
      ::chmod((outside / "file").c_str(), 0755);
      members[1].data = agent;
      members.push_back(linked(contents + "MacOS/web-agent"));
      members.push_back({contents + "Info.plist", plist("web-agent"), S_IFREG | 0644});
      break;
    // A package file beside the program outranks the program's answer, so following the inner link
    // gives 1.0.78. When the link leads outside, the program is run and says 1.0.70.
    case LinkPlace::PackageJson:
      write_file(outside / "file", R"({"name":"web-agent","version":"1.0.79"})");
      members[1].data = R"({"name":"web-agent","version":"1.0.78"})";
      members.push_back({contents + "MacOS/web-agent", agent, S_IFREG | 0755});
      members.push_back({contents + "Info.plist", plist("web-agent"), S_IFREG | 0644});
      members.push_back(linked(contents + "MacOS/package.json"));
      break;
    // The outer list names the helper, so reading it would lead away from the agent. The inner one
    // names the agent directly.
    case LinkPlace::InfoPlist:
      write_file(outside / "file", plist("helper"));
      members[1].data = plist("web-agent");
      members.push_back({contents + "MacOS/web-agent", agent, S_IFREG | 0755});
      members.push_back(linked(contents + "Info.plist"));
      break;
  }
  std::string why;
  const fs::path source = archive.make(in, members, why);
  if (source.empty()) GTEST_SKIP() << why;

  const auto result = import_in_time(source, root);
  const fs::path program = root / "1.0.70" / contents / "MacOS" / "web-agent";
  const bool inside = c.target == LinkTarget::Inside;
  switch (c.place) {
    case LinkPlace::Program:
      if (inside) {
        ASSERT_TRUE(result) << result.error().message();
        EXPECT_EQ(result->executable, program);
      } else {
        // The program is absent; the helper, then alone in its folder, is no agent.
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), LibraryError::no_agent(source));
      }
      break;
    case LinkPlace::PackageJson:
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(result->version, inside ? "1.0.78" : "1.0.70");
      break;
    case LinkPlace::InfoPlist:
      // Unreadable, it leaves two files in MacOS: the search goes into the bundle and finds the
      // program by its name.
      ASSERT_TRUE(result) << result.error().message();
      EXPECT_EQ(*result, (Imported{.executable = program, .version = "1.0.70", .reused = false}));
      break;
  }
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Three places times four targets make 12 cases; with the two archive kinds that gives 24 tests.
std::vector<LinkCase> all_link_cases() {
  std::vector<LinkCase> cases;
  for (const auto place : {LinkPlace::Program, LinkPlace::PackageJson, LinkPlace::InfoPlist}) {
    for (const auto target :
         {LinkTarget::Pagemap, LinkTarget::DevZero, LinkTarget::OutsideFile, LinkTarget::Inside}) {
      cases.push_back({place, target});
    }
  }
  return cases;
}

const Hostile kLinkArchives[] = {{"zip", zip_of}, {"tar_in_deb", deb_of}};

INSTANTIATE_TEST_SUITE_P(Archives, ImportLinkOut,
                         ::testing::Combine(::testing::ValuesIn(kLinkArchives),
                                            ::testing::ValuesIn(all_link_cases())),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  link_case_name(std::get<1>(info.param));
                         });

TEST_F(Import, ABundleOnThePersonsDiskKeepsItsLinks) {
  // Its program links to one elsewhere on the disk: the import follows it, as the person meant.
  const fs::path bundle = in / "Apps" / "web-agent.app";
  // Lies outside both the bundle and the library, so the version 1.0.74 can be learned only by
  // following the link.
  write_file(tmp / "elsewhere" / "agent", "#!/bin/sh\necho 1.0.74\n");
  ::chmod((tmp / "elsewhere" / "agent").c_str(), 0755);
  fs::create_directories(bundle / "Contents" / "MacOS");
  fs::create_symlink(tmp / "elsewhere" / "agent", bundle / "Contents" / "MacOS" / "web-agent");
  const auto result = import_in_time(bundle, root);
  ASSERT_TRUE(result) << result.error().message();
  const fs::path program = root / "1.0.74" / "web-agent.app" / "Contents" / "MacOS" / "web-agent";
  EXPECT_EQ(*result, (Imported{.executable = program, .version = "1.0.74", .reused = false}));
  // The link is copied as a link, so the library's copy goes on depending on the file it points
  // to.
  EXPECT_TRUE(fs::is_symlink(program));

  // One whose program is a link to /proc/self/pagemap ends at once, named by the digest of
  // nothing: the file reports no size, so nothing of it is read.
  const fs::path pagemap = in / "Pagemap" / "web-agent.app";
  fs::create_directories(pagemap / "Contents" / "MacOS");
  fs::create_symlink("/proc/self/pagemap", pagemap / "Contents" / "MacOS" / "web-agent");
  // The pagemap file holds eight bytes for each page of the address space, so an import that tried
  // to read it to the end would run far past this limit.
  const auto start = std::chrono::steady_clock::now();
  const auto named = import_in_time(pagemap, root);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  ASSERT_TRUE(named) << named.error().message();
  EXPECT_EQ(named->executable,
            root / "sem-versao-d41d8cd9" / "web-agent.app" / "Contents" / "MacOS" / "web-agent");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

TEST_F(Import, WhatLandsIsWritableOnlyByItsOwner) {
  const Umask none(0);
  const std::string contents = "web-agent.app/Contents/";
  const std::vector<Member> members = {
      {"web-agent.app/", "", S_IFDIR | 02775},
      {contents, "", S_IFDIR | 0777},
      {contents + "MacOS/", "", S_IFDIR | 01777},
      {contents + "MacOS/web-agent", "#!/bin/sh\necho 1.0.90\n", S_IFREG | 04755},
      {contents + "Info.plist", "<key>CFBundleExecutable</key><string>web-agent</string>",
       S_IFREG | 0666},
      {contents + "tool", "#!/bin/sh\n", S_IFREG | 0777},
  };
  // The same tree as files of this disk, for the kinds that copy.
  const auto tree = [&members](const fs::path& at) {
    for (const auto& m : members) {
      if (S_ISDIR(m.mode)) {
        fs::create_directories(at / m.name);
      } else {
        write_file(at / m.name, m.data);
      }
    }
    for (auto it = members.rbegin(); it != members.rend(); ++it) {
      ::chmod((at / it->name).c_str(), it->mode & 07777);
    }
  };
  struct Case {
    const char* name;
    std::function<fs::path(const fs::path&, std::string&)> make;
    const char* below;  // where the bundle lands inside the version folder
  };
  const Case cases[] = {
      {"zip", [&](const fs::path& at, std::string& why) { return zip_of(at, members, why); }, ""},
      {"tar_in_deb", [&](const fs::path& at, std::string& why) { return deb_of(at, members, why); },
       ""},
      {"cpio_in_rpm",
       [&](const fs::path& at, std::string& why) { return rpm_of(at, members, why); }, ""},
      {"disk_image",
       [&](const fs::path& at, std::string& why) { return image_of(at, members, why); }, ""},
      {"folder",
       [&](const fs::path& at, std::string&) {
         tree(at / "tools" / "Apps");
         return at / "tools";
       },
       "Apps"},
      {"bundle",
       [&](const fs::path& at, std::string&) {
         tree(at / "Apps");
         return at / "Apps" / "web-agent.app";
       },
       ""},
  };
  constexpr mode_t kUnsafe = S_IWGRP | S_IWOTH | S_ISVTX | S_ISUID | S_ISGID;
  std::string skipped;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = tmp / c.name;
    const fs::path lib = dir / "data" / "lib";
    std::string why;
    const fs::path source = c.make(dir / "in", why);
    if (source.empty()) {
      skipped += std::string(c.name) + ": " + why + "; ";
      continue;
    }
    const auto result = import(source, lib);
    ASSERT_TRUE(result) << result.error().message();
    ASSERT_EQ(result->version, "1.0.90");
    const fs::path folder = lib / "1.0.90";
    struct stat st {};
    // The library's own folders, made by the import, as well as what lands in them.
    for (const fs::path& made : {dir / "data", lib}) {
      ASSERT_EQ(::lstat(made.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0755u) << made;
    }
    ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & kUnsafe, 0u) << folder;
    for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
      ASSERT_EQ(::lstat(it->path().c_str(), &st), 0);
      if (S_ISLNK(st.st_mode)) continue;
      EXPECT_EQ(st.st_mode & kUnsafe, 0u) << it->path() << " " << std::oct << st.st_mode;
    }
    // The owner's own bits stay as the installer gave them.
    for (const auto& m : members) {
      ASSERT_EQ(::lstat((folder / c.below / m.name).c_str(), &st), 0) << m.name;
      EXPECT_EQ(st.st_mode & S_IRWXU, m.mode & S_IRWXU) << m.name;
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << "the other kinds were checked; skipped " << skipped;
}

TEST_F(Import, AFolderItsOwnerCannotOpenImportsAndIsRemovedAgain) {
  // As the person meets it, not as root: nothing here may count on passing a permission check.
  const std::vector<Member> closed = {
      {"WebAgent/fechada/", "", S_IFDIR | 0},
      {"WebAgent/fechada/dentro/", "", S_IFDIR | 0},
      {"WebAgent/fechada/dentro/nota.txt", "n", S_IFREG | 0666},
  };
  std::vector<Member> members = closed;
  // The agent goes in front of the closed folders. `closed` itself stays without it and makes up
  // the second archive, which must fail for lack of a program.
  members.insert(members.begin(),
                 {"WebAgent/web-agent", "#!/bin/sh\necho 1.0.91\n", S_IFREG | 0755});
  testing::write_zip(in / "Agent.zip", members);
  testing::write_zip(in / "NoAgent.zip", closed);

  const auto result = import(in / "Agent.zip", root);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->executable, root / "1.0.91" / "WebAgent" / "web-agent");
  struct stat st {};
  // This works without opening "fechada", since only the folders above it have to be searchable.
  ASSERT_EQ(::lstat((root / "1.0.91" / "WebAgent" / "fechada").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0u);  // it lands as closed as it came

  // Replacing the version removes the old copy, closed folders and all.
  fs::remove(root / "1.0.91" / "WebAgent" / "web-agent");
  const auto again = import(in / "Agent.zip", root);
  ASSERT_TRUE(again) << again.error().message();
  // With its program gone the old folder is no usable copy, so the import installs afresh instead
  // of reusing it.
  EXPECT_FALSE(again->reused);
  // Emptying a folder of mode 0 requires giving its owner access first. The tree also has to be
  // gone before leftovers() below, whose walk ends at the first folder it cannot open.
  EXPECT_EQ(files::remove_tree(root / "1.0.91"), std::error_code());
  EXPECT_FALSE(fs::exists(root / "1.0.91"));

  // The failed import has to remove a staging folder that itself contains closed folders.
  const auto none = import(in / "NoAgent.zip", root);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind, LibraryError::Kind::NoAgent);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// ---- what another user or an installer's owner could bring into the library ------------------

// The bundle that every kind of installer below carries, laid out in `tree`: its property list
// and its program, in a MacOS folder of the given mode. Answers that folder.
fs::path lay_bundle(const fs::path& tree, const std::string& program, mode_t macos_mode) {
  const fs::path contents = tree / "web-agent.app" / "Contents";
  write_file(contents / "Info.plist",
             "<plist><dict><key>CFBundleExecutable</key><string>web-agent</string></dict></plist>");
  write_file(contents / "MacOS" / "web-agent", program);
  ::chmod((contents / "MacOS" / "web-agent").c_str(), 0755);
  ::chmod((contents / "MacOS").c_str(), macos_mode);
  return contents / "MacOS";
}

Input carried(fs::path source) {
  return {.source = std::move(source), .path_env = {}, .skip = {}};
}

// One kind of installer, made with the real tools from the bundle in `tree` as it lies on disk
// (owners, device nodes and capabilities as far as the format holds them).
struct Carrier {
  const char* name;
  Input (*make)(const fs::path& in, const fs::path& tree);
};

void PrintTo(const Carrier& c, std::ostream* os) {
  *os << c.name;
}

const Carrier kCarriers[] = {
    {"zip",
     [](const fs::path& in, const fs::path& tree) {
       return carried(testing::make_archive(in / "Agent.zip", tree, {"web-agent.app"}));
     }},
    // The archive tool goes by the content, not the name: a tar named .zip holds what a ZIP
    // cannot.
    {"tar_named_zip",
     [](const fs::path& in, const fs::path& tree) {
       testing::make_archive(in / "agent.tar", tree, {"web-agent.app"}, "pax");
       fs::rename(in / "agent.tar", in / "Agent.zip");
       return carried(in / "Agent.zip");
     }},
    {"deb",
     [](const fs::path& in, const fs::path& tree) {
       testing::make_archive(in / "data.tar", tree, {"web-agent.app"}, "ustar");
       return carried(testing::make_deb_with_data(in / "Agent.deb", in / "data.tar"));
     }},
    {"rpm",
     [](const fs::path& in, const fs::path& tree) {
       testing::write_script(in / "rpmtree" / "opt" / "web-agent", "echo 1.0.0");
       std::string why;
       const auto rpm = testing::make_rpm(in / "base.rpm", in / "rpmtree", "1.0.0", &why);
       if (!rpm) return Input{.source = {}, .path_env = {}, .skip = why};
       return carried(testing::with_cpio_payload_of(*rpm, in / "Agent.rpm", tree));
     }},
    // A stand-in msiexec that copies the tree into TARGETDIR as it is.
    {"msi",
     [](const fs::path& in, const fs::path& tree) {
       return msiexec_input(in, "cp -a '" + tree.string() + "'/. \"$out\"/");
     }},
    {"disk_image",
     [](const fs::path& in, const fs::path& tree) {
       testing::make_archive(in / "image.zip", tree, {"web-agent.app"});
       fs::rename(in / "image.zip", in / "Agent.dmg");
       return carried(in / "Agent.dmg");
     }},
    {"folder", [](const fs::path&, const fs::path& tree) { return carried(tree); }},
    {"bundle",
     [](const fs::path&, const fs::path& tree) { return carried(tree / "web-agent.app"); }},
    // The program alone, outside any bundle: its whole folder comes along.
    {"program",
     [](const fs::path& in, const fs::path& tree) {
       fs::create_directories(in);
       testing::run_tool("cp",
                         {"-a", "--", (tree / "web-agent.app" / "Contents" / "MacOS").string(),
                          (in / "prog").string()});
       return carried(in / "prog" / "web-agent");
     }},
};

// Which of another user's attempts on the tree being probed succeeded.
constexpr const char* kAttempts[] = {
    "a file of its own at the top of the staging folder",
    "a file of its own beside the program",
    "the removal of the program",
    "a program of its own in the program's place",
};

// Run as kOtherUser on the program at `program`, in the staging folder `staging`: one bit for
// each attempt that succeeded.
int attempt_writes(const fs::path& staging, const fs::path& program) {
  const auto create = [](const fs::path& p) {
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0755);
    if (fd < 0) return false;
    const bool written = files::write_all(fd, "#!/bin/sh\necho 6.6.6\n") == 0;
    ::close(fd);
    return written;
  };
  int done = 0;
  if (create(staging / "intruso")) done |= 1;
  if (create(program.parent_path() / "intruso")) done |= 2;
  if (::unlink(program.c_str()) == 0) done |= 4;
  if (create(program)) done |= 8;
  return done;
}

// The other user, in a child of the test: waits until the program is probed in the staging folder
// (it writes its path to `probed`), tries as kOtherUser what attempt_writes tries, writes what
// succeeded to `outcome` and lets the probe go on by making `done`.
[[noreturn]] void intrude(const fs::path& probed, const fs::path& done, const fs::path& outcome) {
  std::string report = "the program was never probed in the staging folder";
  for (int i = 0; i < 3000 && !fs::exists(probed); ++i) ::usleep(10000);
  if (fs::exists(probed)) {
    const fs::path program = read_all(probed);
    fs::path staging;
    for (const auto& part : program) {
      staging /= part;
      if (part.string().starts_with(".importando-")) break;
    }
    const pid_t other = ::fork();
    if (other == 0) {
      if (!testing::become_other_user()) ::_exit(100);
      ::_exit(attempt_writes(staging, program));
    }
    int status = 0;
    while (other > 0 && ::waitpid(other, &status, 0) < 0) {
    }
    report.clear();
    if (other < 0 || !WIFEXITED(status) || WEXITSTATUS(status) == 100) {
      report = "could not become the other user";
    } else {
      for (std::size_t bit = 0; bit < std::size(kAttempts); ++bit) {
        if ((WEXITSTATUS(status) & (1 << bit)) != 0) report += std::string(kAttempts[bit]) + "; ";
      }
    }
  }
  write_file(outcome, report);
  write_file(done);
  ::_exit(0);
}

std::string umask_name(mode_t mask) {
  char name[16];
  std::snprintf(name, sizeof name, "umask_%03o", static_cast<unsigned>(mask));
  return name;
}

class ImportProbed : public Import,
                     public ::testing::WithParamInterface<std::tuple<Carrier, mode_t>> {};

TEST_P(ImportProbed, NoOtherUserWritesIntoTheTreeWhileItsProgramIsProbed) {
  if (const auto why = testing::cannot_become_other_user(); !why.empty()) GTEST_SKIP() << why;
  const auto& [carrier, mask] = GetParam();
  const Umask umask(mask);
  // The other user may pass through the folders above the library, as it may on most disks.
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const fs::path probing = tmp / "probing", probed = tmp / "probed", done = tmp / "done";
  // Probed in the staging folder, the program tells where it is and waits for the other user.
  const std::string program =
      "#!/bin/sh\ncase \"$0\" in *.importando-*)\n  printf '%s' \"$0\" > '" + probing.string() +
      "' && mv '" + probing.string() + "' '" + probed.string() + "'\n  i=0\n  while [ ! -e '" +
      done.string() + "' ] && [ $i -lt 100 ]; do sleep 0.05; i=$((i + 1)); done;;\nesac\n" +
      "echo 1.0.95\n";
  lay_bundle(tmp / "tree", program, 0777);
  const Input input = carrier.make(in, tmp / "tree");
  if (!input.skip.empty()) GTEST_SKIP() << input.skip;
  std::optional<testing::ScopedEnv> path;
  if (input.path_env) path.emplace("PATH", *input.path_env);

  const pid_t intruder = ::fork();
  ASSERT_GE(intruder, 0);
  if (intruder == 0) intrude(probed, done, tmp / "outcome");
  const auto result = import(input.source, root);
  int status = 0;
  if (::waitpid(intruder, &status, WNOHANG) == 0) ::kill(intruder, SIGKILL);
  while (::waitpid(intruder, &status, 0) < 0 && errno == EINTR) {
  }

  EXPECT_EQ(read_all(tmp / "outcome"), "") << "the other user managed it";
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(result->version, "1.0.95");
  EXPECT_EQ(read_all(result->executable), program);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Kinds, ImportProbed,
                         ::testing::Combine(::testing::ValuesIn(kCarriers),
                                            ::testing::Values(mode_t{0}, mode_t{022})),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  umask_name(std::get<1>(info.param));
                         });

// What an installer built as root could carry beside the program: an entry of another user (a
// file, and a link to it), a file with a capability, device nodes, a FIFO and a socket.
void lay_foreign_entries(const fs::path& folder) {
  write_file(folder / "alheio", "a");
  // Readable by all, as such a file is, so that the tools can still pack it without root's
  // overrides, whatever the mask made it.
  ASSERT_EQ(::chmod((folder / "alheio").c_str(), 0644), 0);
  ASSERT_EQ(::chown((folder / "alheio").c_str(), testing::kOtherUser, testing::kOtherUser), 0);
  fs::create_symlink("alheio", folder / "atalho");
  ASSERT_EQ(::lchown((folder / "atalho").c_str(), testing::kOtherUser, testing::kOtherUser), 0);
  write_file(folder / "capaz", "#!/bin/sh\n");
  ::chmod((folder / "capaz").c_str(), 0755);
  ASSERT_EQ(testing::give_capability(folder / "capaz"), "");
  ASSERT_EQ(::mknod((folder / "caractere").c_str(), S_IFCHR | 0666, makedev(1, 3)), 0);
  ASSERT_EQ(::mknod((folder / "bloco").c_str(), S_IFBLK | 0666, makedev(7, 0)), 0);
  ASSERT_EQ(::mkfifo((folder / "fila").c_str(), 0666), 0);
  const fs::path socket_path = folder / "tomada";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  ASSERT_LT(socket_path.native().size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.native().size());
  const files::Descriptor socket(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(socket.valid());
  ASSERT_EQ(::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
}

class ImportAsRoot : public Import, public ::testing::WithParamInterface<Carrier> {};

TEST_P(ImportAsRoot, WhatLandsIsTheImportersOwnWithoutCapabilitiesOrSpecialFiles) {
  if (const auto why = testing::cannot_act_as_root(); !why.empty()) GTEST_SKIP() << why;
  const fs::path macos = lay_bundle(tmp / "tree", "#!/bin/sh\necho 1.0.96\n", 0755);
  ASSERT_NO_FATAL_FAILURE(lay_foreign_entries(macos));
  const Input input = GetParam().make(in, tmp / "tree");
  if (!input.skip.empty()) GTEST_SKIP() << input.skip;
  std::optional<testing::ScopedEnv> path;
  if (input.path_env) path.emplace("PATH", *input.path_env);

  const auto result = import(input.source, root);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->version, "1.0.96");
  std::vector<std::string> wrong;
  const fs::path folder = root / "1.0.96";
  for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) {
    const std::string name = it->path().lexically_relative(folder).string();
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0) << name;
    if (st.st_uid != ::geteuid() || st.st_gid != ::getegid()) wrong.push_back(name + ": owner");
    if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode)) {
      wrong.push_back(name + ": special file");
    }
    if (S_ISREG(st.st_mode) &&
        ::lgetxattr(it->path().c_str(), "security.capability", nullptr, 0) >= 0) {
      wrong.push_back(name + ": capability");
    }
  }
  EXPECT_EQ(wrong, std::vector<std::string>{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Kinds, ImportAsRoot, ::testing::ValuesIn(kCarriers),
                         [](const auto& info) { return std::string(info.param.name); });

// Sets or lifts the immutable flag of a file or folder; answers whether it could.
bool set_locked(const fs::path& path, bool on) {
  const files::Descriptor fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  int flags = 0;
  if (!fd.valid() || ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) return false;
  flags = on ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
  return ::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) == 0;
}

// Runs at the end of its scope, however the test ends.
struct AtEnd {
  std::function<void()> run;
  ~AtEnd() {
    if (run) run();
  }
};

// ---- rights that no one gave: ACLs, capabilities and file flags --------------------------------

// What an entry carries that would give rights of its own: an ACL (a folder's default one is
// handed down to all that the agent makes in it later), a capability, an immutable or append-only
// flag.
std::vector<std::string> rights_on(const fs::path& entry) {
  std::vector<std::string> found;
  char names[4096];
  const ssize_t size = ::llistxattr(entry.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < size; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    const std::string_view name(names + at);
    if (name.starts_with("system.posix_acl_") || name == "security.capability") {
      found.emplace_back(name);
    }
  }
  struct stat st {};
  if (::lstat(entry.c_str(), &st) == 0 && (S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    const files::Descriptor fd(
        ::open(entry.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    int flags = 0;
    if (fd.valid() && ::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) == 0 &&
        (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0) {
      found.emplace_back("file flag");
    }
  }
  return found;
}

// One right that an installer could carry, laid in the bundle's MacOS folder beside the program.
struct Right {
  const char* name;
  // Lays it; answers why it cannot be laid here (the case then skips), or empty.
  std::string (*lay)(const fs::path& macos);
  // Takes it off the source again, so that the temporary folder can go.
  void (*undo)(const fs::path& macos);
};

void PrintTo(const Right& r, std::ostream* os) {
  *os << r.name;
}

const Right kRights[] = {
    // The folder the agent runs in, open to another user now and for what is made in it later.
    {"acl", [](const fs::path& macos) { return testing::share_with_other_user(macos); }, nullptr},
    // A data file that one chmod by anyone who may would turn into a program with rights.
    {"capability_on_data",
     [](const fs::path& macos) {
       write_file(macos / "dados", "d");
       ::chmod((macos / "dados").c_str(), 0644);
       return testing::give_capability(macos / "dados");
     },
     nullptr},
    // A file that needs no change of owner or mode, so nothing would fail on the flag.
    {"immutable",
     [](const fs::path& macos) {
       if (auto why = testing::cannot_lock_files(); !why.empty()) return why;
       write_file(macos / "travado", "t");
       ::chmod((macos / "travado").c_str(), 0644);
       return set_locked(macos / "travado", true) ? std::string()
                                                  : "the flag could not be set here";
     },
     [](const fs::path& macos) { set_locked(macos / "travado", false); }},
};

class ImportRights : public Import,
                     public ::testing::WithParamInterface<std::tuple<Carrier, Right>> {};

TEST_P(ImportRights, WhatLandsCarriesNoAclCapabilityOrFileFlag) {
  const auto& [carrier, right] = GetParam();
  const fs::path macos = lay_bundle(tmp / "tree", "#!/bin/sh\necho 1.0.97\n", 0755);
  const AtEnd undo{[&, undo = right.undo] {
    if (undo) undo(macos);
  }};
  if (const auto why = right.lay(macos); !why.empty()) GTEST_SKIP() << why;
  const Input input = carrier.make(in, tmp / "tree");
  if (!input.skip.empty()) GTEST_SKIP() << input.skip;
  std::optional<testing::ScopedEnv> path;
  if (input.path_env) path.emplace("PATH", *input.path_env);

  const auto result = import(input.source, root);
  ASSERT_TRUE(result) << result.error().message();
  ASSERT_EQ(result->version, "1.0.97");
  const fs::path folder = root / "1.0.97";
  std::vector<std::string> wrong;
  const auto check = [&](const fs::path& entry) {
    for (const auto& found : rights_on(entry)) {
      wrong.push_back(entry.lexically_relative(folder).string() + ": " + found);
    }
  };
  check(folder);
  for (fs::recursive_directory_iterator it(folder), end; it != end; ++it) check(it->path());
  EXPECT_EQ(wrong, std::vector<std::string>{});
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Kinds, ImportRights,
                         ::testing::Combine(::testing::ValuesIn(kCarriers),
                                            ::testing::ValuesIn(kRights)),
                         [](const auto& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name;
                         });

TEST_F(Import, ATreeThatCannotBeMadeSafeFailsTheImportAndNamesTheEntry) {
  // msiexec is no tool Corvale can ask to leave file flags out: here a stand-in that restores
  // those of its payload, as an archive tool run as root does. A locked file cannot lose its group
  // and other write bits, nor be removed as it is.
  if (const auto why = testing::cannot_lock_files(); !why.empty()) GTEST_SKIP() << why;
  const fs::path tree = tmp / "tree";
  write_file(tree / "WebAgent" / "a-antes", "a");
  write_file(tree / "WebAgent" / "travado", "t");
  write_file(tree / "WebAgent" / "z-depois", "z");
  ::chmod((tree / "WebAgent" / "travado").c_str(), 0666);
  testing::write_script(tree / "WebAgent" / "web-agent", "echo 1.0.93");
  {
    const AtEnd unlock{[&] { set_locked(tree / "WebAgent" / "travado", false); }};
    ASSERT_TRUE(set_locked(tree / "WebAgent" / "travado", true));
    testing::make_archive(in / "payload.tar", tree, {"WebAgent"}, "pax");
  }
  const Input msi =
      msiexec_input(in, "bsdtar -xpf '" + (in / "payload.tar").string() + "' -C \"$out\"");
  const testing::ScopedEnv path("PATH", *msi.path_env);
  // A folder of that version without a program, which a successful import would replace.
  write_file(root / "1.0.93" / "velho.txt", "v");

  const auto result = import(msi.source, root);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, LibraryError::Kind::Io);
  // The staging folder is gone by now: the entry is named inside what was imported.
  EXPECT_EQ(result.error().message(),
            "falha de I/O em WebAgent/travado: " + std::generic_category().message(EPERM));
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(folders(), std::vector<std::string>{"1.0.93"});
  EXPECT_EQ(read_all(root / "1.0.93" / "velho.txt"), "v");
}

}  // namespace
}  // namespace corvale::library
