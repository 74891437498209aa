/*
 * Follows a page request through the asset code: from request path to stored key, from key to
 * decompressed bytes, and on to the content type and policy header. The lookup tests pass in their
 * own existence check and need no embedded data. The server tests compare the embedded fixture
 * with its source files under CORVALE_FIXTURE_DIR, and the last test uses the real page's data.
 */
#include "assets.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "page.hpp"
#include "policy.hpp"

namespace corvale::fixture {
const desktop::Embedded& embedded();
}

namespace {

using namespace corvale::desktop;

// Has no script-src, so a script hash must show up as a new directive at the end of the header.
constexpr std::string_view kPolicy =
    "default-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data:";

// Binary mode keeps the bytes unchanged. A file that cannot be opened gives an empty vector, which
// then fails the comparison with any served content.
std::vector<unsigned char> read_bytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct LookupCase {
  std::string_view request;
  // Empty when not even the index page can stand in for the request.
  std::optional<std::string_view> key;
};

TEST(AssetLookup, ResolvesRequestPathsToKeys) {
  // std::less<> lets contains take a string_view without building a std::string for each lookup.
  const std::set<std::string, std::less<>> keys = {"/index.html", "/about.html", "/docs/index.html",
                                                   "/app.js",     "/a b.txt",    "/ação.txt"};
  auto exists = [&](std::string_view k) { return keys.contains(k); };
  const LookupCase cases[] = {
      {"/", "/index.html"},
      {"", "/index.html"},
      {"/index.html", "/index.html"},
      {"/app.js", "/app.js"},
      {"/app.js/", "/app.js"},        // one trailing slash goes
      {"/about", "/about.html"},      // "x" that exists as "x.html"
      {"/docs", "/docs/index.html"},  // "x" that exists as "x/index.html"
      {"/docs/", "/docs/index.html"},
      {"/missing.css", "/index.html"},       // nothing matches: the page itself
      {"/a%20b.txt", "/a b.txt"},            // percent-encoding
      {"/a%c3%A7%C3%A3o.txt", "/ação.txt"},  // encoded UTF-8, either case of hex digit
      {"/ab%2", "/index.html"},              // a broken escape matches no file
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_asset_key(c.request, exists), c.key) << c.request;
  }
}

TEST(AssetLookup, FailsOnlyWhenIndexIsMissingToo) {
  // With /index.html absent the last fallback fails as well, so "/" and unknown paths give no key,
  // while a direct match still works.
  auto exists = [](std::string_view k) { return k == "/app.js"; };
  EXPECT_EQ(resolve_asset_key("/app.js", exists), "/app.js");
  EXPECT_EQ(resolve_asset_key("/", exists), std::nullopt);
  EXPECT_EQ(resolve_asset_key("/other", exists), std::nullopt);
}

TEST(AssetLookup, PercentDecodingReplacesInvalidUtf8) {
  // A lone 0xFF byte is not valid UTF-8 and becomes U+FFFD, which is EF BF BD in UTF-8. The
  // expected literal is split because the A would otherwise be read as another hex digit of \xBD.
  EXPECT_EQ(percent_decode("%ff%41"),
            "\xEF\xBF\xBD"
            "A");
  // An incomplete or non-hex escape stays as written and does not stop the decoding: in "%zz%2F"
  // the second escape still becomes a slash.
  EXPECT_EQ(percent_decode("100%"), "100%");
  EXPECT_EQ(percent_decode("%zz%2F"), "%zz/");
}

TEST(AssetServer, ServesEveryFileAsTheSourceBytes) {
  const auto& embedded = corvale::fixture::embedded();
  // Pairs a request with its source file; the encoded names and "/docs/" take the lookup rules
  // through the server as well.
  const std::pair<std::string_view, std::string_view> files[] = {
      {"/index.html", "index.html"},       {"/app.js", "app.js"},
      {"/about.html", "about.html"},       {"/docs/", "docs/index.html"},
      {"/styles.css", "styles.css"},       {"/a%20b.txt", "a b.txt"},
      {"/a%C3%A7%C3%A3o.txt", "ação.txt"},
  };
  for (auto [request, file] : files) {
    auto served = serve_asset(embedded, kPolicy, request);
    ASSERT_TRUE(served) << request;
    EXPECT_EQ(served->bytes, read_bytes(std::string(CORVALE_FIXTURE_DIR) + "/" + std::string(file)))
        << request;
  }
}

