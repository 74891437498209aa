// The commands that run as tasks of the async runtime: each reads its arguments, hands its
// blocking work to the runtime and answers the call later, from the task.
#pragma once

#include "handle.hpp"
#include "main/state.hpp"

namespace corvale::app {

void activate(desktop::Call& call, const CommandContext& context);
void pick_executable(desktop::Call& call, const CommandContext& context);
void import_webagent(desktop::Call& call, const CommandContext& context);
void scan_installed(desktop::Call& call, const CommandContext& context);
void probe_version(desktop::Call& call, const CommandContext& context);

}  // namespace corvale::app
