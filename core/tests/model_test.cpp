#include "model.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "printers.hpp"
#include "service.hpp"
#include "siphash.hpp"

namespace corvale::model {
namespace {

using Kind = ValidationError::Kind;

// Only the unknown version and the repeated name put their detail into the text; the other three
// kinds have a fixed sentence and carry an empty detail. The whole text is compared, accents and
// quotes included.
TEST(ValidationErrorText, MessagesCarryTheirDetail) {
  const std::pair<ValidationError, std::string> cases[] = {
      {{Kind::EmptyName, ""}, "informe o nome do ambiente"},
      {{Kind::BadUrl, ""}, "a URL precisa começar com http:// ou https://"},
      {{Kind::VersionNotFound, "v-9"}, "versão de WebAgent não encontrada: v-9"},
      {{Kind::EmptyExecutable, ""}, "o caminho do executável está vazio"},
      {{Kind::DuplicateName, "Produção"}, "já existe um ambiente chamado \"Produção\""},
  };
  for (const auto& [error, text] : cases) EXPECT_EQ(error.message(), text);
}

Version make_version(std::string id, std::filesystem::path exe = "/Applications/web-agent.app") {
  Version v;
  v.id = std::move(id);
  // Reads v.id because the parameter has already been moved from. "v1" gives the label "WebAgent
  // v1".
  v.label = "WebAgent " + v.id;
  v.executable = std::move(exe);
  return v;
}

// Sets no version id. The default passes the version check, so an environment can be stored
// without any version being present.
Environment make_environment(std::string id, std::string name,
                             std::string url = "http://erp.local:8080") {
  Environment e;
  e.id = std::move(id);
  e.name = std::move(name);
  e.url = std::move(url);
  return e;
}

class EnvironmentRules : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so no rule is judged against a
  // half-filled Config.
  void SetUp() override {
    ASSERT_TRUE(config.upsert_version(make_version("v1")));
    ASSERT_TRUE(config.upsert_environment(make_environment("e1", "Produção")));
  }

  // Offers an environment that must be turned down and returns the reason. The list is copied
  // first, so the comparison covers order and fields as well as size. If the change is accepted
  // after all, the failure is recorded and a default error is returned, because calling error() on
  // a result that holds a value is undefined.
  ValidationError refused(Environment e) {
    const auto before = config.environments;
    auto r = config.upsert_environment(std::move(e));
    EXPECT_FALSE(r);
    EXPECT_EQ(config.environments, before) << "a refused change must leave the list as it was";
    return r ? ValidationError{} : r.error();
  }

