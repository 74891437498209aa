/*
 * Finds the WebAgent program below a folder, works out its version, lists installed copies,
 * computes MD5 digests and runs the tools that copy or unpack. A search goes from find_agent into
 * the recursive walk, and a program then goes to probe_version, which reads package files first
 * and runs the program only when they give nothing. Searches and version lookups answer an empty
 * optional on failure, while digests and tools answer a LibraryError. Tool commands are written in
 * their macOS form, and run_extract passes them through host_command before they start. No
 * function here keeps state between calls.
 */
#include "library.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "files.hpp"
#include "launcher_bundle.hpp"
#include "model.hpp"
#include "store.hpp"
#include "text.hpp"

namespace corvale::library {

namespace {

using agentver::AgentVer;

// The starting folder has depth 0, so folders up to six levels below it are read and a seventh
// level is not.
constexpr unsigned kMaxDepth = 6;
constexpr std::chrono::milliseconds kProbeDeadline{6000};
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Components after ".." is resolved lexically; empty ones (a trailing separator) and "." dropped.
std::vector<fs::path> normal_components(const fs::path& path) {
  // For example "/a/b/../c/" gives "/", "a" and "c". The file system is not consulted, so links
  // stay unresolved.
  std::vector<fs::path> parts;
  for (const auto& part : path.lexically_normal()) {
    if (part.empty() || part == ".") continue;
    parts.push_back(part);
  }
  return parts;
}

// The last component that has a name; a trailing separator does not count as one.
fs::path last_component(const fs::path& path) {
  // For "/x/web-agent.app/" this gives "web-agent.app", where filename() would be empty.
  fs::path last;
  for (const auto& part : path) {
    if (!part.empty()) last = part;
  }
  return last;
}

// The error_code overload makes a missing or unreadable path answer false instead of throwing.
// Links are followed.
bool is_regular(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

// Without its dot: "Setup.EXE" gives "exe". A name without an extension gives an empty text, and
// so does a bare ".app", because a leading dot starts no extension.
std::string extension_lower(const fs::path& name) {
  std::string ext = name.extension().native();
  if (!ext.empty()) ext.erase(0, 1);
  return text::ascii_lower(ext);
}

// Every refusal is an empty answer, which sends probe_version on to its next source.
std::optional<AgentVer> version_from_package(const fs::path& file, const Within& within) {
  if (!files::resolves_within(file, within)) return std::nullopt;
  const auto content = files::read_utf8_file(file);
  if (!content) return std::nullopt;
  // Only a view moves past the leading marks, so `content` must live until the parse is done.
  std::string_view body = *content;
  while (body.starts_with(kBom)) body.remove_prefix(kBom.size());
  // With exceptions turned off, malformed text comes back as a discarded value, tested next.
  const nlohmann::json doc = nlohmann::json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  // The name can only rule a file out: a non-empty one without "agent" in it, in any letter case,
  // belongs to some other package. A missing, empty or non-string name lets the version decide.
  if (const auto name = doc.find("name"); name != doc.end() && name->is_string()) {
    const auto& n = name->get_ref<const std::string&>();
    if (!n.empty() && text::ascii_lower(n).find("agent") == std::string::npos) return std::nullopt;
  }
  const auto version = doc.find("version");
  if (version == doc.end() || !version->is_string()) return std::nullopt;
  const auto found = agentver::scan_version(version->get_ref<const std::string&>());
  // A major number of 0 counts as no version, here and in version_from_run.
  if (found && found->major != 0) return found;
  return std::nullopt;
}

std::optional<AgentVer> version_from_run(const fs::path& program) {
  runner::Options options;
  options.search_path = false;
  options.deadline = kProbeDeadline;
  auto outcome =
      runner::run(Command{.program = program, .args = {"--version"}, .workdir = {}}, options);
  // The exit status is not looked at: a program that prints its version and then reports failure
  // still counts.
  if (!outcome || outcome->timed_out) return std::nullopt;
  // Joined in place of the output. The search looks only at ASCII digits and dots, which the
  // replacement of invalid UTF-8 never touches, so the raw bytes give the same version.
  std::string joined = std::move(outcome->out);
  // The line break keeps the two streams apart: "1.2" followed directly by "3.4" would read as
  // "1.23.4".
  joined += '\n';
  joined += outcome->err;
  const auto found = agentver::scan_version(joined);
  if (found && found->major != 0) return found;
  return std::nullopt;
}

}  // namespace

// ---- errors ---------------------------------------------------------------------------------

LibraryError LibraryError::not_found(const fs::path& path) {
  return {.kind = Kind::NotFound,
          .subject = text::path_text(path),
          .tool = {},
          .detail = {},
          .error = {}};
}
LibraryError LibraryError::unsupported(std::string sentence) {
  return {.kind = Kind::Unsupported,
          .subject = std::move(sentence),
          .tool = {},
          .detail = {},
          .error = {}};
}
// `subject` holds a path here and a whole sentence in the other overload; message() puts the same
// prefix before either.
LibraryError LibraryError::unsupported(const fs::path& path) {
  return unsupported(text::path_text(path));
}
LibraryError LibraryError::no_agent(const fs::path& path) {
  return {.kind = Kind::NoAgent,
          .subject = text::path_text(path),
          .tool = {},
          .detail = {},
          .error = {}};
}
// `tool` is the label shown to the user, such as the one copy_tree passes, and need not be the
// name of the program that ran.
LibraryError LibraryError::extract(std::string tool, std::string detail) {
  return {.kind = Kind::Extract,
          .subject = {},
          .tool = std::move(tool),
          .detail = std::move(detail),
          .error = {}};
}
LibraryError LibraryError::io(const fs::path& path, std::error_code error) {
  return {
      .kind = Kind::Io, .subject = text::path_text(path), .tool = {}, .detail = {}, .error = error};
}

// Extract reads `tool` and `detail`, Io reads `subject` and `error`, and the other kinds read
// `subject` alone, so each factory must fill what its kind reads here.
std::string LibraryError::message() const {
  switch (kind) {
    case Kind::NotFound:
      return "arquivo não encontrado: " + subject;
    case Kind::Unsupported:
      return "formato não suportado nesta plataforma: " + subject;
    case Kind::NoAgent:
      return "não achei o executável do WebAgent dentro de " + subject;
    case Kind::Extract:
      return "falha ao extrair " + tool + ": " + detail;
    case Kind::Io:
      break;
  }
  return "falha de I/O em " + subject + ": " + error.message();
}

// ---- places and names -----------------------------------------------------------------------

fs::path library_dir() {
  return store::data_dir() / "webagent";
}
fs::path downloads_dir() {
  return store::data_dir() / "downloads";
}

// Compared by whole components: "/d/webagent2/x" is not inside "/d/webagent", though its text
// begins the same way. The root itself counts as inside.
bool is_managed(const fs::path& path, const fs::path& root) {
  const auto inner = normal_components(path);
  const auto outer = normal_components(root);
  // The size test must come first, since std::equal takes its length from `outer` and would
  // otherwise read past the end of a shorter `inner`.
  return outer.size() <= inner.size() && std::equal(outer.begin(), outer.end(), inner.begin());
}

// Only the last extension is dropped, so "WebAgent.exe" and "web-agent.app" match while
// "web-agent-1.0.exe" leaves "web-agent-1.0" and does not.
bool is_agent_name(const fs::path& path) {
  const std::string stem = text::lower_full(text::path_text(last_component(path).stem()));
  return stem == "webagent" || stem == "web-agent" || stem == "web_agent";
}

// The name tested is that of the program inside a bundle, not the bundle's own.
bool is_agent_executable(const fs::path& path) {
  const fs::path program = launcher::resolve_executable(path);
  return is_regular(program) && is_agent_name(program);
}

// ---- the search -----------------------------------------------------------------------------

std::optional<fs::path> find_agent(const fs::path& path, const Within& within) {
  std::error_code ec;
  // A file gives no result, and the start may itself be a link to a folder.
  if (!fs::is_directory(path, ec)) return std::nullopt;
  return walk(path, 0, within);
}

// Below the folder nothing is followed, so only a bundle's program can lead out of `within`.
std::optional<fs::path> walk(const fs::path& folder, unsigned depth, const Within& within) {
  if (depth > kMaxDepth) return std::nullopt;
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return std::nullopt;
  // Subfolders wait until the whole level is listed, so a match at this level wins over a deeper
  // one.
  std::vector<fs::path> folders;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // A listing that fails midway ends here, and the folders gathered so far are still searched.
    if (ec) break;
    const fs::directory_entry& entry = *it;
    std::error_code type_ec;
    // The link itself is examined, not its target, so a linked folder or file matches neither
    // branch below and a cycle of links cannot trap the search.
    const fs::file_status status = entry.symlink_status(type_ec);
    // An entry of unknown type gives up this folder with its subfolders; the calling level goes on
    // with the next sibling.
    if (type_ec) return std::nullopt;
    const fs::path& path = entry.path();
    if (fs::is_directory(status)) {
      if (extension_lower(path.filename()) == "app") {
        const fs::path program = launcher::resolve_executable(path, within);
        // An unchanged path means that no program was found in the bundle, which is then searched
        // like an ordinary folder. Unlike a loose file, a bundle's program may have any name.
        if (program != path && is_regular(program)) return program;
      }
      folders.push_back(path);
    } else if (fs::is_regular_file(status) && is_agent_name(path)) {
      const fs::path name = path.filename();
      // Companions such as "webagent.json" carry a matching stem too, so only a bare name or
      // ".exe" is taken.
      if (!name.has_extension() || extension_lower(name) == "exe") return path;
    }
  }
  // Component-wise order; siblings therefore sort by the bytes of their names.
  std::sort(folders.begin(), folders.end());
  // Depth first: one subfolder is searched to the bottom before its next sibling is opened.
  for (const auto& sub : folders) {
    if (auto found = walk(sub, depth + 1, within)) return found;
  }
  return std::nullopt;
}

// ---- versions -------------------------------------------------------------------------------

std::optional<AgentVer> probe_version(const fs::path& path, const Within& within) {
  const fs::path program = launcher::resolve_executable(path, within);
  // This check stands before everything else, so a program outside `within` is neither run nor
  // used to locate package files.
  if (!is_regular(program) || !files::resolves_within(program, within)) return std::nullopt;
  const fs::path folder = program.parent_path();
  if (!folder.empty()) {
    std::vector<fs::path> places = {folder / "package.json", folder / "resources" / "package.json"};
    const fs::path up = folder.parent_path();
    // Serves bundles: for "X.app/Contents/MacOS/agent" it adds
    // "X.app/Contents/Resources/package.json". The root folder is its own parent, hence the
    // comparison with `folder`.
    if (!up.empty() && up != folder) places.push_back(up / "Resources" / "package.json");
    for (const auto& place : places) {
      if (auto found = version_from_package(place, within)) return found;
    }
  }
  // Last because it starts the program and may wait for the full kProbeDeadline.
  return version_from_run(program);
}

std::optional<AgentVer> version_hint(const fs::path& path) {
  std::vector<fs::path> levels;
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    levels.push_back(part);
  }
  // Only the last four names are looked at: with six levels `first` is 2, and the indexes 5 down
  // to 2 are tried.
  const std::size_t first = levels.size() > 4 ? levels.size() - 4 : 0;
  // `i` stays one above the index, because an unsigned index counting down to 0 would wrap around.
  // The deepest name is tried first and wins.
  for (std::size_t i = levels.size(); i > first; --i) {
    const fs::path& name = levels[i - 1];
    if (name == ".." || name == name.root_path()) continue;
    const auto found = agentver::scan_version(text::path_text(name));
    // Stricter than the package files, where any major but 0 will do: a name with another major is
    // passed over and the search moves up.
    if (found && found->major == 1) return found;
  }
  return std::nullopt;
}