TEST(AssetServer, PolicyHeaderOnHtmlAnswersOnly) {
  const auto& embedded = corvale::fixture::embedded();
  auto app_js = read_bytes(std::string(CORVALE_FIXTURE_DIR) + "/app.js");
  // Only the hash of app.js is expected, added with 'self' because kPolicy has no script-src.
  const std::string expected = std::string(kPolicy) + "; script-src 'self' " + script_hash(app_js);

  // Two of these reach their file indirectly: "/no/such/file" falls back to the index page and
  // "/about" finds about.html. Both are HTML and need the header just the same.
  for (std::string_view request : {"/", "/index.html", "/no/such/file", "/about"}) {
    auto served = serve_asset(embedded, kPolicy, request);
    ASSERT_TRUE(served) << request;
    EXPECT_EQ(served->mime, "text/html") << request;
    EXPECT_EQ(served->csp, expected) << request;
  }
  auto root = serve_asset(embedded, kPolicy, "/");
  EXPECT_EQ(root->key, "/index.html");

  const std::pair<std::string_view, std::string_view> others[] = {
      {"/styles.css", "text/css"}, {"/app.js", "text/javascript"}, {"/a%20b.txt", "text/plain"}};
  for (auto [request, mime] : others) {
    auto served = serve_asset(embedded, kPolicy, request);
    ASSERT_TRUE(served) << request;
    EXPECT_EQ(served->csp, std::nullopt) << request;
    EXPECT_EQ(served->mime, mime) << request;
  }
}

TEST(AssetServer, CorruptStoredBytesAreAnErrorNotGarbage) {
  const unsigned char junk[] = {0xff, 0xff, 0xff, 0xff, 0x00, 0x12};
  EXPECT_FALSE(brotli_decompress(junk));
  // The entry is stored under the index key, so the lookup succeeds and the failure has to come
  // from decompressing the junk.
  const EmbeddedFile files[] = {{"/index.html", junk, 100}};
  Embedded broken{"{}", files, {}, {}, {}};
  EXPECT_FALSE(serve_asset(broken, kPolicy, "/"));
}

TEST(ContentType, FromBytesAndPath) {
  auto bytes = [](std::string_view s) { return std::vector<unsigned char>(s.begin(), s.end()); };
  // Binary samples given with a length keep their zero bytes; a plain literal would end at the
  // first one. The doctype sample starts with spaces to show that leading whitespace is skipped.
  const std::tuple<std::string_view, std::string, std::string_view> cases[] = {
      {"/fonts/f.woff2", "wOF2\x00\x01", "font/woff2"},
      {"/fonts/noext", "wOF2\x00\x01", "font/woff2"},  // the bytes tell
      {"/fonts/f.ttf", std::string("\x00\x01\x00\x00\x00\x10", 6), "font/ttf"},
      {"/fonts/LICENSE", "SIL Open Font License", "text/plain"},
      {"/page", "  <!DOCTYPE html><p>", "text/html"},
      {"/s.css", "body{}", "text/css"},
      {"/a.js", "let a;", "text/javascript"},
      {"/b.js", "true && start();", "text/javascript"},  // the name wins over font-like bytes
      {"/data.bin", std::string("\x00\x9f\x92\x96", 4), "application/octet-stream"},
  };
  for (const auto& [key, data, mime] : cases) {
    EXPECT_EQ(content_type(key, bytes(data)), mime) << key;
  }
}

// The fonts come from npm packages; the served bytes must be the published releases.
TEST(PageFiles, FontsAreServedWithTheirPublishedSizes) {
  const auto& embedded = corvale::page::embedded();
  const std::pair<std::string_view, std::size_t> fonts[] = {
      {"/fonts/InstrumentSans-Regular.ttf", 68'028},
      {"/fonts/InstrumentSans-Bold.ttf", 68'084},
      {"/fonts/FiraCode-VF.woff2", 113'088},
      {"/fonts/FiraCode-Regular.ttf", 289'624},
      {"/fonts/FiraCode-OFL.txt", 4'389},
  };
  for (auto [key, size] : fonts) {
    auto served = serve_asset(embedded, kPolicy, key);
    ASSERT_TRUE(served) << key;
    // An unknown path would be answered with the index page, so the key must be compared to prove
    // that the font itself was found.
    EXPECT_EQ(served->key, key);
    EXPECT_EQ(served->bytes.size(), size) << key;
    EXPECT_EQ(served->csp, std::nullopt) << key;
  }
}

}  // namespace
