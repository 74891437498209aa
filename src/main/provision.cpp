/*
 * Finds a WebAgent for an environment by going from the cheapest source to the costliest: the
 * version already set, the registered library, the agents installed on the machine, and last the
 * installer offered by the WebApp. ensure_version reads the WebApp once, turns the reading into a
 * requirement, and asks the service to choose again whenever a source has added something. The
 * service mutex is taken afresh for each short step, so nothing pointing into the configuration is
 * kept from one step to the next.
 */
#include "main/provision.hpp"

#include <utility>

#include "main/download.hpp"
#include "main/startup.hpp"

namespace corvale::app {

namespace {

constexpr std::string_view kReading = "Lendo o WebApp para descobrir o WebAgent…";
constexpr std::string_view kSearching = "Procurando WebAgents instalados…";
constexpr std::string_view kChosen = "escolhido automaticamente";
constexpr std::string_view kDownloaded = "baixado do WebApp, guardado na biblioteca e escolhido";

// A page that cannot be told does not stop the provisioning.
void emit(const EventSink& events, std::string_view event, const nlohmann::json& payload) {
  try {
    events.emit(event, payload);
  } catch (...) {
  }
}

void step(const EventSink& events, std::string_view text) {
  emit(events, "activation-step", std::string(text));
}

void state_changed(const EventSink& events) {
  emit(events, "state-changed", nullptr);
}

// One choice under the service mutex, released before the caller goes on.
std::expected<AutoAssign, ApiError> choose(AppState& state, std::string_view id,
                                           const agentver::Requirement& requirement) {
  auto held = lock_service(state);
  if (!held) return std::unexpected(std::move(held.error()));
  // An unmet requirement is not an error here: it comes back inside AutoAssign, so the caller can
  // try another source. Only a service failure becomes an ApiError.
  auto chosen = (*held)->auto_assign(id, requirement);
  if (!chosen) return std::unexpected(ApiError::from(chosen.error()));
  return std::move(*chosen);
}

}  // namespace

agentver::Requirement requirement_for(const agentver::WebAppInfo& info) {
  if (info.agent) return agentver::Requirement::exact(*info.agent);
  if (info.webapp) {
    const agentver::AgentVer& webapp = *info.webapp;
    // The minor number counts only for major 10: 10.2 and 11.0 ask for at least 1.1.0, while 10.1
    // and 9.8 ask for at most 1.0.24. Testing the minor alone would put 9.8 in the newer group.
    if (webapp.major > 10 || (webapp.major == 10 && webapp.minor >= 2)) {
      return agentver::Requirement::at_least({1, 1, 0});
    }
    return agentver::Requirement::at_most({1, 0, 24});
  }
  return agentver::Requirement::unknown();
}

std::string auto_assigned_sentence(const AutoAssign::Assigned& assigned, bool downloaded) {
  return "WebAgent " + assigned.label + " " + std::string(downloaded ? kDownloaded : kChosen) +
         " — " + assigned.reason + ".";
}

ApiError needs_version(const AutoAssign::Unmet& unmet, const std::vector<std::string>& notes) {
  std::string message = "Não consegui escolher o WebAgent sozinho: " + unmet.message + ".";
  if (!notes.empty()) {
    message += " Leitura do WebApp: ";
    // Notes "a" and "b" end the message with " Leitura do WebApp: a; b."; with no notes the whole
    // part is left out.
    for (std::size_t i = 0; i < notes.size(); ++i) {
      if (i > 0) message += "; ";
      message += notes[i];
    }
    message += ".";
  }
  return ApiError{std::move(message), std::string("needs_version"), unmet.best};
}

std::expected<std::optional<std::string>, ApiError> ensure_version(const EventSink& events,
                                                                   AppState& state,
                                                                   std::string_view environment_id,
                                                                   const webapp::Limits& limits) {
  // Copied out of the configuration, because the environment pointer may be used only while the
  // mutex is held.
  std::string url;
  {
    auto held = lock_service(state);
    if (!held) return std::unexpected(std::move(held.error()));
    const Service& service = **held;
    const model::Environment* environment = service.config().environment(environment_id);
    if (environment == nullptr) return std::unexpected(ApiError{"ambiente não encontrado", {}, {}});
    // The id must be set, still registered, and have its executable present. An id that fails any
    // of these falls through to a new choice instead of ending in an error.
    if (environment->version_id && service.config().version(*environment->version_id) != nullptr &&
        !service.missing_executable(environment_id)) {
      return std::nullopt;
    }
    url = environment->url;
  }

  // The WebApp is read without the mutex, so other commands go on meanwhile.
  step(events, kReading);
  webapp::WebAppClient client(url, limits);
  auto [notes, info] = client.inspect_full();
  const agentver::Requirement requirement = requirement_for(info);

  auto succeed = [&](const AutoAssign::Assigned& assigned, bool downloaded) {
    state_changed(events);
    return std::optional<std::string>(auto_assigned_sentence(assigned, downloaded));
  };

  auto chosen = choose(state, environment_id, requirement);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (const auto* assigned = chosen->assigned()) return succeed(*assigned, false);
  // A copy, since `chosen` is overwritten by later attempts while this refusal may still be needed
  // for the final error.
  AutoAssign::Unmet unmet = *chosen->unmet();

  step(events, kSearching);
  // sync_library takes the mutex itself, so none may be held here. When it answers zero the
  // version list gained nothing from it and the earlier refusal stands.
  if (sync_library(state) > 0) {
    state_changed(events);
    chosen = choose(state, environment_id, requirement);
    if (!chosen) return std::unexpected(std::move(chosen.error()));
    if (const auto* assigned = chosen->assigned()) return succeed(*assigned, false);
    unmet = *chosen->unmet();
  }

  bool download_missing = false;
  {
    auto held = lock_service(state);
    if (!held) return std::unexpected(std::move(held.error()));
    // Read only now, so a change of the setting made during the reading or the search still
    // counts.
    download_missing = (*held)->config().settings.download_missing;
  }
  if (!info.offer || !download_missing) return std::unexpected(needs_version(unmet, notes));

  if (auto downloaded = download_offer(events, state, client, *info.offer); !downloaded) {
    return std::unexpected(std::move(downloaded.error()));
  }
  // Sent before the choice, so the page hears of the download even if the choice then fails.
  state_changed(events);
  chosen = choose(state, environment_id, requirement);
  if (!chosen) return std::unexpected(std::move(chosen.error()));
  if (const auto* assigned = chosen->assigned()) return succeed(*assigned, true);
  return std::unexpected(needs_version(*chosen->unmet(), notes));
}

}  // namespace corvale::app
