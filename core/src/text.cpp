/*
 * Trims, compares, repairs and lower-cases UTF-8 byte strings with ICU's decoding macros and case
 * tables. Trimming walks inwards from both ends one code point at a time, and the blank test is a
 * trim that leaves nothing. Full lower-casing first sends its input through the lossy repair, so
 * ICU converts well-formed text, and falls back to ASCII lower-casing of that repaired text when
 * an ICU call fails. The functions share no state.
 */
#include "text.hpp"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf8.h>

#include <cstdint>
#include <vector>

namespace corvale::text {

namespace {

// Decodes one code point at i; returns a negative value for an invalid sequence and moves i on.
UChar32 next_code_point(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c;
}

}  // namespace

std::string trim_ws(std::string_view s) {
  int32_t begin = 0;
  const int32_t size = static_cast<int32_t>(s.size());
  while (begin < size) {
    int32_t i = begin;
    UChar32 c = next_code_point(s, i);
    // An undecodable sequence does not count as white space: trimming stops there and leaves it in
    // the result.
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    begin = i;
  }
  int32_t end = size;
  while (end > begin) {
    int32_t i = end;
    UChar32 c;
    // With begin as the lower bound, the backward step cannot enter the part already trimmed.
    U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), begin, i, c);
    if (c < 0 || !u_hasBinaryProperty(c, UCHAR_WHITE_SPACE)) break;
    end = i;
  }
  return std::string(s.substr(begin, end - begin));
}

bool is_blank(std::string_view s) {
  return trim_ws(s).empty();
}

std::string lower_full(std::string_view s) {
  const std::string valid = lossy_utf8(s);
  // UTF-8 text never needs more UTF-16 units than it has bytes; the extra unit leaves room for the
  // terminator.
  std::vector<UChar> utf16(valid.size() + 1);
  int32_t len16 = 0;
  UErrorCode status = U_ZERO_ERROR;
  u_strFromUTF8(utf16.data(), static_cast<int32_t>(utf16.size()), &len16, valid.data(),
                static_cast<int32_t>(valid.size()), &status);
  if (U_FAILURE(status)) return ascii_lower(valid);
  // Lower-casing can lengthen text: "İ" is one unit and becomes two, "i" and a combining dot.
  std::vector<UChar> lowered(static_cast<size_t>(len16) * 3 + 1);
  status = U_ZERO_ERROR;
  int32_t lowered_len = u_strToLower(lowered.data(), static_cast<int32_t>(lowered.size()),
                                     utf16.data(), len16, "", &status);
  if (U_FAILURE(status)) return ascii_lower(valid);
  // One UTF-16 unit takes at most three UTF-8 bytes; a surrogate pair takes four for two units.
  std::string out(static_cast<size_t>(lowered_len) * 3 + 1, '\0');
  int32_t out_len = 0;
  status = U_ZERO_ERROR;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &out_len, lowered.data(), lowered_len,
              &status);
  if (U_FAILURE(status)) return ascii_lower(valid);
  out.resize(static_cast<size_t>(out_len));
  return out;
}

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ascii_lower(a) == ascii_lower(b);
}

bool is_valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;  // ASCII needs no decoding
    } else if (const std::size_t len = utf8_sequence_length(s.substr(i)); len != 0) {
      i += len;
    } else {
      return false;
    }
  }
  return true;
}

std::string lossy_utf8(std::string_view bytes) {
  if (is_valid_utf8(bytes)) return std::string(bytes);
  std::string out;
  out.reserve(bytes.size());
  int32_t i = 0;
  const int32_t size = static_cast<int32_t>(bytes.size());
  while (i < size) {
    const int32_t start = i;
    UChar32 c = next_code_point(bytes, i);
    if (c < 0) {
      // The failed decode has already moved i on, so the loop still ends: the bytes 61 FF 62 give
      // "a", U+FFFD, "b".
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes.substr(start, i - start));
    }
  }
  return out;
}

std::string path_text(const std::filesystem::path& p) {
  return lossy_utf8(p.native());
}

}  // namespace corvale::text
