/*
 * Pulls version numbers out of loosely written text and uses them to match installed WebAgent
 * versions with what a WebApp asks for. scan_version walks a text for a plausible start and
 * parse_at reads the number there; settings JSON, HTML, a version header and stored version
 * records go through that pair. What is learnt from separate sources is joined by
 * WebAppInfo::merge, where the left side wins. pick_version then chooses among installed versions
 * by requirement and system, while installer_for chooses among offered files by platform
 * preference. No state is kept between calls, and unusable input gives an empty optional, an empty
 * field or a null pointer.
 */
#include "agentver.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "text.hpp"

namespace corvale::agentver {

namespace {

// Caps a part at 99999, which lets parse_at add up digits in 32 bits without an overflow check.
constexpr std::size_t kMaxDigits = 5;
constexpr std::string_view kBom = "\xEF\xBB\xBF";

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Loops because a text may carry several marks in a row. The result is a view into the caller's
// text.
std::string_view drop_boms(std::string_view text) {
  while (text.starts_with(kBom)) text.remove_prefix(kBom.size());
  return text;
}

bool is_continuation(char c) {
  // The top two bits of a continuation byte are 10. In "é" (C3 A9), A9 masks to 80 and counts,
  // while C3 masks to C0 and does not.
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Length of the UTF-8 character that starts at `pos` (1 for a stray byte).
std::size_t char_length(std::string_view text, std::size_t pos) {
  std::size_t end = pos + 1;
  while (end < text.size() && is_continuation(text[end])) ++end;
  return end - pos;
}

bool webapp_like(const AgentVer& v) {
  // Both bounds are inclusive: 12.1.2310 passes, 2.1.0 does not.
  return v.major >= 7 && v.major <= 30;
}

}  // namespace

std::string AgentVer::text() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(patch);
}

std::string to_string(AgentVer version) {
  return version.text();
}

std::string Requirement::describe() const {
  switch (kind) {
    case Kind::Exact:
      return "o WebApp pede o WebAgent " + version.text();
    case Kind::AtLeast:
      return "o WebApp exige WebAgent " + version.text() + " ou superior";
    case Kind::AtMost:
      return "o WebApp exige WebAgent até " + version.text();
    case Kind::Unknown:
      break;
  }
  return "o WebApp não informou a versão de WebAgent";
}

bool Requirement::accepts(AgentVer candidate) const {
  switch (kind) {
    case Kind::Exact:
      return candidate == version;
    case Kind::AtLeast:
      return candidate >= version;
    case Kind::AtMost:
      return candidate <= version;
    // Accepts nothing, which is why pick_version deals with Unknown before it calls this.
    case Kind::Unknown:
      break;
  }
  return false;
}

std::optional<AgentVer> parse_at(std::string_view text, std::size_t pos) {
  std::array<std::uint32_t, 3> parts{};
  std::size_t count = 0;
  std::size_t i = pos;
  while (count < parts.size()) {
    std::size_t end = i;
    while (end < text.size() && is_digit(text[end])) ++end;
    const std::size_t digits = end - i;
    // An overlong part ends the reading but keeps the parts before it, so "1.2.123456" gives
    // 1.2.0.
    if (digits == 0 || digits > kMaxDigits) break;
    std::uint32_t value = 0;
    for (std::size_t k = i; k < end; ++k)
      value = value * 10 + static_cast<std::uint32_t>(text[k] - '0');
    parts[count++] = value;
    if (count == parts.size()) break;
    // A dot continues the number only when a digit follows, so the full stop in "versão 2.1." is
    // left out.
    if (end + 1 < text.size() && text[end] == '.' && is_digit(text[end + 1])) {
      i = end + 1;
    } else {
      break;
    }
  }
  if (count < 2) return std::nullopt;
  return AgentVer{parts[0], parts[1], count == 3 ? parts[2] : 0};
}

std::optional<AgentVer> scan_version(std::string_view text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!is_digit(text[i])) continue;
    // Starts only at the head of a number. Without this, "123456.7.8", refused at its first digit
    // for length, would be read from the second as 23456.7.8.
    if (i > 0 && (is_digit(text[i - 1]) || text[i - 1] == '.')) continue;
    if (auto v = parse_at(text, i)) return v;
  }
  return std::nullopt;
}

std::optional<AgentVer> version_of(const model::Version& version) {
  // The detected text takes precedence; the label serves when it is absent or holds no readable
  // version.
  if (version.detected) {
    if (auto v = scan_version(*version.detected)) return v;
  }
  return scan_version(version.label);
}

// The result points into `versions`, so it lasts only as long as the caller's storage.
const model::Version* pick_version(std::span<const model::Version> versions,
                                   const Requirement& requirement, model::OsKind os) {
  if (requirement.kind == Requirement::Kind::Unknown) {
    const model::Version* only = nullptr;
    for (const auto& v : versions) {
      if (v.os != os) continue;
      // With no requirement to judge by, a second version for this system makes the choice
      // ambiguous, so none is returned.
      if (only) return nullptr;
      only = &v;
    }
    return only;
  }
  // The highest accepted version wins, and `managed` decides between equals: a managed 2.1.3 beats
  // an unmanaged 2.1.3, but an unmanaged 2.1.4 beats both.
  const model::Version* best = nullptr;
  AgentVer best_version{};
  for (const auto& v : versions) {
    if (v.os != os) continue;
    const auto found = version_of(v);
    if (!found || !requirement.accepts(*found)) continue;
    // ">=" so that the later of two equal candidates wins.
    if (!best || std::pair(*found, v.managed) >= std::pair(best_version, best->managed)) {
      best = &v;
      best_version = *found;
    }
  }
  return best;
}

