#include "files.hpp"

#include <algorithm>
#include <system_error>

namespace corvale::files {

namespace fs = std::filesystem;

bool resolves_within(const fs::path& path, const fs::path& tree) {
  if (tree.empty()) return true;
  std::error_code ec;
  const fs::path real = fs::canonical(path, ec);
  if (ec) return false;
  // Component by component: "/lib/webagent-old" does not lie in "/lib/webagent".
  auto inner = real.begin();
  for (const auto& part : tree) {
    if (part.empty()) continue;  // a trailing separator
    if (inner == real.end() || *inner != part) return false;
    ++inner;
  }
  return true;
}

}  // namespace corvale::files
