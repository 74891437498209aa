// The command table: routes each call of the page to one of the seventeen commands.
#pragma once

#include <array>
#include <string_view>

#include "handle.hpp"
#include "main/state.hpp"

namespace corvale::app {

using CommandFn = void (*)(desktop::Call& call, const CommandContext& context);

struct CommandEntry {
  std::string_view name;
  CommandFn run;
};

// The seventeen commands in their fixed order.
const std::array<CommandEntry, 17>& command_table();
// The entry whose name matches exactly (same bytes, case-sensitive), or null.
const CommandEntry* find_command(std::string_view name);

// Runs the call's command with these means and answers true, or answers false for a name that
// is not in the table (the call is then left unanswered for the framework to reject).
bool dispatch(desktop::Call& call, const CommandContext& context);

// The framework's command handler, over the running application.
bool dispatch_command(desktop::Call& call);

// The context over the running application.
CommandContext app_context(const desktop::AppHandle& app);

}  // namespace corvale::app
