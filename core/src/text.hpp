// Text helpers shared by every core module: Unicode trimming and lower-casing (ICU, root locale),
// ASCII case folding, and lossy UTF-8 for bytes that came from the file system or a process.
#pragma once

#include <unicode/utf8.h>

#include <cstddef>
#include <cstdint>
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
// The length of the well-formed UTF-8 sequence that starts `s`, or 0 when none does: no overlong
// forms, no surrogates, nothing past U+10FFFF. The one check behind is_valid_utf8 and the JSON
// parser and writer.
inline std::size_t utf8_sequence_length(std::string_view s) {
  if (s.empty()) return 0;
  std::int32_t i = 0;
  UChar32 c;
  U8_NEXT(reinterpret_cast<const std::uint8_t*>(s.data()), i,
          static_cast<std::int32_t>(s.size() < 4 ? s.size() : 4), c);
  return c < 0 ? 0 : static_cast<std::size_t>(i);
}
bool is_valid_utf8(std::string_view s);
// Each invalid UTF-8 sequence becomes U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// The path's bytes as text, invalid sequences replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

}  // namespace corvale::text
