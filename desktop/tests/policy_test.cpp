/*
 * Checks the policy text built from a configured policy and two hash lists, and the hash text made
 * from script bytes. The last test ties both to the embed step, whose stored hash must equal one
 * computed from the bytes actually served.
 */
#include "policy.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "assets.hpp"

namespace corvale::fixture {
const desktop::Embedded& embedded();
}

namespace {

using namespace corvale::desktop;

// The placeholder hashes show that build_policy inserts values as given, and their letters make
// the order visible: A is global, B is the file's own.
TEST(Policy, AddsHashesToTheirDirectives) {
  const PolicyHash script[] = {{HashKind::script, "'sha256-A'"}};
  const PolicyHash style[] = {{HashKind::style, "'sha256-S'"}};
  const PolicyHash both[] = {{HashKind::script, "'sha256-B'"}, {HashKind::style, "'sha256-T'"}};
  struct Case {
    std::string_view policy;
    std::span<const PolicyHash> global, own;
    std::string_view expected;
  };
  // The first case has no script-src, so one is appended after the existing directives; its
  // style-src stays untouched because no style hash is given.
  const Case cases[] = {
      {"default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:",
       script,
       {},
       "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:; "
       "script-src 'self' 'sha256-A'"},
      // No hash: the policy stays as configured.
      {"default-src 'self';  img-src  data: ;", {}, {}, "default-src 'self'; img-src data:"},
      // An existing directive keeps its sources, gains 'self' once, then the hashes in order.
      {"script-src 'self' https://cdn", script, both,
       "script-src 'self' https://cdn 'sha256-A' 'sha256-B'; style-src 'self' 'sha256-T'"},
      {"script-src 'none'", script, {}, "script-src 'none' 'self' 'sha256-A'"},
      {"style-src 'unsafe-inline'", {}, style, "style-src 'unsafe-inline' 'self' 'sha256-S'"},
      // A repeated directive is ignored, as browsers do.
      {"img-src a; img-src b", {}, {}, "img-src a"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(build_policy(c.policy, c.global, c.own), c.expected) << c.policy;
  }
}

TEST(ScriptHash, OfKnownBytes) {
  // Empty input still has a digest, so the result is a full hash and not an empty text.
  EXPECT_EQ(script_hash({}), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
  std::ifstream in(std::string(CORVALE_FIXTURE_DIR) + "/app.js", std::ios::binary);
  std::vector<unsigned char> app_js{std::istreambuf_iterator<char>(in),
                                    std::istreambuf_iterator<char>()};
  auto hash = script_hash(app_js);
  EXPECT_EQ(hash, "'sha256-M4VFWn2B944Yl46Hf4QBLtvyRxthNiDI3/AfFU5ex9Q='");
  // 8 characters of opening text, 44 of Base64 and the closing quote make 53.
  EXPECT_EQ(hash.size(), 53u);
}

TEST(ScriptHash, EmbedStepHashesTheServedScript) {
  const auto& embedded = corvale::fixture::embedded();
  ASSERT_EQ(embedded.global_hashes.size(), 1u);
  EXPECT_EQ(embedded.global_hashes[0].kind, HashKind::script);
  // The policy plays no part here; the call is made for the decompressed bytes.
  auto served = serve_asset(embedded, "", "/app.js");
  ASSERT_TRUE(served);
  // A browser hashes the script it receives, so a stored hash of any other bytes would not match
  // the script.
  EXPECT_EQ(embedded.global_hashes[0].value, script_hash(served->bytes));
  EXPECT_TRUE(embedded.file_hashes.empty());
}

}  // namespace
