#include "text.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace corvale::text {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

TEST(TrimWs, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  const Case cases[] = {
      {"", ""},
      {" \t\n\v\f\r", ""},
      {"  abc  ", "abc"},
      {"a b", "a b"},
      {"\xC2\xA0"
       "abc"
       "\xE3\x80\x80",
       "abc"},  // no-break space, ideographic space
      {"\xC2\x85"
       "x"
       "\xE2\x80\xA8\xE2\x80\xA9",
       "x"},  // next line, line and paragraph separators
      {"\xE2\x80\x8B"
       "x",
       "\xE2\x80\x8B"
       "x"},  // zero width space is not White_Space
      {"\xEF\xBB\xBF"
       "x",
       "\xEF\xBB\xBF"
       "x"},               // nor the byte-order mark
      {" \xFF ", "\xFF"},  // invalid bytes stop the trim
      {" é ", "é"},
  };
  for (const Case& c : cases) EXPECT_EQ(trim_ws(c.input), c.expected) << c.input;
}

TEST(TrimWs, BlankMeansOnlyWhiteSpace) {
  EXPECT_TRUE(is_blank(""));
  EXPECT_TRUE(is_blank(" \t\xC2\xA0"));
  EXPECT_FALSE(is_blank(" . "));
}

TEST(LowerFull, UsesFullRootLocaleRules) {
  const Case cases[] = {
      {"ABC", "abc"},
      {"PRODUÇÃO", "produção"},
      {"\xC4\xB0", "i\xCC\x87"},     // İ expands to i + combining dot above
      {"\xE1\xBA\x9E", "\xC3\x9F"},  // capital sharp s becomes ß
      {"ΣΑΣ", "σας"},                // final sigma
      {"I", "i"},                    // no Turkish dotless i in the root locale
      {std::string("A\0B", 3), std::string("a\0b", 3)},
      {"A\xFF", "a\xEF\xBF\xBD"},
  };
  for (const Case& c : cases) EXPECT_EQ(lower_full(c.input), c.expected) << c.input;
}

TEST(AsciiCase, FoldsOnlyAsciiLetters) {
  EXPECT_EQ(ascii_lower("AbC-É-Z@["), "abc-É-z@[");
  EXPECT_TRUE(ascii_iequals("Prod", "pROD"));
  EXPECT_FALSE(ascii_iequals("É", "é"));
  EXPECT_FALSE(ascii_iequals("ab", "abc"));
}

TEST(Utf8, ValidityAndLossyReplacement) {
  const std::string fffd = "\xEF\xBF\xBD";
  struct Row {
    std::string bytes;
    bool valid;
    std::string lossy;
  };
  const Row rows[] = {
      {"", true, ""},
      {"plain", true, "plain"},
      {"ação \xF0\x9F\x98\x80", true, "ação \xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBE", true, "\xEF\xBF\xBE"},  // a noncharacter is still valid UTF-8
      {"a\xFF"
       "b",
       false, "a" + fffd + "b"},
      {"\xF0\x9F\x98", false, fffd},                // a truncated sequence is one replacement
      {"\xC0\x80", false, fffd + fffd},             // overlong form: each byte on its own
      {"\xED\xA0\x80", false, fffd + fffd + fffd},  // encoded surrogate
      {"\xF4\x90\x80\x80", false, fffd + fffd + fffd + fffd},  // above U+10FFFF
      {"\xE2\x82", false, fffd},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(is_valid_utf8(r.bytes), r.valid) << r.bytes;
    EXPECT_EQ(lossy_utf8(r.bytes), r.lossy) << r.bytes;
  }
}

TEST(PathText, ShowsPathBytesLossily) {
  EXPECT_EQ(path_text("/Applications/web-agent.app"), "/Applications/web-agent.app");
  EXPECT_EQ(path_text(std::filesystem::path("/tmp/a\xFF"
                                            "b")),
            "/tmp/a\xEF\xBF\xBD"
            "b");
}

}  // namespace
}  // namespace corvale::text
