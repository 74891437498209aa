// The bridge's scripts, run at document start in every page: the core part creates the global
// object `window.__CORVALE__` with its parts (core.invoke, event.listen, app, window, webview);
// each plugin adds its own part after it.
#pragma once

#include <string_view>

namespace corvale::desktop {

// The name of the script message channel the bridge posts to.
inline constexpr std::string_view kChannel = "corvale";

extern const std::string_view kCoreScript;
extern const std::string_view kDialogScript;
extern const std::string_view kUpdaterScript;

}  // namespace corvale::desktop
