// Text helpers shared by every core module: Unicode trimming and lower-casing (ICU, root locale),
// ASCII case folding, and lossy UTF-8 for bytes that came from the file system or a process.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

namespace corvale::text {

// Removes every Unicode White_Space character from both ends.
std::string trim_ws(std::string_view s);
// True when nothing but Unicode White_Space is left.
bool is_blank(std::string_view s);
// Full Unicode lower-casing (root locale), so "İ" and "ẞ" expand as the rules say.
std::string lower_full(std::string_view s);
// Only A to Z become a to z.
std::string ascii_lower(std::string_view s);
bool ascii_iequals(std::string_view a, std::string_view b);
bool is_valid_utf8(std::string_view s);
// Each invalid UTF-8 sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The path's bytes as text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace corvale::text
