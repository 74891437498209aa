// Corvale's WebAgent library: where it lives, how a WebAgent program is recognised and found inside
// a folder or bundle, how its version is learnt, which agents are installed, MD5, and the runner of
// the external tools that fill the library.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "agentver.hpp"
#include "runner.hpp"

namespace corvale::library {

namespace fs = std::filesystem;

struct LibraryError {
  enum class Kind : std::uint8_t { NotFound, Unsupported, NoAgent, Extract, Io };

  Kind kind = Kind::Io;
  // NotFound, NoAgent, Io: a path as displayed text; Unsupported: a sentence or a path.
  std::string subject;
  std::string tool;       // Extract: the label of the failed step
  std::string detail;     // Extract: the system's error or the tool's trimmed error output
  std::error_code error;  // Io: the system's error

  static LibraryError not_found(const fs::path& path);
  static LibraryError unsupported(std::string sentence);
  static LibraryError unsupported(const fs::path& path);
  static LibraryError no_agent(const fs::path& path);
  static LibraryError extract(std::string tool, std::string detail);
  static LibraryError io(const fs::path& path, std::error_code error);

  std::string message() const;
  bool operator==(const LibraryError&) const = default;
};

// The sentences an import refuses with (carried in Unsupported).
inline constexpr std::string_view kPkgSentence =
    "instalador .pkg — instale-o uma vez e importe o web-agent.app instalado";
inline constexpr std::string_view kExeSentence =
    "instalador .exe desconhecido — use o .msi da TOTVS ou aponte para o web-agent.exe já "
    "instalado";

// The data directory joined with "webagent" / "downloads"; computed on every call, not created.
fs::path library_dir();
fs::path downloads_dir();

// True when the root's components lead the path's, after ".." is resolved lexically in both; an
// empty component (a trailing separator) and "." count for nothing.
bool is_managed(const fs::path& path, const fs::path& root);

// The last component's stem, fully lower-cased, is "webagent", "web-agent" or "web_agent".
bool is_agent_name(const fs::path& path);
// The program the path resolves to (bundles included) is an existing regular file so named.
bool is_agent_executable(const fs::path& path);

// Where the files of a search or a probe may lie once links are resolved: anywhere when empty,
// else inside this folder, given resolved (what an archive unpacked: its links must not lead to
// the rest of the disk). A program or package.json whose links lead out of it counts as absent.
using Within = fs::path;

// A WebAgent program inside a folder (links followed for the folder itself, never below it).
std::optional<fs::path> find_agent(const fs::path& path, const Within& within = {});
// The search behind find_agent: this folder's entries first, then its subfolders in sorted order,
// down to depth 6; links among the entries are never followed.
std::optional<fs::path> walk(const fs::path& folder, unsigned depth, const Within& within = {});

// The program's version from a package.json beside it, else from its "--version" output (6 s),
// of which the first runner::kMaxKept bytes of each stream count.
std::optional<agentver::AgentVer> probe_version(const fs::path& path, const Within& within = {});
// A 1.x version in the names of the path or its three nearest ancestors.
std::optional<agentver::AgentVer> version_hint(const fs::path& path);

// The programs of the WebAgents installed under /Applications and ~/Applications.
std::vector<fs::path> discover_installed();
// The same search over the given application folders, in their order.
std::vector<fs::path> discover_installed_in(std::span<const fs::path> app_folders);

// 32 lower-case hexadecimal digits.
std::string md5_hex(std::string_view bytes);
// Of a regular file only (links followed), over the bytes it reports holding when opened: a /proc
// file gives the digest of nothing, a file that grows meanwhile stops there. Anything else, or a
// read that fails, is an Io error.
std::expected<std::string, LibraryError> md5_file(const fs::path& path);

using Command = runner::Command;

// The RPM pipeline; the package reaches the shell only as its first positional parameter.
inline constexpr std::string_view kRpmLine =
    "rpm2cpio \"$1\" | cpio -idm --quiet --no-absolute-filenames";

// The RPM pipeline as other systems run it, with libarchive's cpio.
inline constexpr std::string_view kHostRpmLine =
    "rpm2cpio \"$1\" | bsdcpio -idm --quiet --no-preserve-owner";

// The command this host runs for a command written for macOS: on other systems "ditto" becomes a
// recursive "cp" that keeps links and times but no owners, ACLs or attributes, "tar" becomes
// "bsdtar" that restores none of those nor file flags, "hdiutil attach … -mountpoint M SRC"
// becomes "7z x -y -oM -- SRC" and the RPM pipeline's cpio becomes libarchive's bsdcpio, which
// keeps no owners. Anything else is returned unchanged.
Command host_command(const Command& command);

// Runs the tool (translated by host_command) to its end with null input; Extract on failure, with
// the tool's trimmed error output or the system's error when it cannot be started.
std::expected<void, LibraryError> run_extract(std::string_view label, const Command& command);

// "ditto SOURCE TARGET": a folder's content into TARGET (created as needed), a file to TARGET.
std::expected<void, LibraryError> copy_tree(const fs::path& source, const fs::path& target);

}  // namespace corvale::library
