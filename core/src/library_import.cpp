#include "library_import.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "files.hpp"
#include "launcher_bundle.hpp"
#include "library_restrict.hpp"
#include "runner.hpp"
#include "text.hpp"

namespace corvale::library {

namespace {

using agentver::AgentVer;

constexpr std::string_view kStagingPrefix = ".importando-";
constexpr std::string_view kMountName = ".montagem";
constexpr std::string_view kQuarantine = "com.apple.quarantine";
// The source reaches the shell only as "$1"; cpio keeps every member below the working folder.
// A program's folder with this many entries or more is too big to copy along with it.
constexpr std::size_t kFolderLimit = 201;

std::uint64_t epoch_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

std::error_code errno_code(int e) {
  return {e, std::system_category()};
}

bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// The extension without its dot, as text, fully lower-cased.
std::string extension_of(const fs::path& path) {
  std::string ext = text::path_text(path.extension());
  if (!ext.empty()) ext.erase(0, 1);
  return text::lower_full(ext);
}

bool is_bundle_folder(const fs::path& path) {
  return text::ascii_lower(text::path_text(path.extension())) == ".app" && is_folder(path);
}

// Absolute, without "." components or a trailing separator, so that names and extensions are
// those of the last real component and no tool takes a path for an option.
fs::path tidy_absolute(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = fs::absolute(path, ec);
  if (ec) absolute = path;
  fs::path out;
  for (const auto& part : absolute) {
    if (part.empty() || part == ".") continue;
    out /= part;
  }
  return out;
}

// The source itself when it is a bundle folder, else its nearest ancestor that is one.
std::optional<fs::path> nearest_bundle(const fs::path& source) {
  for (fs::path p = source;; p = p.parent_path()) {
    if (is_bundle_folder(p)) return p;
    if (!p.has_relative_path()) return std::nullopt;
  }
}

// Whether `inner` is `outer` or lies below it, symbolic links resolved in both.
bool lies_within(const fs::path& inner, const fs::path& outer) {
  std::error_code ec1, ec2;
  const fs::path a = fs::weakly_canonical(inner, ec1);
  const fs::path b = fs::weakly_canonical(outer, ec2);
  return is_managed(ec1 ? inner : a, ec2 ? outer : b);
}

// The user's source as the copy tool should see it: a link to a folder is taken for the folder.
fs::path resolved(const fs::path& path) {
  std::error_code ec;
  fs::path real = fs::canonical(path, ec);
  return ec ? path : real;
}

// Empties a folder, leaving the folder itself; true when nothing is left in it.
bool empty_folder(const fs::path& folder) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    entries.push_back(it->path());
  }
  if (ec) return false;
  bool all = true;
  for (const auto& entry : entries) all = !files::remove_tree(entry) && all;
  return all;
}

// Runs one of the import's own tools whose outcome does not matter, waiting for it. The commands
// that stand for no program on this system are carried out here, the rest go through
// host_command.
void run_unchecked(const Command& command, runner::Stream err) {
#ifndef __APPLE__
  const std::string& program = command.program.native();
  const auto& args = command.args;
  if (program == "hdiutil" && args.size() == 3 && args[0] == "detach") {
    // The image was unpacked into the mount folder: detaching is emptying it.
    empty_folder(args[1]);
    return;
  }
  if (program == "xattr" && args.size() == 3 && args[0] == "-dr") {
    remove_attribute_tree(args[2], "user." + args[1]);
    return;
  }
#endif
  runner::Options options;
  options.out = runner::Stream::Inherit;
  options.err = err;
  (void)runner::run(host_command(command), options);
}

Command attach_command(const fs::path& mount, const fs::path& image) {
  return {.program = "hdiutil",
          .args = {"attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mount.native(),
                   image.native()},
          .workdir = {}};
}

// A folder of the import's own that no other user may enter, whatever the file-creation mask
// (which only takes bits away) or a default ACL gave it.
std::error_code make_private_folder(const fs::path& folder) {
  if (::mkdir(folder.c_str(), S_IRWXU) != 0) return errno_code(errno);
  if (::chmod(folder.c_str(), S_IRWXU) != 0) {
    const std::error_code failed = errno_code(errno);
    ::rmdir(folder.c_str());
    return failed;
  }
  return {};
}

