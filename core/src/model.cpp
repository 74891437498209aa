/*
 * Turns the operating system kinds to and from text, words validation errors in Portuguese, and
 * edits the lists of versions and environments in Config. Both upsert methods check the incoming
 * record first and touch the list only once it has passed, so a refused record leaves the
 * configuration as it was. An environment may name a version by id, and that version must already
 * be in the list when the environment is stored. Paths are compared by their components, as text,
 * without asking the disk.
 */
#include "model.hpp"

#include <algorithm>
#include <cstdio>

#include "siphash.hpp"
#include "text.hpp"

namespace corvale::model {

std::string_view os_text(OsKind os) {
  switch (os) {
    case OsKind::Windows:
      return "windows";
    case OsKind::Macos:
      return "macos";
    case OsKind::Linux:
      return "linux";
  }
  // Reached only by a value outside the enumerators handled above.
  return "macos";
}

// The exact inverse of os_text: case counts, and unknown text gives nullopt.
std::optional<OsKind> os_from_text(std::string_view text) {
  if (text == "windows") return OsKind::Windows;
  if (text == "macos") return OsKind::Macos;
  if (text == "linux") return OsKind::Linux;
  return std::nullopt;
}

std::string default_channel() {
  return "stable";
}

std::vector<std::string> default_agent_names() {
  return {"web-agent", "web_agent", "webagent"};
}

std::string ValidationError::message() const {
  switch (kind) {
    case Kind::EmptyName:
      return "informe o nome do ambiente";
    case Kind::BadUrl:
      return "a URL precisa começar com http:// ou https://";
    case Kind::VersionNotFound:
      return "versão de WebAgent não encontrada: " + detail;
    case Kind::EmptyExecutable:
      return "o caminho do executável está vazio";
    case Kind::DuplicateName:
      return "já existe um ambiente chamado \"" + detail + "\"";
  }
  return {};
}

namespace {

// A path split the way paths are compared: a root, then the components without empty ones and
// without "." except a leading one.
struct Components {
  // Kept apart because the empty piece before a leading slash is dropped, and "/a" must still
  // differ from "a".
  bool rooted = false;
  // Views into the string given to components(), which must outlive them.
  std::vector<std::string_view> parts;

  bool operator==(const Components&) const = default;
};

Components components(const std::string& native) {
  Components out;
  out.rooted = native.starts_with('/');
  std::string_view rest(native);
  // The index counts raw pieces, dropped ones included: "./a" keeps its ".", while "/./a" loses it
  // because the empty piece before the slash took index 0. "a//./b/" gives "a", "b"; ".." stays as
  // it is.
  for (std::size_t index = 0; !rest.empty(); ++index) {
    const auto slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash + 1);
    if (part.empty() || (part == "." && index > 0)) continue;
    out.parts.push_back(part);
  }
  return out;
}

// Returns a pointer into the vector, const when the list is, or null; adding or removing elements
// may invalidate it.
template <class List>
auto find_by_id(List& list, std::string_view id) -> decltype(&list.front()) {
  auto it = std::find_if(list.begin(), list.end(), [&](const auto& x) { return x.id == id; });
  return it == list.end() ? nullptr : &*it;
}

template <class T>
bool remove_by_id(std::vector<T>& list, std::string_view id) {
  return std::erase_if(list, [&](const T& x) { return x.id == id; }) > 0;
}

}  // namespace

bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  return components(a.native()) == components(b.native());
}

// Written by hand so that executables go through same_path: "/x/agent/" equals "/x/agent". A new
// field must be added here to count.
bool Version::operator==(const Version& other) const {
  return id == other.id && label == other.label && same_path(executable, other.executable) &&
         os == other.os && port == other.port && created_at == other.created_at &&
         managed == other.managed && detected == other.detected;
}

const Environment* Config::environment(std::string_view id) const {
  return find_by_id(environments, id);
}
Environment* Config::environment(std::string_view id) {
  return find_by_id(environments, id);
}
const Version* Config::version(std::string_view id) const {
  return find_by_id(versions, id);
}
Version* Config::version(std::string_view id) {
  return find_by_id(versions, id);
}

std::expected<void, ValidationError> Config::upsert_version(Version version) {
  if (version.executable.empty())
    return std::unexpected(ValidationError{ValidationError::Kind::EmptyExecutable, {}});
  // An existing id is replaced in place and keeps its position; "this->" is needed because the
  // parameter hides the method.
  if (Version* existing = this->version(version.id)) {
    *existing = std::move(version);
  } else {
    versions.push_back(std::move(version));
  }
  return {};
}

std::expected<void, ValidationError> Config::upsert_environment(Environment environment) {
  std::string name = text::trim_ws(environment.name);
  if (name.empty()) return std::unexpected(ValidationError{ValidationError::Kind::EmptyName, {}});
  if (!validate_url(environment.url)) {
    return std::unexpected(ValidationError{ValidationError::Kind::BadUrl, {}});
  }
  if (environment.version_id && !version(*environment.version_id)) {
    return std::unexpected(
        ValidationError{ValidationError::Kind::VersionNotFound, *environment.version_id});
  }
  // Stored names are compared as they stand; only ASCII letters fold.
  for (const Environment& other : environments) {
    // The record's own id is skipped, so saving an environment again under its present name is no
    // duplicate.
    if (other.id != environment.id && text::ascii_iequals(other.name, name)) {
      return std::unexpected(ValidationError{ValidationError::Kind::DuplicateName, name});
    }
  }
  environment.name = std::move(name);
  // validate_url trims only a copy of its own, so the stored URL is trimmed here.
  environment.url = text::trim_ws(environment.url);
  if (Environment* existing = this->environment(environment.id)) {
    *existing = std::move(environment);
  } else {
    environments.push_back(std::move(environment));
  }
  return {};
}

bool Config::remove_environment(std::string_view id) {
  return remove_by_id(environments, id);
}

bool Config::remove_version(std::string_view id) {
  return remove_by_id(versions, id);
}

std::expected<void, ValidationError> validate_url(std::string_view url) {
  const auto bad = std::unexpected(ValidationError{ValidationError::Kind::BadUrl, {}});
  const std::string lowered = text::ascii_lower(text::trim_ws(url));
  if (lowered.empty()) return bad;
  std::string_view rest(lowered);
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return bad;
  }
  const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
  if (host.empty() || host.find(' ') != std::string_view::npos) return bad;
  const bool has_alnum = std::any_of(host.begin(), host.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z');
  });
  if (!has_alnum) return bad;
  return {};
}

std::string new_id(std::string_view text, std::uint64_t n) {
  std::string message = text::lower_full(text);
  // Byte FF occurs in no UTF-8 text, so it marks where the text ends and the number begins.
  message.push_back('\xFF');
  // Lowest byte first on any machine: 258 is appended as 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) message.push_back(static_cast<char>((n >> (8 * i)) & 0xFF));
  const std::uint64_t h = siphash::hash13({0, 0}, message);
  // Sixteen zero-padded digits and the terminator, which the returned string leaves out.
  char out[17];
  std::snprintf(out, sizeof out, "%016llx", static_cast<unsigned long long>(h));
  return std::string(out, 16);
}

}  // namespace corvale::model