  // GoogleTest builds a new fixture object per test, so changes made to it do not reach the next
  // test.
  Config config;
};

// Trimming covers tabs, newlines and the no-break space (bytes C2 A0), but applies to the name and
// URL only: the notes keep their outer spaces and the URL keeps its capitals.
TEST_F(EnvironmentRules, StoresTrimmedNameAndUrlAndKeepsTheRest) {
  Environment e = make_environment("e2", " \t Homologação\xC2\xA0", "  HTTP://Erp.Local/app \n");
  e.version_id = "v1";
  e.favorite = true;
  e.last_used_at = 42;
  e.notes = "  notas  ";
  e.created_at = 7;
  ASSERT_TRUE(config.upsert_environment(e));
  const Environment* stored = config.environment("e2");
  ASSERT_NE(stored, nullptr);
  Environment expected = e;
  expected.name = "Homologação";
  expected.url = "HTTP://Erp.Local/app";
  EXPECT_EQ(*stored, expected);
  EXPECT_EQ(config.environments.back().id, "e2");
}

// Some rows break two rules at once to pin the order of the checks: name, URL, version, then
// duplicate. The first row has a name made of white space, including the wide space U+3000, and a
// bad URL, yet reports the empty name. The version id comes back untrimmed as " v9", while the
// duplicate is reported with the new spelling, trimmed, and not the stored one.
TEST_F(EnvironmentRules, RefusesWithTheFirstBrokenRule) {
  const auto with_version = [](Environment e, std::string id) {
    e.version_id = std::move(id);
    return e;
  };
  const std::pair<Environment, ValidationError> rows[] = {
      {make_environment("e2", " \xE3\x80\x80 ", "not a url"), {Kind::EmptyName, ""}},
      {make_environment("e2", "Teste", "ftp://erp.local"), {Kind::BadUrl, ""}},
      // an unknown version is reported before the repeated name
      {with_version(make_environment("e2", "produção"), " v9"), {Kind::VersionNotFound, " v9"}},
      {make_environment("e2", "  PRODUçãO "), {Kind::DuplicateName, "PRODUçãO"}},
  };
  // The rows can share one Config because a refusal changes nothing, so an earlier row cannot
  // affect a later one.
  for (const auto& [environment, expected] : rows) {
    EXPECT_EQ(refused(environment), expected) << environment.name;
  }
}

TEST_F(EnvironmentRules, NamesFoldOnlyAsciiLetters) {
  // "Ç" against "ç" differs outside ASCII, so this is another name.
  EXPECT_TRUE(config.upsert_environment(make_environment("e2", "PRODUÇÃO")));
  // The first environment under its own id may change the case of its name.
  ASSERT_TRUE(config.upsert_environment(make_environment("e1", "PRODUçãO")));
  // Storing e1 again replaced it in its own slot and did not append a third entry, so it still
  // comes before e2.
  ASSERT_EQ(config.environments.size(), 2u);
  EXPECT_EQ(config.environments[0].id, "e1");
  EXPECT_EQ(config.environments[0].name, "PRODUçãO");
}

TEST_F(EnvironmentRules, StoredNamesAreComparedAsTheyStand) {
  // A file may hold a name with white space around it; it is not trimmed again.
  config.environments.push_back(make_environment("e3", " Dev "));
  // Only the incoming name is trimmed. Folded, the stored one is " dev " with its spaces, which
  // differs from "dev", so no duplicate is seen.
  EXPECT_TRUE(config.upsert_environment(make_environment("e4", "dev")));
}

TEST(VersionRules, EmptyExecutableIsRefusedAndIdsReplaceInPlace) {
  Config config;
  // Reading error() directly relies on the refusal: the empty path must be caught before anything
  // is stored.
  EXPECT_EQ(config.upsert_version(make_version("a", "")).error(),
            (ValidationError{Kind::EmptyExecutable, ""}));
  EXPECT_TRUE(config.versions.empty());

  // A version needs no label, unlike an environment, which is refused without a name.
  Version unnamed = make_version("a", "/opt/a");
  unnamed.label = "";
  unnamed.os = OsKind::Windows;
  ASSERT_TRUE(config.upsert_version(unnamed));
  ASSERT_TRUE(config.upsert_version(make_version("b", "/opt/b")));
  ASSERT_TRUE(config.upsert_version(make_version("a", "/opt/a2")));
  ASSERT_EQ(config.versions.size(), 2u);
  // "a" was stored again after "b" had been added, yet it keeps index 0 and takes the new path.
  EXPECT_EQ(config.versions[0].executable, "/opt/a2");
  EXPECT_EQ(config.versions[1].id, "b");
}

TEST(ListOperations, LookupsTakeTheFirstMatchAndRemovalsTakeAll) {
  Config config;
  // The lists are assigned directly because upserting a repeated id would replace the entry, and
  // this test needs duplicates.
  config.versions = {make_version("x", "/1"), make_version("y", "/2"), make_version("x", "/3")};
  config.environments = {make_environment("e", "A"), make_environment("f", "B"),
                         make_environment("e", "C")};

  ASSERT_NE(config.version("x"), nullptr);
  EXPECT_EQ(config.version("x")->executable, "/1");
  EXPECT_EQ(config.environment("e")->name, "A");
  // Ids are matched with case, although environment names are not.
  EXPECT_EQ(config.version("X"), nullptr);
  EXPECT_EQ(std::as_const(config).environment("none"), nullptr);

  EXPECT_TRUE(config.remove_version("x"));
  EXPECT_TRUE(config.remove_environment("e"));
  // The first call removed both entries with this id, so the second finds nothing and says so by
  // returning false.
  EXPECT_FALSE(config.remove_environment("e"));
  ASSERT_EQ(config.versions.size(), 1u);
  EXPECT_EQ(config.versions[0].id, "y");
  ASSERT_EQ(config.environments.size(), 1u);
  EXPECT_EQ(config.environments[0].id, "f");
}

// The scheme may be in any case, but a host must follow it, and punctuation alone such as "...:-"
// does not count as one. A space inside the host is refused, one in the path is not, and white
// space around the whole URL is ignored.
TEST(ValidateUrl, AcceptsAndRefuses) {
  const std::pair<std::string, bool> cases[] = {
      {"http://erp.local:8080/webapp/index.html", true},
      {"HTTPS://ERP.EXAMPLE.COM", true},
      {"  https://10.0.0.1  ", true},
      {"https://user@host?x#y", true},
      {"http://a", true},
      {"https://x/has space in path", true},
      {"http://host\t", true},
      {"ftp://erp.local", false},
      {"http://", false},
      {"https:///path", false},
      {"http://erp local/", false},
      {"http://...:-/", false},
      {"http://?q=1", false},
      {" \t\xC2\xA0", false},
      {"", false},
      {"erp.local", false},
      {"http:/erp.local", false},
  };
  for (const auto& [url, ok] : cases) EXPECT_EQ(validate_url(url).has_value(), ok) << url;
  EXPECT_EQ(validate_url("mailto:x").error(), (ValidationError{Kind::BadUrl, ""}));
}

// For n = 3 the bytes are 00 01 02. The first byte is NUL, so the hash has to take the length from
// the string object and not look for a terminator.
std::string message_of_first_bytes(std::size_t n) {
  std::string m;
  for (std::size_t i = 0; i < n; ++i) m.push_back(static_cast<char>(i));
  return m;
}

// Key 00 01 ... 0f, message 00 01 ... (len - 1).
constexpr siphash::Key kReferenceKey{0x0706050403020100ULL, 0x0f0e0d0c0b0a0908ULL};

// SipHash reads eight bytes at a time, so the lengths sit on both sides of the block edges: 7, 8,
// 9 and 15, 16. Length 63 is seven full blocks and the longest possible tail of seven bytes.
TEST(SipHash, MatchesTheAuthorsReferenceVectorsFor24) {
  const std::pair<std::size_t, std::uint64_t> vectors[] = {
      {0, 0x726fdb47dd0e0e31ULL},  {1, 0x74f839c593dc67fdULL},  {2, 0x0d6c8009d9a94f5aULL},
      {3, 0x85676696d7fb7e2dULL},  {7, 0xab0200f58b01d137ULL},  {8, 0x93f5f5799a932462ULL},
      {9, 0x9e0082df0ba9e4b0ULL},  {15, 0xa129ca6149be45e5ULL}, {16, 0x3f2acc7f57c29bdbULL},
      {63, 0x958a324ceb064572ULL},
  };
  for (const auto& [len, expected] : vectors) {
    EXPECT_EQ(siphash::hash24(kReferenceKey, message_of_first_bytes(len)), expected) << len;
  }
}

TEST(SipHash, OneThreeVariantUnderTheReferenceKey) {
  // Values of OpenSSL's SipHash with c-rounds 1 and d-rounds 3.
  const std::pair<std::size_t, std::uint64_t> vectors[] = {
      {0, 0xabac0158050fc4dcULL},  {1, 0xc9f49bf37d57ca93ULL},  {7, 0xd3927d989bb11140ULL},
      {8, 0x369095118d299a8eULL},  {9, 0x25a48eb36c063de4ULL},  {15, 0xd320d86d2a519956ULL},
      {16, 0xcc4fdd1a7d908b66ULL}, {63, 0x9d199062b7bbb3a8ULL},
  };
  for (const auto& [len, expected] : vectors) {
    EXPECT_EQ(siphash::hash13(kReferenceKey, message_of_first_bytes(len)), expected) << len;
  }
}

TEST(NewId, HashesTheLowerCasedTextAndTheMillisecond) {
  struct Row {
    std::string text;
    std::uint64_t n;
    std::string id;
  };
  // Checked against CPython's siphash13 string hash with a zero key.
  const Row rows[] = {
      {"abc", 0, "55f5729fabebe13f"},
      {"ABC", 0, "55f5729fabebe13f"},
      {"Produção", 1700000000123ULL, "8925235de6ae5415"},
      {"PRODUÇÃO", 1700000000123ULL, "8925235de6ae5415"},
      {"\xC4\xB0", 42, "ed1a6c02c23ca4bd"},
      {"", 0, "8c2c67c27dc55de3"},
      {"Ambiente de Teste 12.1.2410", 18446744073709551615ULL, "ff206be2185ae588"},
  };
  for (const Row& r : rows) EXPECT_EQ(new_id(r.text, r.n), r.id) << r.text << " " << r.n;
  // The id depends on the two arguments alone, so a repeated call gives the same one and a later
  // millisecond gives another.
  EXPECT_EQ(new_id("x", 5), new_id("x", 5));
  EXPECT_NE(new_id("x", 5), new_id("x", 6));
}

// Doubled and trailing slashes and inner "." components are dropped, but a leading "." in a
// relative path counts, and ".." is kept because the disk is not consulted.
TEST(SamePath, ComparesComponentByComponent) {
  const std::tuple<std::string, std::string, bool> cases[] = {
      {"/Applications/web-agent.app", "/Applications//web-agent.app/", true},
      {"/a/./b", "/a/b", true},
      {"a/b/.", "a/b", true},
      {"/./a", "/a", true},
      {"./a", "a", false},
      {".//a", "./a", true},
      {"/a/../b", "/b", false},
      {"/A/b", "/a/b", false},
      {"/a", "a", false},
      {"", "", true},
      {"//a", "/a", true},
  };
  for (const auto& [a, b, same] : cases) {
    EXPECT_EQ(same_path(a, b), same) << a << " vs " << b;
    // Swapped arguments must give the same answer.
    EXPECT_EQ(same_path(b, a), same) << b << " vs " << a;
  }
}

TEST(VersionEquality, EveryFieldCountsAndPathsCompareAsPaths) {
  Version base = make_version("v", "/opt/agent/web-agent");
  // Zero and not absent, so that the reset below proves that port 0 and no port are unequal.
  base.port = 0;
  base.detected = "2.8.1";
  Version spelled_differently = base;
  spelled_differently.executable = "/opt//agent/./web-agent/";
  EXPECT_EQ(base, spelled_differently);

  const std::function<void(Version&)> changes[] = {
      [](Version& v) { v.id = "V"; },
      [](Version& v) { v.label += " "; },
      [](Version& v) { v.executable = "/opt/Agent/web-agent"; },
      [](Version& v) { v.os = OsKind::Linux; },
      [](Version& v) { v.port.reset(); },
      [](Version& v) { v.port = 21021; },
      [](Version& v) { v.created_at = 1; },
      [](Version& v) { v.managed = true; },
      [](Version& v) { v.detected.reset(); },
  };
  // One field is altered per copy, so a field left out of the comparison fails under its own
  // index. A new entry must set a value that base does not already have.
  for (std::size_t i = 0; i < std::size(changes); ++i) {
    Version other = base;
    changes[i](other);
    EXPECT_NE(base, other) << i;
  }
  EXPECT_EQ((std::vector{base, base}), (std::vector{base, spelled_differently}));
  EXPECT_NE((std::vector{base}), (std::vector{base, base}));
}

// Brackets the call between two readings of the same clock. The bounds allow equality because all
// three readings can fall within one millisecond.
TEST(NowMs, ReadsTheSystemClockInMilliseconds) {
  using namespace std::chrono;
  const auto ms = [] {
    return static_cast<std::uint64_t>(
        duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
  };
  const std::uint64_t before = ms();
  const std::uint64_t now = corvale::now_ms();
  EXPECT_LE(before, now);
  EXPECT_LE(now, ms());
}

}  // namespace
}  // namespace corvale::model
