// The start-up benchmark's probe on the first window's view, armed only when CORVALE_STARTUP_PROBE
// names a file: once the page has rendered its first state and the window has drawn it, the
// milestones go to that file and the process ends. Without the variable nothing is connected.
#pragma once

struct _WebKitWebView;

namespace corvale::desktop {

void arm_startup_probe(_WebKitWebView* view);

}  // namespace corvale::desktop