// ---- installed agents -----------------------------------------------------------------------

std::vector<fs::path> discover_installed_in(std::span<const fs::path> app_folders) {
  std::vector<fs::path> candidates;
  // These are guesses at usual places, tested for existence only in the last loop. Their order
  // decides the order of the result.
  for (const auto& apps : app_folders) candidates.push_back(apps / "web-agent.app");
  for (const auto& apps : app_folders) {
    std::error_code ec;
    fs::directory_iterator it(apps / "WebAgent", ec);
    // A missing "WebAgent" folder is normal and just moves on to the next applications folder.
    if (ec) continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) break;
      candidates.push_back(it->path() / "web-agent.app");
    }
  }
  std::vector<fs::path> found;
  for (const auto& candidate : candidates) {
    fs::path program = launcher::resolve_executable(candidate);
    if (!is_regular(program)) continue;
    // Two candidates may lead to the same program; the first one found keeps its place.
    const bool seen = std::any_of(found.begin(), found.end(),
                                  [&](const fs::path& p) { return model::same_path(p, program); });
    if (!seen) found.push_back(std::move(program));
  }
  return found;
}

std::vector<fs::path> discover_installed() {
  const char* home = std::getenv("HOME");
  // A path cannot be built from a null pointer, so an unset HOME is replaced by an empty text.
  const std::array<fs::path, 2> folders = {fs::path("/Applications"),
                                           fs::path(home ? home : "") / "Applications"};
  return discover_installed_in(folders);
}