// Makes the folder and any missing parents without group or other write, whatever the mask.
std::error_code make_library_folders(const fs::path& folder) {
  std::error_code ec;
  if (fs::is_directory(folder, ec)) return {};
  if (const fs::path parent = folder.parent_path(); !parent.empty() && parent != folder) {
    if (auto failed = make_library_folders(parent)) return failed;
  }
  if (::mkdir(folder.c_str(), 0755) != 0) {
    const int failed = errno;
    if (failed == EEXIST && fs::is_directory(folder, ec)) return {};
    return errno_code(failed);
  }
  struct ::stat made {};
  if (::lstat(folder.c_str(), &made) != 0) return errno_code(errno);
  constexpr mode_t kOthersWrite = S_IWGRP | S_IWOTH;
  if ((made.st_mode & kOthersWrite) != 0 &&
      ::chmod(folder.c_str(), made.st_mode & 07777 & ~kOthersWrite) != 0) {
    return errno_code(errno);
  }
  return {};
}

// The staging folder, made here and nowhere else: a name already taken gets the next number.
std::expected<fs::path, LibraryError> make_staging(const fs::path& root) {
  for (std::uint64_t n = epoch_ms();; ++n) {
    fs::path staging = root / (std::string(kStagingPrefix) + std::to_string(n));
    const std::error_code failed = make_private_folder(staging);
    if (!failed) return staging;
    if (failed.value() != EEXIST) return std::unexpected(LibraryError::io(staging, failed));
  }
}

// Owns the staging folder until its tree becomes a version folder; removes it on every way out.
// The installer fills the tree, a folder inside the staging folder: a tool may give the folder it
// fills any mode (an archive's "." entry, a copy of the source's own folder), and the staging
// folder around it, which no tool is given, keeps every other user out all the same.
class Staging {
 public:
  explicit Staging(fs::path path) : path_(std::move(path)), tree_(path_ / kTreeName) {}
  Staging(const Staging&) = delete;
  Staging& operator=(const Staging&) = delete;
  ~Staging() { discard(); }

  const fs::path& path() const { return path_; }
  const fs::path& tree() const { return tree_; }
  // A mount folder that outlived its detach may still show the image: it is never descended into.
  void keep_mount(fs::path mount) { stuck_mount_ = std::move(mount); }

 private:
  static constexpr std::string_view kTreeName = "conteudo";

  void discard() {
    if (!stuck_mount_) {
      files::remove_tree(path_);
      return;
    }
    std::error_code ec;
    std::vector<fs::path> entries;
    for (fs::directory_iterator it(path_, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path() != *stuck_mount_) entries.push_back(it->path());
    }
    for (const auto& entry : entries) files::remove_tree(entry);
    fs::remove(*stuck_mount_, ec);
    fs::remove(path_, ec);
  }

  fs::path path_;
  fs::path tree_;
  std::optional<fs::path> stuck_mount_;
};

// The disk image: attached at the mount folder, its first top-level bundle copied, detached.
std::expected<void, LibraryError> extract_image(const fs::path& image, const fs::path& given,
                                                Staging& staging) {
  const fs::path mount = staging.path() / kMountName;
  if (auto failed = make_private_folder(mount)) {
    return std::unexpected(LibraryError::io(mount, failed));
  }
  if (auto attached = run_extract("o .dmg", attach_command(mount, image)); !attached) {
    return attached;
  }

  std::expected<void, LibraryError> outcome;
  std::error_code ec;
  fs::directory_iterator it(mount, ec);
  if (ec) {
    outcome = std::unexpected(LibraryError::io(mount, ec));
  } else {
    std::optional<fs::path> bundle;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
      if (ec) break;
      if (text::ascii_lower(text::path_text(it->path().extension())) == ".app") {
        bundle = it->path();
        break;
      }
    }
    if (!bundle) {
      outcome = std::unexpected(LibraryError::no_agent(given));
    } else {
      outcome = copy_tree(*bundle, staging.tree() / bundle->filename());
    }
  }

  run_unchecked(
      Command{.program = "hdiutil", .args = {"detach", mount.native(), "-quiet"}, .workdir = {}},
      runner::Stream::Inherit);
  fs::remove(mount, ec);  // only when empty
  if (fs::exists(fs::symlink_status(mount, ec))) staging.keep_mount(mount);
  return outcome;
}

