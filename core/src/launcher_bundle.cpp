/*
 * Turns the path of a ".app" folder into the path of the program inside it. The name in Info.plist
 * is tried first, and a listing of Contents/MacOS is used when that name is missing or unusable.
 * Both ways accept only regular files that `within` admits. If neither settles on one program, the
 * given path comes back, so callers must test the result themselves.
 */
#include "launcher_bundle.hpp"

#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <system_error>

#include "files.hpp"
#include "text.hpp"

namespace corvale::launcher {

namespace fs = std::filesystem;

namespace {

// "Tool.app/" is still a bundle: trailing separators do not hide the extension.
bool has_app_extension(const fs::path& path) {
  std::string s = path.native();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return text::ascii_lower(fs::path(s).extension().native()) == ".app";
}

bool is_file(const fs::path& path) {
  std::error_code ec;
  return fs::is_regular_file(path, ec);
}

}  // namespace

std::string bundle_executable_name(std::string_view plist) {
  static constexpr std::string_view kKey = "<key>CFBundleExecutable</key>";
  static constexpr std::string_view kOpen = "<string>";
  static constexpr std::string_view kClose = "</string>";
  // A plain text search, not an XML parse: the first <string> after the key supplies the name,
  // whatever stands between them.
  auto key = plist.find(kKey);
  if (key == std::string_view::npos) return {};
  auto open = plist.find(kOpen, key + kKey.size());
  if (open == std::string_view::npos) return {};
  auto start = open + kOpen.size();
  auto close = plist.find(kClose, start);
  if (close == std::string_view::npos) return {};
  std::string name = text::trim_ws(plist.substr(start, close - start));
  // A name that climbs out of the MacOS folder is no name.
  if (name.find('/') != std::string::npos || name.find("..") != std::string::npos) return {};
  return name;
}

fs::path resolve_executable(const fs::path& path, const fs::path& within) {
  std::error_code ec;
  // Anything but an existing bundle folder leaves here unchanged, so callers may pass plain
  // programs too.
  if (!has_app_extension(path) || !fs::is_directory(path, ec)) return path;
  const fs::path macos = path / "Contents" / "MacOS";
  const auto is_program = [&within](const fs::path& p) {
    return is_file(p) && files::resolves_within(p, within);
  };
  const fs::path plist_path = path / "Contents" / "Info.plist";
  if (files::resolves_within(plist_path, within)) {
    if (auto plist = files::read_utf8_file(plist_path)) {
      std::string name = bundle_executable_name(*plist);
      if (!name.empty() && is_program(macos / name)) return macos / name;
    }
  }
  fs::directory_iterator it(macos, ec);
  if (ec) return path;
  std::optional<fs::path> only;
  int files = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (is_program(it->path())) {
      ++files;
      only = it->path();
    }
  }
  // With two or more programs any choice would be a guess, so none is made.
  if (files == 1) return *only;
  return path;
}

}  // namespace corvale::launcher
