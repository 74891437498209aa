/*
 * Checks which commands a window may call, first with the grants of the real manifest and then
 * with small hand-written ones. real_acl builds on real_manifest, which reads the file at
 * CORVALE_MANIFEST_PATH, so a change to the grants there can require new expectations here. The
 * command catalogue and the wildcard matcher have tests of their own.
 */
#include "acl.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>

#include "manifest.hpp"

namespace {

using namespace corvale::desktop;

// A parse error is recorded as a failure and an empty manifest returned, so the calling test goes
// on without touching a missing value. ASSERT_TRUE cannot be used here because it needs a function
// that returns void.
Manifest real_manifest() {
  std::ifstream in(CORVALE_MANIFEST_PATH);
  std::stringstream text;
  text << in.rdbuf();
  auto m = parse_manifest(text.str());
  EXPECT_TRUE(m) << (m ? "" : m.error().message());
  return m ? *m : Manifest{};
}

Acl real_acl() {
  auto acl = Acl::resolve(real_manifest().grants);
  EXPECT_TRUE(acl) << (acl ? "" : acl.error().message());
  return acl ? *acl : Acl{};
}

const Origin kLocal{true, "corvale://localhost/index.html"};
const Origin kRemote{false, "https://example.com/"};

TEST(Catalogue, EveryModuleListsDistinctNamedCommands) {
  for (const auto& m : catalogue()) {
    std::set<std::string_view> names;
    for (const auto& c : m.commands) {
      EXPECT_FALSE(c.name.empty()) << m.name;
      // insert reports false in second when the name is already in the set, which is how a repeat
      // within one module is found. The set is new for each module, so two modules may share a
      // name.
      EXPECT_TRUE(names.insert(c.name).second) << m.name << " repeats " << c.name;
    }
  }
}

TEST(Grant, OpensTheDefaultSetsOfCoreAndFileDialogToMain) {
  auto opened = real_acl().opened("main", kLocal);
  std::map<std::string, int> per_module;
  for (const auto& name : opened) {
    // Cuts out the module name: "plugin:" is 7 characters long, and in "plugin:event|listen" the
    // bar is at index 12, so 5 characters from index 7 give "event".
    per_module[name.substr(7, name.find('|') - 7)]++;
  }
  const std::map<std::string, int> expected = {
      {"app", 8},       {"event", 4}, {"image", 5},   {"menu", 22},   {"path", 9},
      {"resources", 1}, {"tray", 16}, {"webview", 4}, {"window", 28}, {"dialog", 3},
  };
  // Comparing whole maps also catches a module that should not be open at all, such as the
  // updater. The counts add up to the 100 checked next.
  EXPECT_EQ(per_module, expected);
  EXPECT_EQ(opened.size(), 100u);
}

// Each row changes the command, the window label or the origin, and so shows which of the three
// decides. The refused rows cover modules without a grant, commands outside a granted default set,
// and a module that does not exist.
TEST(Grant, ChecksCallsByCommandWindowAndOrigin) {
  const Acl acl = real_acl();
  struct Case {
    std::string_view command, label;
    const Origin& origin;
    bool allowed;
  };
  const Case cases[] = {
      {"plugin:event|listen", "main", kLocal, true},
      {"plugin:event|unlisten", "main", kLocal, true},
      {"plugin:window|inner_size", "main", kLocal, true},
      {"plugin:dialog|open", "main", kLocal, true},
      {"plugin:updater|check", "main", kLocal, false},
      {"plugin:updater|download_and_install", "main", kLocal, false},
      {"plugin:window|close", "main", kLocal, false},
      {"plugin:window|set_size", "main", kLocal, false},
      {"plugin:app|exit", "main", kLocal, false},
      {"plugin:webview|clear_browsing_data", "main", kLocal, false},
      {"plugin:nothing|here", "main", kLocal, false},
      // The application's own commands are not checked for its own pages…
      {"get_state", "main", kLocal, true},
      {"whatever_name", "other", kLocal, true},
      // …and a page of another origin has no grant at all.
      {"get_state", "main", kRemote, false},
      {"plugin:event|listen", "main", kRemote, false},
      // A window with another label is granted nothing.
      {"plugin:event|listen", "other", kLocal, false},
      {"plugin:event|listen", "main2", kLocal, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acl.allows(c.command, c.label, c.origin), c.allowed)
        << c.command << " from " << c.label << " " << c.origin.url;
  }
  EXPECT_EQ(Acl::refusal("plugin:updater|check"),
            "Command plugin:updater|check not allowed by ACL");
}

TEST(Grant, DenialsWinAndSingleCommandsCanBeGranted) {
  // Grant a opens the event defaults to local pages in windows named main*, then takes emit away
  // again. Grant b opens one updater command to every window label, but not to local pages, just
  // to addresses that match its pattern.
  std::vector<GrantSpec> grants = {
      {"a", {"main*"}, true, {}, {"core:event:default"}, {"core:event:deny-emit"}},
      {"b", {"*"}, false, {"https://*.example.com/*"}, {"updater:allow-check"}, {}},
  };
  auto acl = Acl::resolve(grants);
  ASSERT_TRUE(acl) << acl.error().message();
  EXPECT_TRUE(acl->allows("plugin:event|listen", "main-2", kLocal));
  EXPECT_FALSE(acl->allows("plugin:event|emit", "main", kLocal));
  EXPECT_TRUE(acl->allows("plugin:updater|check", "x", {false, "https://a.example.com/p"}));
  EXPECT_FALSE(acl->allows("plugin:updater|check", "x", {false, "https://example.org/p"}));
  // Neither grant fits: the label x does not match main*, and grant b leaves out local pages
  // although its label pattern is "*".
  EXPECT_FALSE(acl->allows("plugin:updater|check", "x", kLocal));
}

// Three ways to be unresolvable: a command the module does not have, a module that does not exist,
// and a denial placed in the list of granted permissions. The message has to contain the
// permission's text so that the wrong manifest entry can be found.
TEST(Grant, UnknownPermissionIsABuildError) {
  for (std::vector<std::string> permissions : {std::vector<std::string>{"core:window:allow-fly"},
                                               {"nothing:default"},
                                               {"dialog:deny-open"}}) {
    std::vector<GrantSpec> grants = {{"g", {"main"}, true, {}, permissions, {}}};
    auto acl = Acl::resolve(grants);
    ASSERT_FALSE(acl) << permissions[0];
    EXPECT_NE(acl.error().message().find(permissions[0]), std::string::npos);
  }
}

// A star matches any run of characters, the empty one included, and the pattern must cover the
// whole text. In "m*n*" the first star can take "ai" and the second the rest after the n.
TEST(Glob, MatchesRuns) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "mainx"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("m*n*", "main-window"));
  EXPECT_FALSE(glob_match("*.com", "a.org"));
}

}  // namespace
