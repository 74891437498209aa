// The core's root module: the clock, and the `Service`, the one door through which the desktop
// layer reads and changes the stored state. Every change is saved whole before it returns; a save
// that fails is reported and the change stays in memory for the next save to write.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agentver.hpp"
#include "launcher.hpp"
#include "library_import.hpp"
#include "model.hpp"
#include "procs.hpp"
#include "store.hpp"

namespace corvale {

// Milliseconds since the Unix epoch by the system clock; 0 while the clock stands before it.
std::uint64_t now_ms();

struct EnvironmentNotFound {
  bool operator==(const EnvironmentNotFound&) const = default;
};

// A store, validation or launch failure shown with its own text, or an unknown environment.
struct ServiceError {
  enum class Kind : std::uint8_t { Storage, Validation, Launch, EnvironmentNotFound };

  std::variant<store::StoreError, model::ValidationError, launcher::LaunchError,
               EnvironmentNotFound>
      error;

  Kind kind() const { return static_cast<Kind>(error.index()); }
  std::string message() const;
};

struct ViewState {
  model::Config configuration;
  std::vector<procs::ProcInfo> running;  // the agent processes, in the snapshot's order
  std::string path;                      // the configuration file, lossy UTF-8
  std::optional<std::string> warning;
};

struct ActivationInputs {
  model::Environment environment;
  model::Version version;  // its executable already resolved out of a bundle
  model::Settings settings;
};

struct AutoAssign {
  struct Assigned {
    std::string version_id;
    std::string label;
    std::string reason;
    bool operator==(const Assigned&) const = default;
  };
  struct Unmet {
    std::string message;
    std::optional<std::string> best;  // the id the user may confirm instead
    bool operator==(const Unmet&) const = default;
  };

  std::variant<Assigned, Unmet> outcome;

  const Assigned* assigned() const { return std::get_if<Assigned>(&outcome); }
  const Unmet* unmet() const { return std::get_if<Unmet>(&outcome); }
  bool operator==(const AutoAssign&) const = default;
};

// Not synchronised: the desktop layer keeps the one instance behind its service mutex. Everything
// returned is a copy, usable after the mutex is released.
class Service {
 public:
  static std::expected<Service, ServiceError> open(std::filesystem::path path,
                                                   std::unique_ptr<launcher::System> system);
  // "config.json" in the data directory, acting on the real machine.
  static std::expected<Service, ServiceError> open_default();

  // Read freely under the mutex; changed only through the operations below.
  const model::Config& config() const { return configuration_; }
  const store::Store& store() const { return store_; }
  const std::optional<std::string>& warning() const { return warning_; }
  const launcher::System& system() const { return *system_; }

  ViewState view_state() const;
  // The agents running now, from a fresh process snapshot.
  std::vector<procs::ProcInfo> running_agents() const;

  std::expected<model::Environment, ServiceError> upsert_environment(
      model::Environment environment);
  std::expected<bool, ServiceError> remove_environment(std::string_view id);
  std::expected<bool, ServiceError> toggle_favorite(std::string_view id);
  std::expected<model::Version, ServiceError> upsert_version(model::Version version);
  // Environments that used the removed version lose their versionId.
  std::expected<bool, ServiceError> remove_version(std::string_view id);
  std::expected<void, ServiceError> save_settings(model::Settings settings);

  // True only for an environment whose version is a library copy whose agent program is gone.
  bool missing_executable(std::string_view id) const;
  std::expected<ActivationInputs, ServiceError> prepare_activation(std::string_view id) const;
  // Stamps lastUsedAt; the file is written even when no environment has that id.
  std::expected<void, ServiceError> finish_activation(std::string_view id);

  // Keeps a usable assigned version, else picks one from the usable versions for macOS.
  std::expected<AutoAssign, ServiceError> auto_assign(std::string_view id,
                                                      const agentver::Requirement& requirement);
  // Refreshes the registration of the same program (or of a stale one of the same version), or
  // registers a new library copy.
  std::expected<model::Version, ServiceError> register_import(const library::Imported& imported,
                                                              std::optional<std::string> label,
                                                              std::optional<std::uint16_t> port);
  // Names unversioned library copies by their probed version and finds moved agent programs;
  // answers how many versions were repaired.
  std::expected<unsigned, ServiceError> repair_library(const std::filesystem::path& root);

 private:
  Service(store::Store store, model::Config configuration, std::optional<std::string> warning,
          std::unique_ptr<launcher::System> system)
      : store_(std::move(store)),
        configuration_(std::move(configuration)),
        warning_(std::move(warning)),
        system_(std::move(system)) {}

  std::expected<void, ServiceError> save() const;

  store::Store store_;
  model::Config configuration_;
  std::optional<std::string> warning_;
  std::unique_ptr<launcher::System> system_;
};

}  // namespace corvale
