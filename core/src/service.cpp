/*
 * Holds the configuration in memory and writes it back through the store. Opening loads the file
 * once; a change then edits configuration_ first and calls save() after it, so a failed write
 * reports an error without undoing the edit. Removing an id that is not there skips the write.
 * Activation takes two calls: prepare_activation copies out what a launch needs, and
 * finish_activation looks the environment up again by id and stamps it.
 */
#include "service.hpp"

#include <chrono>

#include "library.hpp"
#include "text.hpp"

namespace corvale {

namespace fs = std::filesystem;

std::uint64_t now_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  // A negative count cast to unsigned would wrap to a huge timestamp.
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

std::string ServiceError::message() const {
  // Needs an overload for each alternative of the variant; one added there without its text here
  // does not compile.
  struct Visitor {
    std::string operator()(const store::StoreError& e) const { return e.message(); }
    std::string operator()(const model::ValidationError& e) const { return e.message(); }
    std::string operator()(const launcher::LaunchError& e) const { return e.message(); }
    std::string operator()(const EnvironmentNotFound&) const { return "ambiente não encontrado"; }
  };
  return std::visit(Visitor{}, error);
}

namespace {

// Wraps one of the variant's alternatives so that it converts to whichever expected the caller
// returns. An error from save() is already a ServiceError and is passed on without this.
template <class E>
std::unexpected<ServiceError> failure(E error) {
  return std::unexpected(ServiceError{std::move(error)});
}

}  // namespace

std::expected<Service, ServiceError> Service::open(fs::path path,
                                                   std::unique_ptr<launcher::System> system) {
  store::Store store(std::move(path));
  auto loaded = store.load();
  // A file that cannot be read stops the opening; one that does not parse but could be copied
  // aside arrives as defaults with a warning.
  if (!loaded) return failure(std::move(loaded.error()));
  return Service(std::move(store), std::move(loaded->config), std::move(loaded->warning),
                 std::move(system));
}

std::expected<Service, ServiceError> Service::open_default() {
  return open(store::data_dir() / "config.json", std::make_unique<launcher::RealSystem>());
}

std::expected<void, ServiceError> Service::save() const {
  if (auto saved = store_.save(configuration_); !saved) return failure(std::move(saved.error()));
  return {};
}

std::vector<procs::ProcInfo> Service::running_agents() const {
  // The names come from the current settings, so a change made by save_settings applies from the
  // next call.
  return procs::find_agents(system_->snapshot(), configuration_.settings.agent_process_names);
}

ViewState Service::view_state() const {
  return ViewState{
      .configuration = configuration_,
      .running = running_agents(),
      .path = text::path_text(store_.path()),
      .warning = warning_,
  };
}

std::expected<model::Environment, ServiceError> Service::upsert_environment(
    model::Environment environment) {
  const std::string id = environment.id;
  if (auto stored = configuration_.upsert_environment(environment); !stored) {
    return failure(std::move(stored.error()));
  }
  if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
  // Looked up again by id so that the caller gets the record as the configuration holds it; the
  // argument is answered only if that id finds nothing.
  if (const model::Environment* now = configuration_.environment(id)) return *now;
  return environment;
}

std::expected<bool, ServiceError> Service::remove_environment(std::string_view id) {
  if (!configuration_.remove_environment(id)) return false;
  if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
  return true;
}

std::expected<bool, ServiceError> Service::toggle_favorite(std::string_view id) {
  model::Environment* environment = configuration_.environment(id);
  if (environment == nullptr) return failure(EnvironmentNotFound{});
  environment->favorite = !environment->favorite;
  const bool favorite = environment->favorite;
  if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
  return favorite;
}

std::expected<model::Version, ServiceError> Service::upsert_version(model::Version version) {
  const std::string id = version.id;
  if (auto stored = configuration_.upsert_version(version); !stored) {
    return failure(std::move(stored.error()));
  }
  if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
  if (const model::Version* now = configuration_.version(id)) return *now;
  return version;
}

std::expected<bool, ServiceError> Service::remove_version(std::string_view id) {
  if (!configuration_.remove_version(id)) return false;
  // Clearing the references before the save puts them in the same write as the removal. The id is
  // still compared here, after the removal, so it must not view a string owned by the removed
  // version or by an environment.
  for (model::Environment& environment : configuration_.environments) {
    if (environment.version_id && *environment.version_id == id) environment.version_id.reset();
  }
  if (auto saved = save(); !saved) return std::unexpected(std::move(saved.error()));
  return true;
}

std::expected<void, ServiceError> Service::save_settings(model::Settings settings) {
  configuration_.settings = std::move(settings);
  return save();
}

bool Service::missing_executable(std::string_view id) const {
  const model::Environment* environment = configuration_.environment(id);
  if (environment == nullptr || !environment->version_id) return false;
  const model::Version* version = configuration_.version(*environment->version_id);
  // A version that is not managed is not checked at all, so false does not prove that its program
  // exists.
  if (version == nullptr || !version->managed) return false;
  return !library::is_agent_executable(version->executable);
}

std::expected<ActivationInputs, ServiceError> Service::prepare_activation(
    std::string_view id) const {
  const model::Environment* environment = configuration_.environment(id);
  if (environment == nullptr) return failure(EnvironmentNotFound{});
  if (!environment->version_id) return failure(launcher::LaunchError::no_version());
  const model::Version* version = configuration_.version(*environment->version_id);
  if (version == nullptr) {
    return failure(launcher::LaunchError::version_not_found(*environment->version_id));
  }
  // The resolved path goes into a copy; the stored version keeps the executable path it was
  // registered with.
  model::Version resolved = *version;
  resolved.executable = launcher::resolve_executable(version->executable);
  return ActivationInputs{*environment, std::move(resolved), configuration_.settings};
}

std::expected<void, ServiceError> Service::finish_activation(std::string_view id) {
  // The environment may have been removed since prepare_activation, so a missing one is skipped
  // and is no error.
  if (model::Environment* environment = configuration_.environment(id)) {
    environment->last_used_at = now_ms();
  }
  return save();
}

}  // namespace corvale
