/*
 * Finds the page's calls by name in a fixed table and runs the matching function. The framework
 * enters through dispatch_command, which checks the name, builds a context over the running
 * application and passes both to dispatch. State commands are answered before dispatch returns;
 * the other entries receive the call and the context themselves and see to their own answer.
 */
#include "main/commands.hpp"

#include <algorithm>
#include <memory>

#include "main/data_commands.hpp"
#include "main/long_commands.hpp"
#include "update/commands.hpp"

namespace corvale::app {

namespace {

using StateCommand = Reply (*)(AppState&, const desktop::Call&);

// A state command runs to completion here and answers before the handler returns.
template <StateCommand command>
void run_state_command(desktop::Call& call, const CommandContext& context) {
  // A null state means that no AppState is there yet; the call still gets an answer instead of a
  // dereference.
  if (!context.state) {
    answer(call.responder, reject(ApiError{"o Corvale ainda não terminou de iniciar", {}, {}}));
    return;
  }
  answer(call.responder, command(*context.state, call));
}

// A new command needs the 17 raised here and at both places that name command_table's type. With
// fewer entries than 17 the code still compiles, and the rest have an empty name and a null run.
const std::array<CommandEntry, 17> kTable{{
    {"get_state", run_state_command<get_state>},
    {"save_environment", run_state_command<save_environment>},
    {"delete_environment", run_state_command<delete_environment>},
    {"save_version", run_state_command<save_version>},
    {"delete_version", run_state_command<delete_version>},
    {"toggle_favorite", run_state_command<toggle_favorite>},
    {"save_settings", run_state_command<save_settings>},
    {"activate", activate},
    {"pick_executable", pick_executable},
    {"import_webagent", import_webagent},
    {"scan_installed", scan_installed},
    {"probe_version", probe_version},
    {"update_install", update::update_install},
    {"update_check", update::update_check},
    {"update_skip", update::update_skip},
    {"update_set_prefs", update::update_set_prefs},
    {"update_status", update::update_status},
}};

}  // namespace

const std::array<CommandEntry, 17>& command_table() {
  return kTable;
}

const CommandEntry* find_command(std::string_view name) {
  const auto it = std::ranges::find(kTable, name, &CommandEntry::name);
  return it == kTable.end() ? nullptr : &*it;
}

bool dispatch(desktop::Call& call, const CommandContext& context) {
  const CommandEntry* entry = find_command(call.command);
  if (entry == nullptr) return false;
  entry->run(call, context);
  return true;
}

CommandContext app_context(const desktop::AppHandle& app) {
  return CommandContext{
      .state = app.state<AppState>(),
      .events = std::make_shared<AppEvents>(app),
      .dialog = std::make_shared<AppFileDialog>(app),
      .restarter = std::make_shared<AppRestarter>(app),
      .runtime = &app.runtime(),
  };
}

bool dispatch_command(desktop::Call& call) {
  // Looked up first so that an unknown name does not build a context; dispatch then repeats the
  // search.
  if (find_command(call.command) == nullptr) return false;
  return dispatch(call, app_context(call.app));
}

}  // namespace corvale::app