// Keys come in order of preference. An architecture that is not recognised is treated as x64,
// which on Windows includes arm64.
std::vector<std::string_view> platform_keys(model::OsKind os, std::string_view arch) {
  const bool arm = arch == "arm64" || arch == "aarch64";
  switch (os) {
    case model::OsKind::Windows:
      if (arch == "x86") return {"windows_x86"};
      return {"windows_x64", "windows_x86"};
    case model::OsKind::Macos:
      if (arm) return {"darwin_universal", "darwin_arm64"};
      return {"darwin_universal", "darwin_x64"};
    case model::OsKind::Linux:
      if (arm) return {"linux_arm64_deb", "linux_arm64_rpm"};
      return {"linux_x64_deb", "linux_x64_rpm"};
  }
  return {};
}

const AgentInstaller* AgentOffer::installer_for(model::OsKind os, std::string_view arch) const {
  // Keys form the outer loop so that preference outranks file order: on Linux x64 the deb is
  // returned even if the rpm is listed first.
  for (std::string_view key : platform_keys(os, arch)) {
    for (const auto& installer : installers) {
      if (installer.key == key) return &installer;
    }
  }
  return nullptr;
}

std::optional<AgentOffer> parse_settings(std::string_view text) {
  // The parser demands exactly one value with only JSON whitespace around it.
  const nlohmann::json doc = nlohmann::json::parse(drop_boms(text), nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  const auto agent = doc.find("agent");
  if (agent == doc.end() || !agent->is_object()) return std::nullopt;
  const auto version_field = agent->find("version");
  if (version_field == agent->end() || !version_field->is_string()) return std::nullopt;
  const auto version = scan_version(version_field->get_ref<const std::string&>());
  if (!version) return std::nullopt;

  // From here on the version alone makes a valid offer: missing files leave the list empty, and a
  // bad entry drops only itself.
  AgentOffer offer{.installers = {}, .version = *version};
  const auto files = agent->find("files");
  if (files == agent->end() || !files->is_object()) return offer;
  // nlohmann keeps object members in ascending byte order of their names.
  for (const auto& [key, file] : files->items()) {
    if (!file.is_object()) continue;
    const auto name = file.find("name");
    if (name == file.end() || !name->is_string()) continue;
    AgentInstaller installer{.key = key, .name = name->get<std::string>(), .hash = {}};
    // The hash is optional; an installer without a string hash is kept with an empty one.
    if (const auto hash = file.find("hash"); hash != file.end() && hash->is_string()) {
      installer.hash = text::ascii_lower(hash->get_ref<const std::string&>());
    }
    // A name is appended to the WebApp's address: one that leaves its folder is no installer.
    const std::string& n = installer.name;
    // The test is broad: "setup..exe" is dropped too, though it names no other folder.
    if (n.find('/') != std::string::npos || n.find('\\') != std::string::npos ||
        n.find("..") != std::string::npos) {
      continue;
    }
    offer.installers.push_back(std::move(installer));
  }
  return offer;
}

std::optional<AgentVer> version_near(std::string_view text,
                                     std::span<const std::string_view> needles, std::size_t window,
                                     const std::function<bool(const AgentVer&)>& accept) {
  // Each needle searches the whole text before the next is tried, so a late match of the first
  // beats an early match of the second.
  for (std::string_view needle : needles) {
    std::size_t from = 0;
    while (from <= text.size()) {
      const std::size_t at = text.find(needle, from);
      if (at == std::string_view::npos) break;
      const std::size_t start = at + needle.size();
      // An empty needle matches at every character; step over one so the search moves on.
      from = needle.empty() ? (at < text.size() ? at + char_length(text, at) : text.size() + 1)
                            : start;
      // The window counts bytes, so its end is moved back when it would cut a character in two.
      std::size_t end = std::min(text.size(), start + window);
      while (end > start && end < text.size() && is_continuation(text[end])) --end;
      std::string_view win = text.substr(start, end - start);
      // Stops at a line break or tag, so that a number from another line or element is not
      // credited to this needle.
      win = win.substr(0, win.find_first_of("\n<>"));
      if (win.empty()) continue;
      // Only the first version in the window is tested; if it is refused, the search goes on at
      // the needle's next occurrence.
      const auto found = scan_version(win);
      if (!found) continue;
      if (accept(*found)) return found;
    }
  }
  return std::nullopt;
}

WebAppInfo inspect_webapp(std::string_view html) {
  static constexpr std::array<std::string_view, 4> kAgentNeedles = {"web-agent", "webagent",
                                                                    "web_agent", "web agent"};
  static constexpr std::array<std::string_view, 3> kWebAppNeedles = {"webapp", "web-app",
                                                                     "web_app"};
  // The needles are lower case, so the page must be too.
  const std::string lowered = text::lower_full(html);
  WebAppInfo info;
  // Takes 1.0 to 1.9 only: "web-agent-1.0.21.exe" gives 1.0.21, while 1.10.0 is passed over.
  info.agent = version_near(lowered, kAgentNeedles, 48,
                            [](const AgentVer& v) { return v.major == 1 && v.minor < 10; });
  info.webapp = version_near(lowered, kWebAppNeedles, 40, webapp_like);
  return info;
}

WebAppInfo WebAppInfo::from_webapp_version(std::string_view header) {
  WebAppInfo info;
  // A version outside the WebApp range leaves the field empty, so a later merge can still fill it.
  if (const auto v = scan_version(header); v && webapp_like(*v)) info.webapp = v;
  return info;
}

// Works field by field and is not symmetric: `other` only fills the gaps.
WebAppInfo WebAppInfo::merge(const WebAppInfo& other) const {
  return WebAppInfo{
      .offer = offer ? offer : other.offer,
      .webapp = webapp ? webapp : other.webapp,
      .agent = agent ? agent : other.agent,
  };
}

}  // namespace corvale::agentver
