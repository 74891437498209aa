// Application bundles: the program inside a ".app" folder, wherever a registered path must be run,
// probed or matched.
#pragma once

#include <filesystem>

namespace corvale::launcher {

// A ".app" folder (any letter case) becomes the program its Info.plist names in Contents/MacOS,
// else the only regular file there; every other path comes back unchanged. With a `within`
// folder (already resolved), an Info.plist or a program whose links lead out of it counts as
// absent.
std::filesystem::path resolve_executable(const std::filesystem::path& path,
                                         const std::filesystem::path& within = {});

// The bundle's program name from Info.plist text, or empty when it names none we may use.
std::string bundle_executable_name(std::string_view plist);

}  // namespace corvale::launcher
