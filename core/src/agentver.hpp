// WebAgent version numbers: reading them out of free text, showing and ordering them, what a
// WebApp requires and offers, and which registered version or installer fits. Pure functions only.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "model.hpp"

namespace corvale::agentver {

struct AgentVer {
  std::uint32_t major = 0;
  std::uint32_t minor = 0;
  std::uint32_t patch = 0;

  // The three numbers in decimal joined by "." (1.0.23).
  std::string text() const;

  auto operator<=>(const AgentVer&) const = default;
};

std::string to_string(AgentVer version);

struct Requirement {
  enum class Kind : std::uint8_t { Exact, AtLeast, AtMost, Unknown };

  Kind kind = Kind::Unknown;
  AgentVer version{};  // unused for Unknown

  static Requirement exact(AgentVer v) { return {Kind::Exact, v}; }
  static Requirement at_least(AgentVer v) { return {Kind::AtLeast, v}; }
  static Requirement at_most(AgentVer v) { return {Kind::AtMost, v}; }
  static Requirement unknown() { return {}; }

  // The sentence shown to the user.
  std::string describe() const;
  // Whether a known version meets it; Unknown accepts nothing (there is nothing to compare).
  bool accepts(AgentVer candidate) const;

  bool operator==(const Requirement& other) const {
    return kind == other.kind && (kind == Kind::Unknown || version == other.version);
  }
};

// Reads major.minor[.patch] starting exactly at byte `pos`; parts of more than 5 digits end the
// reading, fewer than two parts give nothing.
std::optional<AgentVer> parse_at(std::string_view text, std::size_t pos);

// The first version in the text; a version starts only where a digit run begins and never right
// after a ".". Every version read from outside goes through here.
std::optional<AgentVer> scan_version(std::string_view text);

// The detected text when it holds a version, else the label.
std::optional<AgentVer> version_of(const model::Version& version);

// The registered version of `os` that best meets the requirement: highest version, a library copy
// above an outside one, the later of two equals; nullptr when none fits.
const model::Version* pick_version(std::span<const model::Version> versions,
                                   const Requirement& requirement, model::OsKind os);

struct AgentInstaller {
  std::string key;   // platform key as the settings document writes it
  std::string name;  // file name as the settings document writes it
  std::string hash;  // expected MD5, ASCII lower case; empty when none was given

  bool operator==(const AgentInstaller&) const = default;
};

struct AgentOffer {
  std::vector<AgentInstaller> installers;
  AgentVer version;

  // The first installer for the most preferred platform key of (os, arch); nullptr when none.
  const AgentInstaller* installer_for(model::OsKind os, std::string_view arch) const;

  bool operator==(const AgentOffer&) const = default;
};

// The platform keys for (os, arch), most preferred first; arch is compared exactly.
std::vector<std::string_view> platform_keys(model::OsKind os, std::string_view arch);

// The WebApp's settings document; nothing when it does not name an agent version.
std::optional<AgentOffer> parse_settings(std::string_view text);

// The first version accepted by `accept` in the short window after one of the needles; earlier
// needles win over earlier positions.
std::optional<AgentVer> version_near(std::string_view text,
                                     std::span<const std::string_view> needles, std::size_t window,
                                     const std::function<bool(const AgentVer&)>& accept);

struct WebAppInfo {
  std::optional<AgentOffer> offer;
  std::optional<AgentVer> webapp;
  std::optional<AgentVer> agent;

  // From the WebApp's version header: its first version, when it looks like a WebApp's (7 to 30).
  static WebAppInfo from_webapp_version(std::string_view header);
  // Field by field: this one's value when present, otherwise the other's.
  WebAppInfo merge(const WebAppInfo& other) const;

  bool empty() const { return !offer && !webapp && !agent; }
  bool operator==(const WebAppInfo&) const = default;
};

// What the WebApp's page names: the WebAgent it expects and its own version.
WebAppInfo inspect_webapp(std::string_view html);

}  // namespace corvale::agentver
