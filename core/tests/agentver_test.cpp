/*
 * Checks how version numbers are read from free text, ordered, matched against a requirement, and
 * combined with installer, settings and page data. Larger tests are tables: a loop runs the
 * function on each row and streams the row's name or text into the failure message. The expected
 * side is built with a small helper that yields an optional, so a version and "no version" compare
 * the same way. Functions that return a pointer are checked by address, with an index into the
 * input standing for the wanted element and -1 for a null result.
 */
#include "agentver.hpp"

#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

namespace corvale::agentver {
namespace {

using model::OsKind;
using model::Version;

// Repeats a whole byte sequence, which the count-and-character constructor of std::string cannot
// do for a multi-byte character. A count of zero or less gives an empty string.
std::string repeat(std::string_view part, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += part;
  return out;
}

// Returns the optional type that the parsing functions return, so results compare directly and a
// table can mix versions with std::nullopt.
std::optional<AgentVer> v(std::uint32_t a, std::uint32_t b, std::uint32_t c) {
  return AgentVer{a, b, c};
}

TEST(AgentVerText, JoinsTheNumbersWithoutLeadingZeros) {
  EXPECT_EQ(AgentVer(1, 0, 23).text(), "1.0.23");
  // 4294967295 is the largest 32-bit unsigned value: printed through a signed int of that width it
  // would come out as -1.
  EXPECT_EQ(to_string(AgentVer{99999, 0, 4294967295u}), "99999.0.4294967295");
}

TEST(AgentVerOrder, MajorThenMinorThenPatch) {
  EXPECT_LT(AgentVer(1, 9, 9), AgentVer(2, 0, 0));
  // Parts compare as numbers. As text, "1.10.0" would sort before "1.2.9".
  EXPECT_LT(AgentVer(1, 2, 9), AgentVer(1, 10, 0));
  EXPECT_LT(AgentVer(1, 2, 3), AgentVer(1, 2, 4));
  EXPECT_EQ(AgentVer(1, 2, 3), AgentVer(1, 2, 3));
}

// pos is a byte offset and may lie at or beyond the end of the text, which must give no version
// rather than an out-of-range read.
struct ParseCase {
  std::string text;
  std::size_t pos;
  std::optional<AgentVer> expected;
};

TEST(ParseAt, ReadsTwoOrThreeDigitRunsAtThePosition) {
  // Nothing is searched for here: "+1.2" fails at 0 and succeeds at 1. A missing third part counts
  // as 0. Five digits are accepted in the first part and six are refused. An overlong third part
  // is dropped, not cut, so "1.2.345678" gives 1.2.0.
  const ParseCase cases[] = {
      {"1.0.23.4", 0, v(1, 0, 23)},     {"7.2", 0, v(7, 2, 0)},        {"1.2.", 0, v(1, 2, 0)},
      {"1.2.345678", 0, v(1, 2, 0)},    {"01.002.3", 0, v(1, 2, 3)},   {"1..2", 0, std::nullopt},
      {"5", 0, std::nullopt},           {"123456.1", 0, std::nullopt}, {"+1.2", 0, std::nullopt},
      {"+1.2", 1, v(1, 2, 0)},          {"1.2", 3, std::nullopt},      {"1.2", 99, std::nullopt},
      {"12345.1.1", 0, v(12345, 1, 1)}, {"1.2x3", 0, v(1, 2, 0)},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parse_at(c.text, c.pos), c.expected) << c.text << " @" << c.pos;
}

struct ScanCase {
  std::string text;
  std::optional<AgentVer> expected;
};

TEST(ScanVersion, FindsTheFirstVersionAtTheStartOfADigitRun) {
  // A digit run right after a dot starts no version, so "app.1.2.3" gives nothing, and
  // "100000.0.1" does not yield 0.1 once its first part is refused. A letter, a hyphen or a
  // non-ASCII byte before the digits does no harm. A run that fails is passed over: in "123456.1.2
  // 9.9" the scan goes on to 9.9.
  const ScanCase cases[] = {
      {"ver1.2.3", v(1, 2, 3)},
      {"WebAgent 1.0.23 (x64)", v(1, 0, 23)},
      {"build 2024 1.2.3", v(1, 2, 3)},
      {"versão1.2", v(1, 2, 0)},
      {"app.1.2.3", std::nullopt},
      {"", std::nullopt},
      {"abc", std::nullopt},
      {"99999.0.1", v(99999, 0, 1)},
      {"100000.0.1", std::nullopt},
      {"1.2.3-beta", v(1, 2, 3)},
      {"x1.2", v(1, 2, 0)},
      {"v 3 then 4.5.6 and 7.8.9", v(4, 5, 6)},
      {"123456.1.2 9.9", v(9, 9, 0)},
      {"2024-1.2", v(1, 2, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(scan_version(c.text), c.expected) << c.text;
}

// The id carries the managed flag, so "1.1.0" becomes "1.1.0-m" or "1.1.0-u". Two versions with
// the same label and flag still share an id, so the id cannot tell them apart in a test.
Version make(std::string label, OsKind os = OsKind::Macos, bool managed = false,
             std::optional<std::string> detected = std::nullopt) {
  Version version;
  // Must come before the label is moved from in the next statement, or the id would be built from
  // a moved-from string.
  version.id = label + (managed ? "-m" : "-u");
  version.label = std::move(label);
  version.os = os;
  version.managed = managed;
  version.detected = std::move(detected);
  return version;
}

TEST(VersionOf, PrefersTheDetectedTextWhenItHoldsAVersion) {
  // Detected text without a version does not block the result: the label is read instead. Only
  // when neither holds a version is there none.
  EXPECT_EQ(version_of(make("WebAgent 1.0.24", OsKind::Macos, false, "desconhecida")), v(1, 0, 24));
  EXPECT_EQ(version_of(make("1.0.9", OsKind::Macos, false, "1.1.0")), v(1, 1, 0));
  EXPECT_EQ(version_of(make("meu agente", OsKind::Macos, false, "?")), std::nullopt);
  EXPECT_EQ(version_of(make("meu agente")), std::nullopt);
}

TEST(RequirementDescribe, GivesTheSentenceOfEachCase) {
  const AgentVer ver{1, 0, 23};
  // The sentences are compared word for word, so a change of wording in describe() has to be made
  // here too.
  EXPECT_EQ(Requirement::exact(ver).describe(), "o WebApp pede o WebAgent 1.0.23");
  EXPECT_EQ(Requirement::at_least(ver).describe(), "o WebApp exige WebAgent 1.0.23 ou superior");
  EXPECT_EQ(Requirement::at_most(ver).describe(), "o WebApp exige WebAgent até 1.0.23");
  EXPECT_EQ(Requirement::unknown().describe(), "o WebApp não informou a versão de WebAgent");
}

struct PickCase {
  const char* name;
  std::vector<Version> versions;
  Requirement requirement;
  OsKind os;
  int expected;  // index into versions, -1 for none
};

TEST(PickVersion, ChoosesTheHighestMatchingVersionOfTheSystem) {
  // An unknown requirement needs exactly one version of the system, and that one may lack a
  // number. The other kinds take the highest number that meets the bound, which is itself
  // included. On equal numbers a managed version wins, and between two equally managed ones the
  // later in the list. In the last row the label says 1.9.0 but the detected 1.0.1 counts, so
  // 1.0.5 wins.
  const PickCase cases[] = {
      {"unknown: the only macOS one, even without a number",
       {make("win 1.0.1", OsKind::Windows), make("sem número"), make("win 1.0.2", OsKind::Windows)},
       Requirement::unknown(),
       OsKind::Macos,
       1},
      {"unknown: two macOS versions give nothing",
       {make("1.0.1"), make("1.0.2")},
       Requirement::unknown(),
       OsKind::Macos,
       -1},
      {"unknown: none of the system",
       {make("1.0.1", OsKind::Linux)},
       Requirement::unknown(),
       OsKind::Macos,
       -1},
      {"at least: managed wins a tie wherever it is listed",
       {make("1.1.0", OsKind::Macos, false), make("1.1.0", OsKind::Macos, true),
        make("1.1.0", OsKind::Macos, false)},
       Requirement::at_least({1, 1, 0}),
       OsKind::Macos,
       1},
      {"at least: a higher unmanaged beats a lower managed",
       {make("1.2.0", OsKind::Macos, false), make("1.1.5", OsKind::Macos, true)},
       Requirement::at_least({1, 1, 0}),
       OsKind::Macos,
       0},
      {"at least: no number, no choice",
       {make("sem número"), make("1.0.9")},
       Requirement::at_least({1, 1, 0}),
       OsKind::Macos,
       -1},
      {"exact: the later of two equals",
       {make("1.0.23"), make("WebAgent 1.0.23"), make("1.0.24")},
       Requirement::exact({1, 0, 23}),
       OsKind::Macos,
       1},
      {"at most: the highest not above",
       {make("1.0.24"), make("1.1.0"), make("1.0.2")},
       Requirement::at_most({1, 0, 24}),
       OsKind::Macos,
       0},
      {"other systems never count",
       {make("1.5.0", OsKind::Windows), make("1.2.0")},
       Requirement::at_least({1, 0, 0}),
       OsKind::Macos,
       1},
      {"detected text decides over the label",
       {make("1.9.0", OsKind::Macos, false, "1.0.1"), make("1.0.5")},
       Requirement::at_least({1, 0, 0}),
       OsKind::Macos,
       1},
  };
  for (const auto& c : cases) {
    const Version* got = pick_version(c.versions, c.requirement, c.os);
    // Handled apart because -1 cast to std::size_t would become a huge index.
    if (c.expected < 0) {
      EXPECT_EQ(got, nullptr) << c.name;
    } else {
      // Compares addresses: rows with equal versions need to know which element was chosen, not
      // merely that its number is right.
      EXPECT_EQ(got, &c.versions[static_cast<std::size_t>(c.expected)]) << c.name;
    }
  }
}

// keys are listed in the order the installers are offered; expected is an index into them, or -1
// when no installer fits.
struct InstallerCase {
  const char* name;
  std::vector<std::string> keys;
  OsKind os;
  std::string arch;
  int expected;
};

TEST(InstallerFor, FollowsThePlatformKeysInOrderOfPreference) {
  // The preference among keys decides, not their place in the list: "darwin_universal" wins from
  // second place. Place matters only between equal keys, where the first is taken. The fallback on
  // Windows goes one way, as x86_64 accepts an x86 installer but x86 does not accept an x64 one.
  // Architecture names are case-sensitive, so "ARM64" is not treated as arm64 and gets the x64
  // file.
  const InstallerCase cases[] = {
      {"universal before x64", {"darwin_x64", "darwin_universal"}, OsKind::Macos, "x86_64", 1},
      {"x64 when no universal", {"windows_x64", "darwin_x64"}, OsKind::Macos, "x86_64", 1},
      {"nothing for macOS", {"windows_x64"}, OsKind::Macos, "x86_64", -1},
      {"windows x86 takes only x86", {"windows_x64"}, OsKind::Windows, "x86", -1},
      {"windows x64 falls back to x86", {"windows_x86"}, OsKind::Windows, "x86_64", 0},
      {"arm64", {"darwin_x64", "darwin_arm64"}, OsKind::Macos, "aarch64", 1},
      {"ARM64 is any other architecture",
       {"darwin_arm64", "darwin_x64"},
       OsKind::Macos,
       "ARM64",
       1},
      {"linux rpm after deb", {"linux_x64_rpm", "linux_x64_deb"}, OsKind::Linux, "x86_64", 1},
      {"linux arm", {"linux_x64_deb", "linux_arm64_rpm"}, OsKind::Linux, "arm64", 1},
      {"first of equal keys", {"darwin_x64", "darwin_x64"}, OsKind::Macos, "x86_64", 0},
      {"keys compare byte for byte", {"Darwin_Universal"}, OsKind::Macos, "x86_64", -1},
  };
  for (const auto& c : cases) {
    AgentOffer offer{.installers = {}, .version = {1, 0, 0}};
    // The list is filled before the lookup because the result points into it: a later push_back
    // could move the elements and leave that pointer dangling.
    for (const auto& key : c.keys) offer.installers.push_back({key, key + ".bin", ""});
    const AgentInstaller* got = offer.installer_for(c.os, c.arch);
    if (c.expected < 0) {
      EXPECT_EQ(got, nullptr) << c.name;
    } else {
      EXPECT_EQ(got, &offer.installers[static_cast<std::size_t>(c.expected)]) << c.name;
    }
  }
}

struct SettingsCase {
  const char* name;
  std::string text;
  std::optional<AgentOffer> expected;
};

TEST(ParseSettings, ReadsTheOfferedAgentAndItsInstallers) {
  // The three bytes of the UTF-8 byte-order mark. The row below puts two marks in a row and still
  // expects the settings to be read.
  const std::string bom = "\xEF\xBB\xBF";
  // A usable version string is required, while the files are optional: an array in their place
  // still gives an offer, without installers. An entry is dropped when its name is missing or
  // contains a slash or backslash, but a hash of the wrong type does not drop it. Hashes come out
  // in lower case, and capitals sort first, so "Beta" precedes "iota". The raw string with the j
  // delimiter needs it because its text contains a parenthesis followed by a quote.
  const SettingsCase cases[] = {
      {"plain",
       R"({"agent":{"version":"1.0.23","files":{"darwin_universal":{"name":"a.dmg","hash":"ABCDEF"}}}})",
       AgentOffer{{{"darwin_universal", "a.dmg", "abcdef"}}, {1, 0, 23}}},
      {"byte-order marks", bom + bom + R"( {"agent":{"version":"1.0.1"}} )",
       AgentOffer{{}, {1, 0, 1}}},
      {"version inside a text", R"j({"agent":{"version":"WebAgent 1.0.23 (build 7)"}})j",
       AgentOffer{{}, {1, 0, 23}}},
      {"empty version", R"({"agent":{"version":"","files":{"k":{"name":"a"}}}})", std::nullopt},
      {"version not a string", R"({"agent":{"version":1.2}})", std::nullopt},
      {"version without a number", R"({"agent":{"version":"latest"}})", std::nullopt},
      {"no agent", R"({"version":"1.0.0"})", std::nullopt},
      {"agent not an object", R"({"agent":"1.0.0"})", std::nullopt},
      {"top level not an object", R"(["agent"])", std::nullopt},
      {"not JSON", "agent: 1.0.0", std::nullopt},
      {"two values", R"({"agent":{"version":"1.0.0"}} {})", std::nullopt},
      {"empty", "", std::nullopt},
      {"files as an array", R"({"agent":{"version":"1.0.2","files":[{"name":"a.dmg"}]}})",
       AgentOffer{{}, {1, 0, 2}}},
      {"names sorted by bytes, bad ones skipped",
       R"({"agent":{"version":"1.0.3","files":{
           "zeta":{"name":"z.zip","hash":5},
           "Beta":{"name":"b.msi","extra":true},
           "alpha":{"name":"../x.dmg"},
           "gamma":{"name":"sub/x.dmg"},
           "delta":{"name":"a\\b.dmg"},
           "eps":{"hash":"00"},
           "eta":"x.dmg",
           "iota":{"name":""}}}})",
       AgentOffer{{{"Beta", "b.msi", ""}, {"iota", "", ""}, {"zeta", "z.zip", ""}}, {1, 0, 3}}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_settings(c.text), c.expected) << c.name;
}

TEST(VersionNear, EarlierNeedlesWinAndWindowsAreCut) {
  const auto any = [](const AgentVer&) { return true; };
  const std::array<std::string_view, 2> needles = {"beta", "alpha"};
  // The order of the needles outranks the order in the text: "beta" is listed first, so its 2.0.2
  // wins although "alpha 1.0.1" stands earlier.
  EXPECT_EQ(version_near("alpha 1.0.1 beta 2.0.2", needles, 10, any), v(2, 0, 2));
  const std::array<std::string_view, 1> one = {"x"};
  // The window is at most 6 bytes, " 12.34": the digits after it are out of reach.
  EXPECT_EQ(version_near("x 12.345678", one, 6, any), v(12, 34, 0));
  // Neither the 1 before the line break nor the .2.3 after it counts as a version, which leaves
  // 4.5.
  EXPECT_EQ(version_near("x 1\n.2.3 x 4.5", one, 48, any), v(4, 5, 0));
  // The window is counted in bytes: "é" takes two and "1.2" three, so 5 is just enough.
  EXPECT_EQ(version_near("xé1.2", one, 5, any), v(1, 2, 0));
  // Only the first version of a window is tried; a refused one moves on to the next occurrence.
  const auto ones = [](const AgentVer& a) { return a.major == 1; };
  // The first window also holds 1.0.0, which the condition would accept, but 2.0.0 comes before it
  // and uses up that window.
  EXPECT_EQ(version_near("x 2.0.0 1.0.0 x 1.5.0", one, 48, ones), v(1, 5, 0));
  // Occurrences do not overlap: "xx" in "xxx1.2" is found at 0 only (its window "x1." holds no
  // version); an occurrence at 1 would see "1.2".
  const std::array<std::string_view, 1> twice = {"xx"};
  EXPECT_EQ(version_near("xxx1.2", twice, 3, any), std::nullopt);
  const std::array<std::string_view, 1> empty = {""};
  EXPECT_EQ(version_near("a1.2", empty, 8, any), v(1, 2, 0));
}

struct PageCase {
  const char* name;
  std::string html;
  std::optional<AgentVer> agent;
  std::optional<AgentVer> webapp;
};

TEST(InspectWebapp, ReadsTheAgentAndWebAppVersionsOfThePage) {
  // The window starts after the matched word. With 46 spaces, 2 of the 48 bytes remain and "1." is
  // no version; with 45 the remaining "1.0" reads as 1.0.0; with 43 all of "1.0.5" fits. In the
  // last row each lowered character takes 3 bytes, so 15 of them use 45 and again leave "1.0".
  // Counted before lowering they would use 30, and the result would be 1.0.5.
  const PageCase cases[] = {
      {"markup right after the word", "<b>WebAgent</b> 1.0.23", std::nullopt, std::nullopt},
      {"camel case after lowering", "webAgentVersion: 1.0.24", v(1, 0, 24), std::nullopt},
      {"refused major moves to the next needle", "webagent 2.0.1 e web agent 1.0.5", v(1, 0, 5),
       std::nullopt},
      {"minor 10 is refused", "WEB-AGENT 1.10.0", std::nullopt, std::nullopt},
      {"webapp version", "<title>TOTVS WebApp 12.1.2410</title>", std::nullopt, v(12, 1, 2410)},
      {"webapp major out of range", "webapp 6.0.0 web_app 31.0.0", std::nullopt, std::nullopt},
      {"both", "Web-App: 12.1.33\nWeb_Agent 1.0.25", v(1, 0, 25), v(12, 1, 33)},
      {"window of 48 bytes: cut inside the first part", "webagent" + std::string(46, ' ') + "1.0.5",
       std::nullopt, std::nullopt},
      {"window of 48 bytes: two parts", "webagent" + std::string(45, ' ') + "1.0.5", v(1, 0, 0),
       std::nullopt},
      {"window of 48 bytes: whole", "webagent" + std::string(43, ' ') + "1.0.5", v(1, 0, 5),
       std::nullopt},
      // U+0130 (2 bytes) lower-cases to "i" and U+0307 (3 bytes): the window counts lowered bytes.
      {"full lowering", "WEBAGENT" + repeat("\xC4\xB0", 15) + "1.0.5", v(1, 0, 0), std::nullopt},
  };
  for (const auto& c : cases) {
    const WebAppInfo info = inspect_webapp(c.html);
    EXPECT_EQ(info.agent, c.agent) << c.name;
    EXPECT_EQ(info.webapp, c.webapp) << c.name;
    // A page supplies version numbers only. The offer stays unset, which lets merge() fill it from
    // another source.
    EXPECT_FALSE(info.offer) << c.name;
  }
}

TEST(FromWebappVersion, TakesOnlyTheFirstVersionInRange) {
  EXPECT_EQ(WebAppInfo::from_webapp_version("12.1.2410").webapp, v(12, 1, 2410));
  // The first version found is final: 1.2.3 is out of range, and 12.0.1 after it is not tried.
  EXPECT_EQ(WebAppInfo::from_webapp_version("1.2.3 12.0.1").webapp, std::nullopt);
  // 30 is still in range; the page test above shows 31 refused.
  EXPECT_EQ(WebAppInfo::from_webapp_version("WebApp/30.0").webapp, v(30, 0, 0));
  EXPECT_EQ(WebAppInfo::from_webapp_version("").webapp, std::nullopt);
  const WebAppInfo info = WebAppInfo::from_webapp_version("7.0.0");
  EXPECT_FALSE(info.agent);
  EXPECT_FALSE(info.offer);
}

TEST(Merge, KeepsOwnFieldsAndFillsTheMissingOnes) {
  const WebAppInfo mine{
      .offer = AgentOffer{{}, {1, 0, 1}}, .webapp = std::nullopt, .agent = v(1, 0, 1)};
  const WebAppInfo other{
      .offer = AgentOffer{{}, {1, 0, 9}}, .webapp = v(12, 0, 0), .agent = v(1, 0, 9)};
  // Fields are merged one by one, and a field already set is kept without comparing versions: the
  // offer stays at 1.0.1 although the other side has 1.0.9. Only webapp, unset here, is taken
  // over.
  const WebAppInfo merged = mine.merge(other);
  EXPECT_EQ(merged.offer, mine.offer);
  EXPECT_EQ(merged.webapp, v(12, 0, 0));
  EXPECT_EQ(merged.agent, v(1, 0, 1));
  EXPECT_EQ(WebAppInfo{}.merge(WebAppInfo{}), WebAppInfo{});
  EXPECT_TRUE(WebAppInfo{}.empty());
}

}  // namespace
}  // namespace corvale::agentver
