/*
 * Checks how the service assigns versions to environments, registers imported programs and repairs
 * its library, using a real configuration file in a temporary folder. A test builds a
 * configuration, passes it to the fixture's open(), which saves it and opens a Service on that
 * file, then calls one operation and compares the answer, the configuration in memory and the file
 * on disk. Comparing memory and file separately matters because a failed save leaves the change in
 * memory only. Larger rule sets are tables of cases, run either as parameterized tests or in a
 * loop that opens a new Service per row.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

#include "fake_system.hpp"
#include "printers.hpp"
#include "service.hpp"
#include "standin.hpp"

namespace corvale {
namespace {

namespace fs = std::filesystem;
using agentver::Requirement;
using testing::FakeSystem;
using testing::ScopedEnv;
using testing::TempFolder;
using testing::touch;
using Assigned = AutoAssign::Assigned;
using Unmet = AutoAssign::Unmet;

constexpr auto kMacos = model::OsKind::Macos;
constexpr auto kWindows = model::OsKind::Windows;

// The members depend on their order: the environment variables and the configuration path are
// built from the temporary folder, so it has to be declared first. The service comes last and is
// therefore destroyed before the folder it works in.
class AssignTest : public ::testing::Test {
 protected:
  // Saves first and opens afterwards, so the service reads its state through the file as it would
  // at a normal start. A later call replaces the service in the same optional, which ends the
  // previous one; only the newest reference may be used.
  Service& open(const model::Config& initial) {
    EXPECT_TRUE(store::Store(config_path).save(initial));
    auto opened = Service::open(config_path, std::make_unique<FakeSystem>());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    service.emplace(std::move(*opened));
    return *service;
  }

  // Parses the file anew at each call, so a comparison with it shows what reached the disk and not
  // what the service holds. An unparsable file fails the test and yields an empty configuration,
  // which lets the remaining checks run.
  model::Config stored() const {
    auto parsed = model::parse_config(testing::read_file(config_path));
    EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error());
    return parsed ? *parsed : model::Config{};
  }

  // A folder occupies the name of the temporary file, so the save fails there and config.json
  // keeps its old bytes. Call it after open(), which needs a working save of its own.
  void block_saves() const { fs::create_directory(dir / "config.json.tmp"); }
  std::string blocked_message() const {
    return "falha de I/O em " + (dir / "config.json.tmp").string() + ": Is a directory";
  }

  // A registered version whose program lies at lib/<id>/web-agent, made when `present`.
  model::Version registered(std::string id, std::string label, bool managed, bool present,
                            model::OsKind os = kMacos) const {
    model::Version v;
    // The id is copied, not moved, because the program path below is built from it too.
    v.id = id;
    v.label = std::move(label);
    v.executable = dir / "lib" / id / "web-agent";
    v.os = os;
    v.managed = managed;
    // A fixed time keeps whole-record comparisons independent of the clock.
    v.created_at = 1000;
    if (present) touch(v.executable);
    return v;
  }

  // The id is the same at each call, so a test that needs a second environment has to change it.
  // Without an argument the environment has no version assigned.
  static model::Environment environment(std::optional<std::string> version_id = std::nullopt) {
    model::Environment e;
    e.id = "e1";
    e.name = "Produção";
    e.url = "https://erp.example.com/webapp";
    e.version_id = std::move(version_id);
    return e;
  }

  TempFolder dir;
  // Both variables point into the temporary folder, so code that looks them up ends there and not
  // in the folders of whoever runs the tests.
  ScopedEnv home{"HOME", dir.path().string()};
  ScopedEnv corvale_home{"CORVALE_HOME", (dir / "data").string()};
  fs::path config_path = dir / "config.json";
  std::optional<Service> service;
};

// ---- choosing a version ---------------------------------------------------------------------

struct Reg {
  std::string id;
  std::string label;
  bool managed;
  // When false, the record still carries a program path, but no file is created at it.
  bool present;
  model::OsKind os = kMacos;
};

struct AssignCase {
  std::string name;
  std::vector<Reg> versions;
  // Empty means that the environment has no version yet. An id that is absent from the versions
  // above stands for a reference left behind by a removed registration.
  std::optional<std::string> current;
  Requirement requirement;
  AutoAssign expected;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the row's name in a
// failure instead of the raw bytes of the struct.
void PrintTo(const AssignCase& c, std::ostream* os) {
  *os << c.name;
}

// The same text serves as the reason for an assignment and for a refusal: with an unknown
// requirement, a single usable version is taken, while two leave the choice open.
const std::string kUnknown = "o WebApp não informou a versão de WebAgent";
// Starts with a comma because it is appended to the sentence that states the requirement.
const std::string kNoneMeets = ", e nenhuma versão cadastrada atende";

// A current version stays if it is unmanaged or its program exists, whatever the requirement says.
// Otherwise a macOS version that fits is chosen, passing over managed ones without a program: for
// at most 1.0.20, the missing 1.0.19 is skipped and 1.0.18 assigned. The suggestion in Unmet is
// looser and may name a missing program: with 1.0.23 gone, 1.0.22 present and a Windows 2.0.0, it
// names the 1.0.23 entry. Among labels without numbers the later entry wins.
const std::vector<AssignCase> kAssignCases = {
    {"unmanaged version is kept whatever its system and program",
     {{"out", "1.0.10", false, false, kWindows}, {"lib", "1.0.24", true, true}},
     "out",
     Requirement::exact({1, 0, 24}),
     {Assigned{"out", "1.0.10", "versão já definida no ambiente"}}},
    {"library copy that is there is kept even when it does not meet the requirement",
     {{"lib", "1.0.24", true, true}, {"new", "2.0.0", true, true}},
     "lib",
     Requirement::at_least({2, 0, 0}),
     {Assigned{"lib", "1.0.24", "versão já definida no ambiente"}}},
    {"library copy whose program is gone is replaced",
     {{"gone", "1.0.24", true, false}, {"ok", "cópia 1.0.24", true, true}},
     "gone",
     Requirement::exact({1, 0, 24}),
     {Assigned{"ok", "cópia 1.0.24", "o WebApp pede o WebAgent 1.0.24"}}},
    {"version that is no longer registered is replaced",
     {{"ok", "1.0.5", false, true}},
     "apagada",
     Requirement::at_least({1, 0, 0}),
     {Assigned{"ok", "1.0.5", "o WebApp exige WebAgent 1.0.0 ou superior"}}},
    {"unknown requirement with one usable macOS version",
     {{"win", "1.0.30", false, true, kWindows},
      {"gone", "1.0.29", true, false},
      {"only", "1.0.20", true, true}},
     std::nullopt,
     Requirement::unknown(),
     {Assigned{"only", "1.0.20", kUnknown}}},
    {"unknown requirement with two usable macOS versions",
     {{"a", "1.0.22", false, true}, {"b", "1.0.20", true, true}},
     std::nullopt,
     Requirement::unknown(),
     {Unmet{kUnknown, "a"}}},
    {"minimum above everything registered",
     {{"only", "1.0.24", true, true}},
     std::nullopt,
     Requirement::at_least({1, 1, 0}),
     {Unmet{"o WebApp exige WebAgent 1.1.0 ou superior" + kNoneMeets, "only"}}},
    {"maximum skips a library copy whose program is gone",
     {{"gone", "1.0.19", true, false},
      {"old", "1.0.18", true, true},
      {"new", "1.0.24", true, true}},
     std::nullopt,
     Requirement::at_most({1, 0, 20}),
     {Assigned{"old", "1.0.18", "o WebApp exige WebAgent até 1.0.20"}}},
    {"best may name a library copy whose program is gone",
     {{"gone", "1.0.23", true, false},
      {"other", "1.0.22", true, true},
      {"win", "2.0.0", false, true, kWindows}},
     std::nullopt,
     Requirement::exact({1, 0, 23}),
     {Unmet{"o WebApp pede o WebAgent 1.0.23" + kNoneMeets, "gone"}}},
    {"other systems are never chosen nor suggested",
     {{"win", "1.0.23", false, true, kWindows}},
     std::nullopt,
     Requirement::exact({1, 0, 23}),
     {Unmet{"o WebApp pede o WebAgent 1.0.23" + kNoneMeets, std::nullopt}}},
    {"without version numbers the later one is suggested",
     {{"s", "sem versão", true, false}, {"t", "teste", false, false}},
     std::nullopt,
     Requirement::exact({1, 0, 1}),
     {Unmet{"o WebApp pede o WebAgent 1.0.1" + kNoneMeets, "t"}}},
    {"a numbered version ranks above the unnumbered ones after it",
     {{"n", "1.0.1", false, true}, {"s", "sem versão", false, true}},
     std::nullopt,
     Requirement::at_least({3, 0, 0}),
     {Unmet{"o WebApp exige WebAgent 3.0.0 ou superior" + kNoneMeets, "n"}}},
};

// Each row gets its own fixture object, and with it a fresh temporary folder and service, so no
// row sees the files of another.
class AutoAssignCases : public AssignTest, public ::testing::WithParamInterface<AssignCase> {};

TEST_P(AutoAssignCases, ChoosesAndRecordsOnlyAChange) {
  const AssignCase& c = GetParam();
  model::Config initial;
  for (const Reg& r : c.versions) {
    initial.versions.push_back(registered(r.id, r.label, r.managed, r.present, r.os));
  }
  initial.environments = {environment(c.current)};
  Service& s = open(initial);
  // Taken after open(), which writes the file itself; from here on a difference can only come from
  // the call under test.
  const std::string before = testing::read_file(config_path);

  auto result = s.auto_assign("e1", c.requirement);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, c.expected);

  const Assigned* assigned = c.expected.assigned();
  // An empty current id is unequal to any assigned id, so a first assignment counts as a change. A
  // kept version, such as "out" for an environment already on "out", does not, and then memory and
  // file must both stay as they were.
  const bool changes = assigned != nullptr && assigned->version_id != c.current;
  if (changes) {
    EXPECT_EQ(s.config().environments[0].version_id, assigned->version_id);
    EXPECT_EQ(stored().environments, s.config().environments);
  } else {
    EXPECT_EQ(s.config().environments, initial.environments);
    EXPECT_EQ(testing::read_file(config_path), before);
  }
}

INSTANTIATE_TEST_SUITE_P(Service, AutoAssignCases, ::testing::ValuesIn(kAssignCases),
                         testing::CaseName());

TEST_F(AssignTest, AutoAssignFailures) {
  model::Config initial;
  initial.versions = {registered("ok", "1.0.24", true, true)};
  initial.environments = {environment()};
  // The helper gives both environments the id e1, so the second one is changed by hand to stay
  // distinguishable.
  initial.environments.push_back(environment());
  initial.environments[1].id = "e2";
  initial.environments[1].name = "Antigo";
  initial.environments[1].url = "ftp://erp.example.com";  // stored before the address rules
  Service& s = open(initial);
  const std::string before = testing::read_file(config_path);

  // Differs from the stored e1 in case only, which shows that ids are matched exactly.
  auto unknown = s.auto_assign("E1", Requirement::exact({1, 0, 24}));
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().kind(), ServiceError::Kind::EnvironmentNotFound);
  EXPECT_EQ(unknown.error().message(), "ambiente não encontrado");

  // Version 1.0.24 is registered and present, so the requirement could be met; the refusal comes
  // from the stored address alone.
  auto invalid = s.auto_assign("e2", Requirement::exact({1, 0, 24}));
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().kind(), ServiceError::Kind::Validation);
  EXPECT_EQ(invalid.error().message(), "a URL precisa começar com http:// ou https://");
  EXPECT_EQ(s.config().environments, initial.environments);
  EXPECT_EQ(testing::read_file(config_path), before);

  // Blocked last, so the two errors above are shown to arise while saving still works.
  block_saves();
  auto unsaved = s.auto_assign("e1", Requirement::exact({1, 0, 24}));
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().kind(), ServiceError::Kind::Storage);
  EXPECT_EQ(unsaved.error().message(), blocked_message());
  // The assignment holds in memory although the call reported an error, while the file still has
  // the old state.
  EXPECT_EQ(s.config().environments[0].version_id, "ok");
  EXPECT_EQ(testing::read_file(config_path), before);
}

// ---- registering imports --------------------------------------------------------------------

TEST_F(AssignTest, NewRegistrationIsNamedByLabelThenVersionText) {
  struct Case {
    std::optional<std::string> label;
    std::optional<std::string> version;
    std::string name;
  };
  // The label wins once trimmed, the version text is next and a fixed text is the last resort. An
  // em space followed by a tab trims to nothing, so that row falls through to "1.0.23"; an empty
  // label without a version ends at "sem versão".
  const std::vector<Case> cases = {
      {"  1.0.23 nova  ", "1.0.22", "1.0.23 nova"}, {"\u2003\t", "1.0.23", "1.0.23"},
      {std::nullopt, "1.0.23 beta", "1.0.23 beta"}, {"", std::nullopt, "sem versão"},
      {std::nullopt, std::nullopt, "sem versão"},
  };
  Service& s = open({});
  // Numbers the program folders, so no two imports share a path, and also decides which imports
  // carry a port: the first, third and fifth do, the second and fourth do not.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each copy is there, so no later import of the same version takes it for a stale one.
    const fs::path exe = dir / "lib" / std::to_string(++n) / "web-agent";
    touch(exe);
    const std::optional<std::uint16_t> port =
        n % 2 ? std::optional<std::uint16_t>(21030) : std::nullopt;
    // The id and the creation time depend on the clock inside the call, so readings before and
    // after it give the range in which both must lie.
    const std::uint64_t before = now_ms();
    auto result = s.register_import({exe, c.version, false}, c.label, port);
    const std::uint64_t after = now_ms();
    ASSERT_TRUE(result) << result.error().message();

    EXPECT_EQ(result->label, c.name);
    // An id already taken within the same millisecond is made again with the next ones.
    bool id_matches = false;
    // A clash moves the id on by one millisecond, and fewer clashes than there are rows are
    // possible, so that many extra milliseconds cover the worst case. The two rows named "sem
    // versão" can clash when they run within the same millisecond.
    for (std::uint64_t t = before; t <= after + cases.size(); ++t)
      id_matches |= result->id == model::new_id(c.name, t);
    EXPECT_TRUE(id_matches) << result->id;
    EXPECT_EQ(result->executable, exe);
    EXPECT_EQ(result->os, kMacos);
    EXPECT_EQ(result->port, port);
    EXPECT_GE(result->created_at, before);
    EXPECT_LE(result->created_at, after);
    EXPECT_TRUE(result->managed);
    EXPECT_EQ(result->detected, c.version);
    EXPECT_EQ(stored().versions.back(), *result);
  }
  // Five imports must leave five registrations; a lower count would mean that one was merged into
  // an earlier one.
  EXPECT_EQ(s.config().versions.size(), cases.size());
}

// A match by program path updates the existing record. Its id, label, system and creation time
// stay, so the label "ignorado" and the import's own system have no effect, while path, detected
// version and managed flag follow the import. The port changes only if the import brings one:
// 21030 survives the first call and becomes 21040 in the second.
TEST_F(AssignTest, ReimportOfTheSameProgramKeepsTheRegistrationsIdentity) {
  model::Config initial;
  model::Version mine = registered("v1", "meu agente", false, true, kWindows);
  mine.port = 21030;
  mine.detected = "1.0.1";
  initial.versions = {registered("other", "1.0.24", true, true), mine};
  Service& s = open(initial);

  // Same program by same_exe: a trailing slash makes no difference.
  auto first = s.register_import({mine.executable.string() + "/", std::nullopt, true}, "ignorado",
                                 std::nullopt);
  ASSERT_TRUE(first) << first.error().message();
  model::Version expected = mine;
  expected.executable = mine.executable.string() + "/";
  expected.detected.reset();
  expected.managed = true;
  EXPECT_EQ(*first, expected);

  // Version 1.0.24 is also the label of the other registration, yet the record with the same path
  // is the one updated.
  auto second = s.register_import({mine.executable, "1.0.24", false}, std::nullopt, 21040);
  ASSERT_TRUE(second);
  expected.executable = mine.executable;
  expected.detected = "1.0.24";
  expected.port = 21040;
  EXPECT_EQ(*second, expected);
  // Comparing the whole list also checks that the other record is untouched and that the order is
  // kept.
  EXPECT_EQ(stored().versions, (std::vector{initial.versions[0], expected}));
}

TEST_F(AssignTest, ImportOfAVersionRefreshesOnlyAStaleOrOutsideRegistration) {
  struct Case {
    std::string name;
    std::vector<Reg> versions;
    std::optional<std::string> import_version;
    std::optional<std::string> refreshed;  // absent: a new registration
  };
  // An import takes over a macOS registration of the same version number if that one is unmanaged
  // or its program is gone. In the last row the number 1.0.23 is read out of the longer text; "p"
  // is managed and present and so passed over, and "u1" is taken before "u2" because it comes
  // first. Without a number in the import's text there is nothing to match, so a new registration
  // is made.
  const std::vector<Case> cases = {
      {"unmanaged macOS version", {{"u", "1.0.23", false, true}}, "1.0.23", "u"},
      {"library copy whose program is gone", {{"g", "1.0.23", true, false}}, "1.0.23", "g"},
      {"library copy that is still there", {{"p", "1.0.23", true, true}}, "1.0.23", std::nullopt},
      {"other system", {{"w", "1.0.23", false, true, kWindows}}, "1.0.23", std::nullopt},
      {"other version", {{"u", "1.0.22", false, true}}, "1.0.23", std::nullopt},
      {"version text without a number", {{"u", "1.0.23", false, true}}, "beta", std::nullopt},
      {"no version text", {{"u", "sem versão", false, true}}, std::nullopt, std::nullopt},
      {"version found inside the text",
       {{"p", "1.0.23", true, true}, {"u1", "1.0.23", false, false}, {"u2", "1.0.23", false, true}},
       "WebAgent 1.0.23 (build 7)",
       "u1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    model::Config initial;
    for (const Reg& r : c.versions) {
      initial.versions.push_back(registered(r.id, r.label, r.managed, r.present, r.os));
    }
    Service& s = open(initial);
    // No row uses the id "novo", so this path equals no registered one and only the version rule
    // can find a match.
    const fs::path exe = dir / "lib" / "novo" / "web-agent";
    auto result = s.register_import({exe, c.import_version, false}, "rótulo", std::nullopt);
    ASSERT_TRUE(result) << result.error().message();
    EXPECT_EQ(result->executable, exe);
    EXPECT_TRUE(result->managed);
    EXPECT_EQ(result->detected, c.import_version);
    if (c.refreshed) {
      EXPECT_EQ(result->id, *c.refreshed);
      // A refreshed registration keeps its old label; the one passed in applies to new
      // registrations only.
      EXPECT_EQ(result->label, initial.version(*c.refreshed)->label);
      EXPECT_EQ(s.config().versions.size(), initial.versions.size());
    } else {
      EXPECT_EQ(result->label, "rótulo");
      EXPECT_EQ(s.config().versions.size(), initial.versions.size() + 1);
    }
    EXPECT_EQ(stored().versions, s.config().versions);
  }
}

TEST_F(AssignTest, ImportErrorsAreThoseOfTheVersionUpsert) {
  Service& s = open({});
  // The path is checked before anything is added, which is why the list is still empty afterwards.
  auto empty = s.register_import({"", "1.0.23", false}, std::nullopt, std::nullopt);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), ServiceError::Kind::Validation);
  EXPECT_EQ(empty.error().message(), "o caminho do executável está vazio");
  EXPECT_TRUE(s.config().versions.empty());

  block_saves();
  auto unsaved = s.register_import({dir / "a" / "web-agent", "1.0.23", false}, {}, {});
  ASSERT_FALSE(unsaved);
  EXPECT_EQ(unsaved.error().message(), blocked_message());
  // As with assignments, the new registration stays in memory when the save fails.
  EXPECT_EQ(s.config().versions.size(), 1u);
}

// Ids taken for every millisecond of the next seconds: a new registration must not replace one.
TEST_F(AssignTest, TakenGeneratedIdIsGeneratedAgainWithTheNextMillisecond) {
  // In milliseconds. Both ends of the loop below are included, so 3001 ids are taken.
  constexpr std::uint64_t kWindow = 3000;
  model::Config initial;
  const std::uint64_t start = now_ms();
  for (std::uint64_t t = start; t <= start + kWindow; ++t) {
    model::Version v;
    v.id = model::new_id("1.0.23", t);
    v.label = "1.0.23";
    // Distinct paths keep the import from matching by program, and the import below carries no
    // version text to match by, so it has to become a new registration.
    v.executable = "/antigo/" + std::to_string(t) + "/web-agent";
    v.managed = true;
    initial.versions.push_back(v);
  }
  Service& s = open(initial);
  const std::set<std::string> taken = [&] {
    std::set<std::string> ids;
    for (const auto& v : initial.versions) ids.insert(v.id);
    return ids;
  }();

  // Ids are made from name and time, so the import must use the name 1.0.23 to run into the
  // prepared ids.
  auto result = s.register_import({dir / "novo" / "web-agent", std::nullopt, false}, "1.0.23", {});
  const std::uint64_t after = now_ms();
  ASSERT_TRUE(result);
  EXPECT_FALSE(taken.contains(result->id));
  EXPECT_EQ(s.config().versions.size(), initial.versions.size() + 1);
  EXPECT_EQ(stored().versions.size(), initial.versions.size() + 1);
  // If the call ended inside the window, all ids from the start to start + 3000 were taken, and
  // stepping one millisecond at a time first finds a free one at start + 3001. On a slower run the
  // clock may have left the window, and the exact id cannot be predicted.
  if (after <= start + kWindow) {
    EXPECT_EQ(result->id, model::new_id("1.0.23", start + kWindow + 1));
  }
}

// ---- repairing the library ------------------------------------------------------------------

TEST_F(AssignTest, RepairNamesAnUnversionedCopyByItsProbedVersion) {
  struct Case {
    std::string name;
    fs::path program;  // below the temporary folder
    std::string label;
    bool target_taken;  // lib/1.0.23 exists already
    fs::path expected;  // below the temporary folder
    std::string expected_label;
  };
  // Only the folder directly below the root is renamed, and what lies beneath it moves along:
  // sem-versao-1a2b3c4d/bin/web-agent becomes 1.0.23/bin/web-agent. If the target exists, or the
  // program is not inside such a folder, the files stay put but the record still gets its detected
  // version. The label is replaced only when it is "sem versão".
  const std::vector<Case> cases = {
      {"folder renamed", "lib/sem-versao-1a2b3c4d/web-agent", "sem versão", false,
       "lib/1.0.23/web-agent", "1.0.23"},
      {"deeper program moves along, own label kept", "lib/sem-versao-1a2b3c4d/bin/web-agent",
       "meu agente", false, "lib/1.0.23/bin/web-agent", "meu agente"},
      {"target folder already there", "lib/sem-versao-1a2b3c4d/web-agent", "sem versão", true,
       "lib/sem-versao-1a2b3c4d/web-agent", "1.0.23"},
      {"program directly in the root stays", "lib/web-agent", "sem versão", false, "lib/web-agent",
       "1.0.23"},
      {"copy outside the root stays", "fora/sem-versao-1/web-agent", "sem versão", false,
       "fora/sem-versao-1/web-agent", "1.0.23"},
      {"folder already named by the version", "lib/1.0.23/web-agent", "sem versão", false,
       "lib/1.0.23/web-agent", "1.0.23"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A 1.0.23 folder left by the previous row would count as a taken target and prevent the
    // rename in this one.
    fs::remove_all(dir / "lib");
    fs::remove_all(dir / "fora");
    const fs::path program = dir / c.program;
    testing::install_standin(program.parent_path(), program.filename().string(), "1.0.23");
    if (c.target_taken) fs::create_directories(dir / "lib" / "1.0.23");
    // This program would yield 1.0.30 if it were probed; its unmanaged record must come through
    // unchanged, label included.
    const fs::path outside = testing::install_standin(dir / "apps" / "x", "web-agent", "1.0.30");

    model::Config initial;
    model::Version copy;
    copy.id = "c";
    copy.label = c.label;
    copy.executable = program;
    copy.managed = true;
    model::Version unmanaged = copy;
    unmanaged.id = "u";
    unmanaged.label = "sem versão";
    unmanaged.executable = outside;
    unmanaged.managed = false;
    initial.versions = {unmanaged, copy};
    Service& s = open(initial);

    auto repaired = s.repair_library(dir / "lib");
    ASSERT_TRUE(repaired) << repaired.error().message();
    // Counts repaired records, not moved folders, so rows where only the label or the detected
    // version changes also give one.
    EXPECT_EQ(*repaired, 1u);
    const model::Version& now = s.config().versions[1];
    EXPECT_EQ(now.executable, dir / c.expected);
    EXPECT_TRUE(fs::is_regular_file(now.executable));
    EXPECT_EQ(now.label, c.expected_label);
    EXPECT_EQ(now.detected, "1.0.23");
    EXPECT_EQ(s.config().versions[0], unmanaged);
    EXPECT_EQ(stored().versions, s.config().versions);
  }
}

// The recorded path is gone, but the folder named 1.0.23 still holds an agent deeper down, so only
// the path is corrected. The other two records have no folder, or one without an agent, and stay
// as they are without causing an error.
TEST_F(AssignTest, RepairFindsAMovedProgramInItsVersionFolder) {
  const fs::path root = dir / "lib";
  const fs::path found = root / "1.0.23" / "Contents" / "MacOS" / "web-agent";
  touch(found);
  fs::create_directories(root / "1.0.41" / "vazio");
  model::Config initial;
  initial.versions = {
      registered("1.0.23", "1.0.23", true, false),
      registered("1.0.40", "1.0.40", true, false),  // no folder
      registered("1.0.41", "1.0.41", true, false),  // folder without an agent
  };
  Service& s = open(initial);

  auto repaired = s.repair_library(root);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, 1u);
  model::Config expected = initial;
  expected.versions[0].executable = found;
  EXPECT_EQ(s.config().versions, expected.versions);
  EXPECT_EQ(stored().versions, expected.versions);
}

TEST_F(AssignTest, RepairWithNothingToDoWritesNothing) {
  const fs::path root = dir / "lib";
  touch(root / "1.0.23" / "web-agent");
  const fs::path silent = testing::install_standin(root / "sem-versao-aa", "web-agent", "nada");
  model::Config initial;
  // Three reasons to leave a record alone: its program is present, it is unmanaged even though
  // lib/1.0.23 holds a program, or its program gives no version to name it by.
  initial.versions = {
      registered("present", "1.0.24", true, true),
      registered("x", "1.0.23", false, false),  // unmanaged: never searched for
  };
  model::Version unprobed;
  unprobed.id = "silent";
  unprobed.label = "sem versão";
  unprobed.executable = silent;
  unprobed.managed = true;
  initial.versions.push_back(unprobed);
  Service& s = open(initial);
  // With the file deleted, a save would be noticed by its reappearing, even one that wrote
  // identical content.
  fs::remove(config_path);

  auto repaired = s.repair_library(root);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(*repaired, 0u);
  EXPECT_EQ(s.config().versions, initial.versions);
  EXPECT_FALSE(fs::exists(config_path));
  EXPECT_TRUE(fs::exists(silent));
}

TEST_F(AssignTest, RepairThatCannotBeSavedKeepsTheRepairs) {
  const fs::path root = dir / "lib";
  touch(root / "1.0.23" / "bin" / "web-agent");
  model::Config initial;
  initial.versions = {registered("1.0.23", "1.0.23", true, false)};
  Service& s = open(initial);
  // The service has already loaded its state, so the repair itself succeeds and only the write at
  // the end fails. The corrected path is kept in memory.
  block_saves();
  auto repaired = s.repair_library(root);
  ASSERT_FALSE(repaired);
  EXPECT_EQ(repaired.error().kind(), ServiceError::Kind::Storage);
  EXPECT_EQ(repaired.error().message(), blocked_message());
  EXPECT_EQ(s.config().versions[0].executable, root / "1.0.23" / "bin" / "web-agent");
}

}  // namespace
}  // namespace corvale