// Fewer than 201 entries, every entry counted; false when the folder cannot be listed.
bool small_folder(const fs::path& folder) {
  std::error_code ec;
  std::size_t count = 0;
  for (fs::directory_iterator it(folder, ec), end; it != end; it.increment(ec)) {
    if (ec) return false;
    if (++count >= kFolderLimit) return false;
  }
  return !ec;
}

// How the staging folder was filled: a copy of what the person picked keeps its links as they
// are; in what an installer unpacked, a link must not lead out of the staging folder.
enum class Origin : std::uint8_t { Copied, Unpacked };

// The outcome of one way of filling the staging folder, told by how it filled it.
std::expected<Origin, LibraryError> filled(Origin origin, std::expected<void, LibraryError> done) {
  if (!done) return std::unexpected(done.error());
  return origin;
}

// Fills the staging folder by the first rule that applies to the source.
std::expected<Origin, LibraryError> extract(const fs::path& source, const fs::path& given,
                                            Staging& staging) {
  const fs::path& stage = staging.tree();
  const std::string ext = extension_of(source);

  if (const auto bundle = nearest_bundle(source)) {
    const fs::path from = resolved(*bundle);
    const fs::path to = stage / bundle->filename();
    if (lies_within(to, from)) return std::unexpected(LibraryError::unsupported(given));
    return filled(Origin::Copied, copy_tree(from, to));
  }
  if (ext == "dmg") return filled(Origin::Unpacked, extract_image(source, given, staging));
  if (ext == "msi") {
    return filled(Origin::Unpacked,
                  run_extract("o .msi", Command{.program = "msiexec",
                                                .args = {"/a", source.native(), "/qn",
                                                         "TARGETDIR=" + text::path_text(stage)},
                                                .workdir = {}}));
  }
  if (ext == "deb") {
    return filled(Origin::Unpacked,
                  run_extract("o .deb", Command{.program = "dpkg-deb",
                                                .args = {"-x", source.native(), stage.native()},
                                                .workdir = {}}));
  }
  if (ext == "rpm") {
    return filled(
        Origin::Unpacked,
        run_extract("o .rpm", Command{.program = "sh",
                                      .args = {"-c", std::string(kRpmLine), "sh", source.native()},
                                      .workdir = stage}));
  }
  if (ext == "zip") {
    return filled(
        Origin::Unpacked,
        run_extract("o .zip", Command{.program = "tar",
                                      .args = {"-xf", source.native(), "-C", stage.native()},
                                      .workdir = {}}));
  }
  if (ext == "pkg") return std::unexpected(LibraryError::unsupported(std::string(kPkgSentence)));

  if (is_regular(source) && is_agent_name(source)) {
    const fs::path folder = resolved(source.parent_path());
    if (small_folder(folder) && !lies_within(stage, folder))
      return filled(Origin::Copied, copy_tree(folder, stage));
    std::error_code ec;
    fs::copy_file(source, stage / source.filename(), ec);
    if (ec) return std::unexpected(LibraryError::io(given, ec));
    return Origin::Copied;
  }
  if (is_folder(source)) {
    const fs::path from = resolved(source);
    if (lies_within(stage, from)) return std::unexpected(LibraryError::unsupported(given));
    return filled(Origin::Copied, copy_tree(from, stage));
  }
  if (ext == "exe") return std::unexpected(LibraryError::unsupported(std::string(kExeSentence)));
  return std::unexpected(LibraryError::unsupported(given));
}

// Clears the way for the new version folder: a link goes itself, a folder with its content.
std::expected<void, LibraryError> clear_final(const fs::path& final_dir) {
  std::error_code ec;
  if (!fs::exists(final_dir, ec)) return {};
  if (fs::is_symlink(fs::symlink_status(final_dir, ec))) {
    if (fs::remove(final_dir, ec); ec) return std::unexpected(LibraryError::io(final_dir, ec));
    return {};
  }
  if (!fs::is_directory(fs::symlink_status(final_dir, ec))) {
    return std::unexpected(LibraryError::io(final_dir, errno_code(ENOTDIR)));
  }
  if (auto failed = files::remove_tree(final_dir))
    return std::unexpected(LibraryError::io(final_dir, failed));
  return {};
}