// ---- MD5 ------------------------------------------------------------------------------------

namespace {

// Lets unique_ptr free the context on every way out of md5_file, the error returns included.
struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

std::string hex(const unsigned char* digest, unsigned size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned i = 0; i < size; ++i) {
    // High half first: the byte 0x3A becomes "3" and then "a".
    out.push_back(kDigits[digest[i] >> 4]);
    out.push_back(kDigits[digest[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::string md5_hex(std::string_view bytes) {
  // Sized for the largest digest OpenSSL offers; `size` receives the length in use, 16 bytes for
  // MD5, which gives 32 digits.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &size, EVP_md5(), nullptr);
  return hex(digest, size);
}

std::expected<std::string, LibraryError> md5_file(const fs::path& path) {
  // Without blocking, so a FIFO or a device never stalls the open.
  const files::Descriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    return std::unexpected(LibraryError::io(path, {errno, std::system_category()}));
  }
  const int fd = file.get();
  struct ::stat status {};
  // Asked of the open descriptor rather than the path, so the type and size belong to the very
  // file that is read, even if the path is replaced meanwhile.
  if (::fstat(fd, &status) != 0) {
    return std::unexpected(LibraryError::io(path, {errno, std::system_category()}));
  }
  if (!S_ISREG(status.st_mode) || status.st_size < 0) {
    // The call succeeded and left no errno to report, so a code is chosen: EISDIR for a folder,
    // EINVAL for a FIFO, a device and the like.
    const int e = S_ISDIR(status.st_mode) ? EISDIR : EINVAL;
    return std::unexpected(LibraryError::io(path, {e, std::system_category()}));
  }
  // The size at this moment limits the reading, so bytes appended later stay out of the digest and
  // a growing file cannot keep the loop going.
  auto left = static_cast<std::uint64_t>(status.st_size);
#ifdef POSIX_FADV_SEQUENTIAL
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
  // Streamed in fixed chunks so that a large installer costs no more memory than a small one.
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) != 1) {
    return std::unexpected(
        LibraryError::io(path, std::make_error_code(std::errc::not_enough_memory)));
  }
  constexpr std::size_t kChunk = std::size_t{1} << 20;
  // The buffer starts uninitialised, which is fine because only the `n` bytes just read reach the
  // digest.
  auto buffer = std::make_unique_for_overwrite<char[]>(kChunk);
  while (left > 0) {
    const ssize_t n =
        ::read(fd, buffer.get(), static_cast<std::size_t>(std::min<std::uint64_t>(left, kChunk)));
    // The file became shorter after its size was taken; without this exit `left` would never reach
    // 0.
    if (n == 0) break;
    if (n < 0) {
      // An interrupted read delivered nothing, so `left` is unchanged and the same read is
      // repeated.
      if (errno == EINTR) continue;
      return std::unexpected(LibraryError::io(path, {errno, std::system_category()}));
    }
    // A read may deliver less than asked, so the count goes down by what really came.
    left -= static_cast<std::uint64_t>(n);
    if (EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n)) != 1) {
      return std::unexpected(LibraryError::io(path, std::make_error_code(std::errc::io_error)));
    }
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest, &size) != 1) {
    return std::unexpected(LibraryError::io(path, std::make_error_code(std::errc::io_error)));
  }
  return hex(digest, size);
}

