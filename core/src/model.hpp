// The records of the stored state, the rules that keep them consistent, and their JSON forms.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvale::model {

enum class OsKind : std::uint8_t { Windows = 0, Macos = 1, Linux = 2 };

std::string_view os_text(OsKind os);  // "windows", "macos", "linux"
// The exact lower-case text only.
std::optional<OsKind> os_from_text(std::string_view text);

struct UpdatePrefs {
  bool auto_check = true;
  std::string channel = "stable";
  std::optional<std::string> skipped;

  static UpdatePrefs defaults() { return {}; }
  bool operator==(const UpdatePrefs&) const = default;
};

std::string default_channel();
std::vector<std::string> default_agent_names();

struct Settings {
  std::optional<std::filesystem::path> browser_path;
  bool open_browser = true;
  bool kill_others = true;
  std::uint64_t kill_timeout_ms = 8000;
  std::uint64_t start_timeout_ms = 15000;
  std::vector<std::string> agent_process_names = default_agent_names();
  UpdatePrefs updates;
  bool keep_library = true;
  bool download_missing = true;

  static Settings defaults() { return {}; }
  bool operator==(const Settings&) const = default;
};

struct Version {
  std::string id;
  std::string label;
  std::filesystem::path executable;
  OsKind os = OsKind::Macos;
  std::optional<std::uint16_t> port;
  std::uint64_t created_at = 0;
  bool managed = false;
  std::optional<std::string> detected;

  // Texts byte for byte; the executable component by component (see same_path).
  bool operator==(const Version& other) const;
};

struct Environment {
  std::string id;
  std::string name;
  std::string url;
  std::optional<std::string> version_id;
  bool favorite = false;
  std::optional<std::uint64_t> last_used_at;
  std::string notes;
  std::uint64_t created_at = 0;

  bool operator==(const Environment&) const = default;
};

struct ValidationError {
  enum class Kind { EmptyName, BadUrl, VersionNotFound, EmptyExecutable, DuplicateName };
  Kind kind;
  std::string detail;  // the versionId for VersionNotFound, the trimmed name for DuplicateName

  std::string message() const;
  bool operator==(const ValidationError&) const = default;
};

struct Config {
  std::uint32_t schema = 1;
  Settings settings;
  std::vector<Version> versions;
  std::vector<Environment> environments;

  const Environment* environment(std::string_view id) const;
  Environment* environment(std::string_view id);
  const Version* version(std::string_view id) const;
  Version* version(std::string_view id);

  std::expected<void, ValidationError> upsert_version(Version version);
  std::expected<void, ValidationError> upsert_environment(Environment environment);
  bool remove_environment(std::string_view id);
  bool remove_version(std::string_view id);
};

// Paths compared component by component: repeated and trailing separators and "." components
// other than a leading one make no difference; letter case does.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

std::expected<void, ValidationError> validate_url(std::string_view url);

// 16 lower-case hex digits of SipHash-1-3 (zero key) over lower(text), 0xFF, n little-endian.
std::string new_id(std::string_view text, std::uint64_t n);

// JSON values in declaration order; invalid UTF-8 in paths and names becomes U+FFFD.
nlohmann::ordered_json to_json(const UpdatePrefs& prefs);
nlohmann::ordered_json to_json(const Settings& settings);
nlohmann::ordered_json to_json(const Version& version);
nlohmann::ordered_json to_json(const Environment& environment);
nlohmann::ordered_json to_json(const Config& config);

// The configuration file's form (two-space pretty, no final line feed). The bridge's compact
// form of any value is json_write::compact_text.
std::string to_pretty_text(const Config& config);
// The same with `schema` written in place of the configuration's own.
std::string to_pretty_text(const Config& config, std::uint32_t schema);

// The strict reader of the file form: one failure message and no record on any broken rule.
std::expected<Config, std::string> parse_config(std::string_view text);
// A whole Settings from a value the bridge has already parsed.
std::expected<Settings, std::string> settings_from_value(const nlohmann::json& value);
std::expected<Settings, std::string> settings_from_value(const nlohmann::ordered_json& value);

}  // namespace corvale::model
