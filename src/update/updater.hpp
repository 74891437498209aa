// The self-update facility: reads a release feed, compares semantic versions, downloads the
// package with per-chunk progress, verifies its minisign signature and installs it.
//
// The release feed is a JSON document:
//   {"version": "0.5.0", "notes": "…", "pub_date": "2026-01-02T03:04:05Z",
//    "platforms": {"linux-x86_64": {"url": "https://…/corvale", "signature": "…"}}}
// "notes" and "pub_date" (RFC 3339) are optional; a feed answered with HTTP 204 offers nothing.
// "signature" is the Base64 text of the package's ".minisig" file (its plain text is accepted as
// well). The trusted comment is a list of tab-separated "key:value" fields; its "version" field
// names the release that was signed and must equal the offered version.
//
// On Linux the package is the program file itself. Installing downloads it straight into a
// temporary file in the program's folder (never whole into memory), verifies the signature over
// that file, flushes it and renames it over the program, so the program is either the old one or
// the new one whole; every refusal removes the temporary file. Nothing downloaded is installed
// before its signature over the exact received bytes has been verified.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "error.hpp"
#include "manifest.hpp"

namespace corvale::updater {

// The facility's own texts are English, like the framework's.
using desktop::Error;

using desktop::SemVer;

// Semantic-version precedence: build metadata is ignored, a pre-release sorts before its release,
// pre-release identifiers compare numerically when both are numbers, else as ASCII text.
int compare(const SemVer& a, const SemVer& b);
// Accepts one leading "v".
std::optional<SemVer> parse_version(std::string_view text);

// Seconds since the Unix epoch of an RFC 3339 date and time, its offset applied.
std::optional<std::int64_t> parse_rfc3339(std::string_view text);

// Parses an absolute URL of any scheme: its normalised text, or the URL parser's description of
// what is wrong.
std::expected<std::string, std::string> parse_url(std::string_view text);

// The platform key looked up in the feed's "platforms", e.g. "linux-x86_64".
std::string default_target();

struct PublicKey {
  std::array<unsigned char, 8> key_id{};
  std::array<unsigned char, 32> key{};
};

// The manifest's key: the Base64 text of a minisign public-key file (comment line, key line), or
// the key line alone.
std::expected<PublicKey, Error> parse_public_key(std::string_view text);

// Verifies a minisign signature over the exact bytes: key id, the signature ("Ed" over the bytes,
// "ED" over their BLAKE2b-512 hash), then the global signature over the trusted comment. When
// `version` is given the trusted comment must state it (its "version" field, compared as semantic
// versions); without `require_version` a comment that states no version is accepted.
std::expected<void, Error> verify(std::string_view bytes, std::string_view signature_text,
                                  const PublicKey& key, std::optional<std::string_view> version,
                                  bool require_version);

// The same over the whole content of an open file, read through a small buffer for a hashed
// signature; a legacy one is checked over a read-only mapping of the file.
std::expected<void, Error> verify_file(int fd, std::string_view signature_text,
                                       const PublicKey& key,
                                       std::optional<std::string_view> version,
                                       bool require_version);

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = false;
  SemVer current;
  std::string target = default_target();
  // The program file that an install replaces; empty means the running program.
  std::filesystem::path executable;
  // Plain HTTP for the feed and the package; never set from the manifest.
  bool allow_insecure_transport = false;
};

inline constexpr std::uint64_t kMaxPackageBytes = 512ull * 1024 * 1024;

// Called for every received chunk of the package with its length and the announced total.
using OnChunk = std::function<void(std::size_t chunk, std::optional<std::uint64_t> total)>;
using OnFinished = std::function<void()>;

// One release found by a check.
class Update {
 public:
  const std::string& version() const { return version_; }
  const std::string& current_version() const { return current_; }
  const std::optional<std::string>& notes() const { return notes_; }
  const std::optional<std::int64_t>& date() const { return date_; }
  const std::string& download_url() const { return url_; }

  // Downloads (the time-out bounds the whole transfer), verifies, installs. On failure the
  // program is untouched.
  std::expected<void, Error> download_and_install(const OnChunk& on_chunk,
                                                  const OnFinished& on_finished) const;
  // The program file that the install replaces.
  std::expected<std::filesystem::path, Error> target_executable() const;

 private:
  friend class Updater;
  std::string version_, current_;
  std::optional<std::string> notes_;
  std::optional<std::int64_t> date_;
  std::string url_, signature_;
  std::chrono::milliseconds timeout_{0};
  Settings settings_;
  PublicKey key_;
};

class Updater {
 public:
  // Asks each endpoint in turn until one answers a feed: an update when its release is newer than
  // the running version, nothing when it is not; the error of the last endpoint otherwise.
  std::expected<std::optional<Update>, Error> check() const;

 private:
  friend class Builder;
  // The feed's release when it is newer than the running version.
  static std::expected<std::optional<Update>, Error> read_feed(const std::string& body,
                                                               const Settings& settings);
  Settings settings_;
  std::chrono::milliseconds timeout_{0};
  PublicKey key_;
};

class Builder {
 public:
  explicit Builder(Settings settings) : settings_(std::move(settings)) {}
  // Replaces the endpoints; refuses an address that is not HTTPS (unless insecure transport is
  // allowed) and keeps the former list then.
  std::expected<void, Error> endpoints(std::vector<std::string> urls);
  // Bounds every request as a whole; zero means none.
  void timeout(std::chrono::milliseconds timeout) { timeout_ = timeout; }
  std::expected<Updater, Error> build() const;

 private:
  Settings settings_;
  std::chrono::milliseconds timeout_{0};
};

// Starts `executable` in place of this process with the same arguments; a process that cannot
// exec ends, so that nobody waits for an answer that cannot come.
[[noreturn]] void restart(const std::filesystem::path& executable);

}  // namespace corvale::updater
