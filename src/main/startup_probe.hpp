// The start-up benchmark's probe, armed only when CORVALE_STARTUP_PROBE names a file: once the
// page has rendered its first state and the window has drawn it, the milestones go to that file
// and the process ends. Without the variable nothing is connected.
#pragma once

#include "app.hpp"

namespace corvale::app {

void arm_startup_probe(const desktop::AppHandle& app);

}  // namespace corvale::app
