#include "main/startup.hpp"

#include <memory>
#include <string_view>
#include <thread>
#include <utility>

#include "library.hpp"
#include "library_import.hpp"
#include "update/commands.hpp"

namespace corvale::app {

namespace {

void state_changed(const EventSink& events) {
  try {
    events.emit("state-changed", nullptr);
  } catch (...) {
    // A delivery that fails is no concern of the emitter.
  }
}

}  // namespace

CommandLine parse_command_line(std::span<const char* const> args) {
  CommandLine line;
  for (const char* arg : args) {
    if (std::string_view(arg) == "--automation") line.automation = true;
  }
  return line;
}

std::expected<void, std::string> setup_hook(const desktop::AppHandle& app) {
  auto service = Service::open_default();
  if (!service) return std::unexpected(service.error().message());
  app.manage(std::make_shared<AppState>(std::move(*service)));
  update::register_pending(app);
  try {
    std::thread([app] {
      if (auto state = app.state<AppState>()) startup_task(*state, AppEvents(app));
    }).detach();
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  return {};
}

void startup_task(AppState& state, const EventSink& events) {
  try {
    // The whole repair under one hold: a state command that arrives meanwhile waits for it.
    if (auto held = lock_service(state)) {
      auto repaired = (*held)->repair_library(library::library_dir());
      if (repaired && *repaired > 0) state_changed(events);
    }
    bool keep_library = false;
    {
      auto held = lock_service(state);
      if (!held) return;
      keep_library = (*held)->config().settings.keep_library;
    }
    if (keep_library && sync_library(state) > 0) state_changed(events);
  } catch (...) {
    // The start-up thread's failures are silent; a fault under the mutex has marked it.
  }
}

unsigned sync_library(AppState& state) {
  const auto root = library::library_dir();
  unsigned changed = 0;
  for (const auto& program : library::discover_installed()) {
    // Imports run without the mutex, so other commands go on meanwhile.
    auto imported = library::import(program, root);
    if (!imported) continue;
    auto held = lock_service(state);
    if (!held) break;
    const std::vector<model::Version> before = (*held)->config().versions;
    auto registered = (*held)->register_import(*imported, std::nullopt, std::nullopt);
    if (registered && (*held)->config().versions != before) ++changed;
  }
  return changed;
}

}  // namespace corvale::app