// The guess from the path reads it as the user gave it, not as made absolute.
std::optional<AgentVer> pre_version(const fs::path& source, const fs::path& given) {
  const bool program = nearest_bundle(source) || (is_regular(source) && is_agent_name(source));
  if (program) {
    if (auto found = probe_version(source)) return found;
  }
  return version_hint(given);
}

}  // namespace

std::expected<Imported, LibraryError> import(const fs::path& source, const fs::path& root) {
  return import_as(source, root, std::nullopt);
}

std::expected<Imported, LibraryError> import_as(const fs::path& given, const fs::path& root,
                                                std::optional<AgentVer> expected) {
  if (expected) {
    if (auto program = find_agent(root / expected->text())) {
      return Imported{.executable = *program, .version = expected->text(), .reused = true};
    }
  }

  std::error_code ec;
  if (!fs::exists(given, ec)) return std::unexpected(LibraryError::not_found(given));
  const fs::path source = tidy_absolute(given);
  const fs::path root_abs = tidy_absolute(root);

  if (is_managed(source, root_abs)) {
    const fs::path program = launcher::resolve_executable(source);
    if (is_regular(program) && is_agent_name(program)) {
      auto version = probe_version(program);
      if (!version) version = version_hint(program);
      return Imported{.executable = program,
                      .version = version ? std::optional(version->text()) : std::nullopt,
                      .reused = true};
    }
  }

  if (const auto known = pre_version(source, given)) {
    if (auto program = find_agent(root / known->text())) {
      return Imported{.executable = *program, .version = known->text(), .reused = true};
    }
  }

  if (auto failed = make_library_folders(root))
    return std::unexpected(LibraryError::io(root, failed));
  auto made = make_staging(root_abs);
  if (!made) return std::unexpected(made.error());
  Staging staging(std::move(*made));
  const fs::path& tree = staging.tree();
  if (::mkdir(tree.c_str(), 0755) != 0) {
    return std::unexpected(LibraryError::io(staging.path(), errno_code(errno)));
  }

  const auto extracted = extract(source, given, staging);
  if (!extracted) return std::unexpected(extracted.error());
  // Nothing of the tree is read or run before it is this user's own. The staging folder is gone
  // by the time the error is read, so it names the entry inside what the person imported.
  if (auto safe = restrict_tree(tree); !safe) {
    const UnsafeEntry& unsafe = safe.error();
    return std::unexpected(
        LibraryError::io(unsafe.entry.empty() ? given : unsafe.entry, unsafe.reason));
  }
  const Within within = *extracted == Origin::Unpacked ? resolved(tree) : Within();

  const auto program = find_agent(tree, within);
  if (!program) return std::unexpected(LibraryError::no_agent(given));

  std::optional<AgentVer> version = probe_version(*program, within);
  if (!version) version = expected;
  if (!version) version = version_hint(given);
  const std::optional<std::string> version_text =
      version ? std::optional(version->text()) : std::nullopt;

  std::string name;
  if (version_text) {
    name = *version_text;
  } else {
    const auto md5 = md5_file(*program);
    name = "sem-versao-" + (md5 ? md5->substr(0, 8) : std::string("00000000"));
  }
  const fs::path final_dir = root / name;
  const fs::path relative = program->lexically_relative(tree);

  if (auto existing = find_agent(final_dir)) {
    if (!is_agent_executable(*existing)) return std::unexpected(LibraryError::no_agent(given));
    return Imported{.executable = *existing, .version = version_text, .reused = true};
  }
  if (!is_agent_executable(*program)) return std::unexpected(LibraryError::no_agent(given));

  if (auto cleared = clear_final(final_dir); !cleared) return std::unexpected(cleared.error());
  fs::rename(tree, final_dir, ec);
  if (ec) return std::unexpected(LibraryError::io(final_dir, ec));

  run_unchecked(
      Command{.program = "xattr",
              .args = {"-dr", std::string(kQuarantine), tidy_absolute(final_dir).native()},
              .workdir = {}},
      runner::Stream::Null);
  return Imported{.executable = final_dir / relative, .version = version_text, .reused = false};
}

}  // namespace corvale::library