// ---- external tools -------------------------------------------------------------------------

Command host_command(const Command& command) {
#ifdef __APPLE__
  return command;
#else
  const std::string& program = command.program.native();
  const auto& args = command.args;
  // The tools fill the library without what the import would have to undo: the owners, ACLs,
  // extended attributes (capabilities among them) and file flags of what they copy or unpack.
  if (program == "ditto" && args.size() == 2) {
    // cp keeps no owner or attribute here; it copies ACLs with the mode bits, so the mode comes
    // from the source less the file-creation mask, as for any file this user makes. Links stay
    // links, hard links stay shared. -T: a source folder's content goes into the target, which is
    // made when missing.
    return {.program = "cp",
            .args = {"-R", "--no-dereference", "--preserve=links,timestamps", "-T", "--", args[0],
                     args[1]},
            .workdir = command.workdir};
  }
  if (program == "tar") {
    Command host{.program = "bsdtar",
                 .args = {"--no-same-owner", "--no-acls", "--no-xattrs", "--no-fflags"},
                 .workdir = command.workdir};
    // The added options come first, so callers must write the mode with a dash, as in "-xf":
    // bsdtar takes the dashless form only as its first argument.
    host.args.insert(host.args.end(), args.begin(), args.end());
    return host;
  }
  if (program == "sh" && args.size() >= 2 && args[1] == kRpmLine) {
    // GNU cpio still writes through a link that an earlier member made; libarchive's cpio refuses
    // that, absolute names and ".." by default (and has no such option). Of the rest it can be
    // asked to leave out the owners only.
    Command host = command;
    // Only the script is exchanged; the shell's option before it and any parameters after it stay
    // in place.
    host.args[1] = std::string(kHostRpmLine);
    return host;
  }
  if (program == "hdiutil" && !args.empty() && args.front() == "attach" && args.size() >= 2) {
    const auto mount = std::find(args.begin(), args.end(), "-mountpoint");
    // The folder after "-mountpoint" must exist as an argument and must not be the last one, since
    // the last is taken as the image.
    if (mount != args.end() && std::next(mount) != args.end() &&
        std::next(mount) != args.end() - 1) {
      // The image is unpacked instead of mounted: "attach -mountpoint /m a.dmg" becomes "7z x -y
      // -o/m -- a.dmg". 7z wants the folder joined to "-o".
      return {.program = "7z",
              .args = {"x", "-y", "-o" + *std::next(mount), "--", args.back()},
              .workdir = command.workdir};
    }
  }
  return command;
#endif
}

// Callers hand over the macOS form and must not translate it themselves. A tool that could not be
// run reports the runner's message, one that ran and failed reports its own error output.
std::expected<void, LibraryError> run_extract(std::string_view label, const Command& command) {
  const auto outcome = runner::run(host_command(command));
  if (!outcome)
    return std::unexpected(LibraryError::extract(std::string(label), outcome.error().message()));
  if (outcome->succeeded()) return {};
  return std::unexpected(
      LibraryError::extract(std::string(label), text::trim_ws(text::lossy_utf8(outcome->err))));
}

std::expected<void, LibraryError> copy_tree(const fs::path& source, const fs::path& target) {
#ifndef __APPLE__
  // ditto makes the target's missing parents; cp does not.
  std::error_code ec;
  // The error code is left unread: if the parents are still missing, cp fails and run_extract
  // reports it.
  if (target.has_parent_path()) fs::create_directories(target.parent_path(), ec);
#endif
  return run_extract(
      "a cópia",
      Command{.program = "ditto", .args = {source.native(), target.native()}, .workdir = {}});
}

}  // namespace corvale::library
