// Start-up: the setup hook that opens the service and registers the shared state, the start-up
// thread's repair and sync of the library, and the import of the installed WebAgents.
#pragma once

#include <expected>
#include <span>
#include <string>

#include "handle.hpp"
#include "main/ports.hpp"
#include "main/state.hpp"

namespace corvale::app {

// What the program's command line asks for.
struct CommandLine {
  bool automation = false;  // a WebDriver client may drive the window
};

// Reads the arguments after the program's name. "--automation" is the only one it knows; any other
// is left alone, as before there were options, since a launcher may add arguments of its own.
CommandLine parse_command_line(std::span<const char* const> args);

// Opens the service on the default data directory, registers AppState and the update state and
// starts the start-up thread. The failure text ends the start-up.
std::expected<void, std::string> setup_hook(const desktop::AppHandle& app);

// The start-up thread's work: repairs the library, then, when keepLibrary is on, imports the
// installed agents, emitting "state-changed" after each step that changed something. Never
// throws; a broken service mutex skips what needs it.
void startup_task(AppState& state, const EventSink& events);

// Imports every installed WebAgent into the library and registers it; answers how many
// registrations changed the version list. The caller must not hold the service mutex.
unsigned sync_library(AppState& state);

}  // namespace corvale::app
