// The application manifest compiled into the program (corvale.conf.json at the repository root).
#pragma once

#include <cstdint>
#include <expected>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "acl.hpp"
#include "error.hpp"

namespace corvale::desktop {

// Equality compares all five fields, build text included, so 1.0.0+a and 1.0.0+b are different. No
// ordering is defined.
struct SemVer {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre, build;
  static std::optional<SemVer> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SemVer&, const SemVer&) = default;
};

enum class Theme { system, light, dark };

// The initial values are the manifest's defaults: parse_manifest overwrites a field only when its
// key is present and not null. An empty label is refused there.
struct WindowConfig {
  std::string label;
  bool create = true;
  std::string url = "index.html";
  std::string title;
  int width = 800, height = 600;
  // No value means that the manifest does not give the key, which is not the same as 0.
  std::optional<int> min_width, min_height, max_width, max_height;
  std::optional<int> x, y;
  bool center = false;
  Theme theme = Theme::system;
  bool resizable = true;
  bool decorations = true;
  bool visible = true;
  bool focus = true;
};

struct UpdaterConfig {
  std::vector<std::string> endpoints;
  std::string pubkey;
  bool require_signed_version = false;
  std::string windows_install_mode;
};

struct Manifest {
  std::string product_name;
  // The text as written in the manifest; version is parsed from it, so a change to one does not
  // reach the other.
  std::string version_text;
  SemVer version;
  std::string identifier;
  std::string package_name;
  std::string description;
  std::string authors;
  std::string page_dir;
  std::vector<WindowConfig> windows;
  std::string csp;
  bool freeze_prototype = false;
  bool bridge_inject = false;
  // Starts as an empty object, not null, so it is an object even when the manifest has no plugins
  // section.
  nlohmann::json plugins = nlohmann::json::object();
  UpdaterConfig updater;
  std::string window_icon;
  std::vector<std::string> bundle_icons;
  std::vector<GrantSpec> grants;

  const WindowConfig* window(std::string_view label) const;
};

std::expected<Manifest, Error> parse_manifest(std::string_view json_text);

}  // namespace corvale::desktop
