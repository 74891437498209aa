// Keeping environments, registered versions and the library folder in step: choosing a version
// from what a WebApp requires, registering imports, and repairing library copies at start-up.
#include <system_error>

#include "library.hpp"
#include "service.hpp"
#include "text.hpp"

namespace corvale {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kAlreadySet = "versão já definida no ambiente";
constexpr std::string_view kNoneMeets = ", e nenhuma versão cadastrada atende";
constexpr std::string_view kNoVersionLabel = "sem versão";

// Programs registered outside the library are taken on trust; a library copy only while its agent
// program is there.
bool usable(const model::Version& version) {
  return !version.managed || library::is_agent_executable(version.executable);
}

// The path's components after ".." is resolved lexically, with empty ones and "." dropped.
std::vector<fs::path> components(const fs::path& path) {
  std::vector<fs::path> parts;
  for (const auto& part : path.lexically_normal()) {
    if (!part.empty() && part != ".") parts.push_back(part);
  }
  return parts;
}

// The executable's components below the root, or nothing when it does not lie under it.
std::optional<std::vector<fs::path>> below_root(const fs::path& executable, const fs::path& root) {
  const auto inner = components(executable);
  const auto outer = components(root);
  if (outer.size() > inner.size() || !std::equal(outer.begin(), outer.end(), inner.begin())) {
    return std::nullopt;
  }
  return std::vector<fs::path>(inner.begin() + static_cast<std::ptrdiff_t>(outer.size()),
                               inner.end());
}

bool can_examine(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::symlink_status(path, ec));
}

bool exists_followed(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

bool is_folder(const fs::path& path) {
  std::error_code ec;
  return fs::is_directory(path, ec);
}

// Moves the copy's folder to its version's name; answers the executable's new path, or nothing
// when the folder stays. A program lying directly in the root has no folder of its own, and
// renaming it would rename the program itself.
std::optional<fs::path> move_to_version_folder(const fs::path& executable, const fs::path& root,
                                               const std::string& version) {
  const auto rest = below_root(executable, root);
  if (!rest || rest->size() < 2) return std::nullopt;
  const fs::path old_folder = root / rest->front();
  const fs::path new_folder = root / version;
  if (rest->front() == fs::path(version) || can_examine(new_folder)) return std::nullopt;
  std::error_code ec;
  fs::rename(old_folder, new_folder, ec);
  if (ec) return std::nullopt;
  fs::path moved = new_folder;
  for (auto it = rest->begin() + 1; it != rest->end(); ++it) moved /= *it;
  return moved;
}

}  // namespace

std::expected<AutoAssign, ServiceError> Service::auto_assign(
    std::string_view id, const agentver::Requirement& requirement) {
  const model::Environment* environment = configuration_.environment(id);
  if (environment == nullptr) return std::unexpected(ServiceError{EnvironmentNotFound{}});

  if (environment->version_id) {
    const model::Version* current = configuration_.version(*environment->version_id);
    if (current != nullptr && usable(*current)) {
      return AutoAssign{
          AutoAssign::Assigned{current->id, current->label, std::string(kAlreadySet)}};
    }
  }

  std::vector<model::Version> candidates;
  for (const model::Version& version : configuration_.versions) {
    if (usable(version)) candidates.push_back(version);
  }
  if (const model::Version* chosen =
          agentver::pick_version(candidates, requirement, model::OsKind::Macos)) {
    model::Environment changed = *environment;
    changed.version_id = chosen->id;
    if (auto stored = configuration_.upsert_environment(std::move(changed)); !stored) {
      return std::unexpected(ServiceError{std::move(stored.error())});
    }
    if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
    return AutoAssign{AutoAssign::Assigned{chosen->id, chosen->label, requirement.describe()}};
  }

  AutoAssign::Unmet unmet;
  unmet.message = requirement.describe();
  if (requirement.kind != agentver::Requirement::Kind::Unknown) unmet.message += kNoneMeets;
  // Usable or not: a copy whose program is gone may still be the one the user wants back.
  const model::Version* best = nullptr;
  std::optional<agentver::AgentVer> best_version;
  for (const model::Version& version : configuration_.versions) {
    if (version.os != model::OsKind::Macos) continue;
    const auto number = agentver::version_of(version);
    // An absent number ranks below every number; of equals the later one wins.
    if (best == nullptr || number >= best_version) {
      best = &version;
      best_version = number;
    }
  }
  if (best != nullptr) unmet.best = best->id;
  return AutoAssign{std::move(unmet)};
}

std::expected<model::Version, ServiceError> Service::register_import(
    const library::Imported& imported, std::optional<std::string> label,
    std::optional<std::uint16_t> port) {
  const model::Version* refresh = nullptr;
  for (const model::Version& version : configuration_.versions) {
    if (procs::same_exe(version.executable, imported.executable)) {
      refresh = &version;
      break;
    }
  }
  if (refresh == nullptr && imported.version) {
    if (const auto number = agentver::scan_version(*imported.version)) {
      for (const model::Version& version : configuration_.versions) {
        if (version.os == model::OsKind::Macos && agentver::version_of(version) == number &&
            (!version.managed || !exists_followed(version.executable))) {
          refresh = &version;
          break;
        }
      }
    }
  }

  model::Version record;
  if (refresh != nullptr) {
    record = *refresh;
    record.executable = imported.executable;
    record.detected = imported.version;
    if (port) record.port = port;
    record.managed = true;
  } else {
    std::string name;
    if (label && !text::is_blank(*label)) {
      name = text::trim_ws(*label);
    } else if (imported.version) {
      name = *imported.version;
    } else {
      name = kNoVersionLabel;
    }
    // Two imports of the same name within one millisecond would otherwise share an id, and the
    // second would silently replace the first.
    std::uint64_t stamp = now_ms();
    record.id = model::new_id(name, stamp);
    while (configuration_.version(record.id) != nullptr) record.id = model::new_id(name, ++stamp);
    record.label = std::move(name);
    record.executable = imported.executable;
    record.os = model::OsKind::Macos;
    record.port = port;
    record.created_at = now_ms();
    record.managed = true;
    record.detected = imported.version;
  }
  return upsert_version(std::move(record));
}

std::expected<unsigned, ServiceError> Service::repair_library(const fs::path& root) {
  unsigned repaired = 0;
  for (model::Version& version : configuration_.versions) {
    if (!version.managed) continue;
    const auto number = agentver::version_of(version);
    const bool present = library::is_agent_executable(version.executable);
    if (!number && present) {
      const auto probed = library::probe_version(version.executable);
      if (!probed) continue;
      const std::string found = probed->text();
      if (auto moved = move_to_version_folder(version.executable, root, found)) {
        version.executable = std::move(*moved);
      }
      if (version.label == kNoVersionLabel) version.label = found;
      version.detected = found;
      ++repaired;
    } else if (!present && number) {
      const fs::path folder = root / number->text();
      if (!is_folder(folder)) continue;
      if (auto hit = library::walk(folder, 0)) {
        version.executable = std::move(*hit);
        ++repaired;
      }
    }
  }
  if (repaired > 0) {
    if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
  }
  return repaired;
}

}  // namespace corvale
