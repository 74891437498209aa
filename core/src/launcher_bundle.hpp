// Application bundles: the program inside a ".app" folder, wherever a registered path must be run,
// probed or matched.
#pragma once

#include <filesystem>

namespace corvale::launcher {

// A ".app" folder (any letter case) becomes the program its Info.plist names in Contents/MacOS,
// else the only regular file there; every other path comes back unchanged.
std::filesystem::path resolve_executable(const std::filesystem::path& path);

// The bundle's program name from Info.plist text, or empty when it names none we may use.
std::string bundle_executable_name(std::string_view plist);

}  // namespace corvale::launcher
