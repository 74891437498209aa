/*
 * Drives download_offer from end to end against a test server and checks the version it registers,
 * the step texts it emits and the files it leaves behind. The DownloadOffer fixture gives each
 * test its own folder, service and event sink. A test usually builds a ZIP, routes it on the
 * server, calls run and then looks at the result, the sink and the folders. Two parameterized
 * suites derive from the fixture: one for offers refused before any request, one for downloads
 * that start and fail.
 */
#include "main/download.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <mutex>

#include "app_printers.hpp"
#include "fake_system.hpp"
#include "import_fixtures.hpp"
#include "library.hpp"
#include "standin.hpp"
#include "webapp_server.hpp"

namespace corvale::app {
namespace {

namespace fs = std::filesystem;
using testing::Reply;
using testing::WebAppServer;

constexpr std::string_view kStep = "activation-step";

// Keeps events in the order they arrive. The mutex is there because an EventSink may be called
// from any thread, and the members are mutable because emit is const. A payload that is not a
// string is stored as an empty text, so the event's name is still recorded.
class RecordingSink final : public EventSink {
 public:
  void emit(std::string_view event, const nlohmann::json& payload) const override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), payload.is_string() ? payload.get<std::string>() : "");
  }
  std::vector<std::pair<std::string, std::string>> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, std::string>> events_;
};

std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

agentver::AgentOffer offer_of(std::vector<agentver::AgentInstaller> installers) {
  return {.installers = std::move(installers), .version = {1, 0, 23}};
}

// Members are destroyed in reverse order: the service goes first, and the folders outlive both it
// and the environment variable that points into them. The variable is already set when the
// constructor's body opens the service.
class DownloadOffer : public ::testing::Test {
 protected:
  DownloadOffer() {
    auto opened = Service::open(home / "config.json", std::make_unique<testing::FakeSystem>());
    EXPECT_TRUE(opened) << (opened ? "" : opened.error().message());
    state = std::make_unique<AppState>(std::move(*opened));
  }

  // A ZIP holding a stand-in agent that reports `version`; answers its bytes.
  std::string agent_zip(std::string_view version = "1.0.23") {
    const fs::path staging = scratch / "zip";
    testing::install_standin(staging / "WebAgent", "web-agent", std::string(version));
    const fs::path zip = testing::make_archive(scratch / "agent.zip", staging, {"WebAgent"});
    return read_file(zip);
  }

  // Goes through a file because the library's MD5 function takes a path. A failure to read it
  // throws from value() and fails the test.
  std::string md5_of(const std::string& bytes) {
    testing::write_file(scratch / "md5-input", bytes);
    return library::md5_file(scratch / "md5-input").value();
  }

  void serve(const std::string& name, std::string bytes) {
    server.route(
        "/webapp/" + name,
        Reply().with_header("Content-Type", "application/zip").with_body(std::move(bytes)));
  }

  // The client's base ends in "/webapp/", so an installer named "agent.zip" is requested at the
  // very path that serve routes.
  std::expected<model::Version, ApiError> run(const agentver::AgentOffer& offer,
                                              webapp::Limits limits = {}) {
    webapp::WebAppClient client(server.url("/webapp/"), limits);
    return download_offer(sink, *state, client, offer);
  }

  // Also asserts that no other event was emitted: a "state-changed", for instance, would fail
  // here.
  std::vector<std::string> steps() const {
    std::vector<std::string> texts;
    for (const auto& [event, text] : sink.events()) {
      EXPECT_EQ(event, kStep);
      texts.push_back(text);
    }
    return texts;
  }

  // Locks the service directly instead of through lock_service, so a broken mark does not matter.
  // The temporary lock lasts until the end of the return expression; a thread that already holds
  // the service must not call this.
  std::size_t registered() { return state->service.lock()->config().versions.size(); }

  // Whatever the outcome, nothing is left in the download folder.
  void expect_no_download_left() {
    const fs::path downloads = library::downloads_dir();
    // The folder may never have been made, and is_empty would throw on a missing path.
    if (fs::exists(downloads)) {
      EXPECT_TRUE(fs::is_empty(downloads)) << downloads;
    }
  }

  testing::TempFolder home;
  testing::TempFolder scratch;
  testing::ScopedEnv corvale_home{"CORVALE_HOME", home.path().string()};
  WebAppServer server;
  RecordingSink sink;
  std::unique_ptr<AppState> state;
};

TEST_F(DownloadOffer, ChecksImportsAndRegistersTheInstaller) {
  const std::string zip = agent_zip();
  serve("agent.zip", zip);
  const auto version =
      run(offer_of({{.key = "darwin_universal", .name = "agent.zip", .hash = md5_of(zip)}}));
  ASSERT_TRUE(version) << version.error().message;

  EXPECT_EQ(version->label, "1.0.23");
  EXPECT_TRUE(version->managed);
  EXPECT_EQ(version->os, model::OsKind::Macos);
  EXPECT_FALSE(version->port);
  EXPECT_TRUE(library::is_managed(version->executable, library::library_dir()));
  EXPECT_TRUE(fs::exists(version->executable));
  EXPECT_EQ(registered(), 1u);

  const auto texts = steps();
  ASSERT_GE(texts.size(), 3u);
  EXPECT_EQ(texts.front(), "Baixando o WebAgent 1.0.23 do WebApp (só desta vez)…");
  // Cuts the text at its last space to drop the percentage, whose first value is not fixed: "…
  // 37%" is compared as "…". With exactly three steps this is the same entry as the 100% one
  // below.
  EXPECT_EQ(texts[1].substr(0, texts[1].rfind(' ')), "Baixando o WebAgent 1.0.23 do WebApp…");
  EXPECT_EQ(texts[texts.size() - 2], "Baixando o WebAgent 1.0.23 do WebApp… 100%");
  EXPECT_EQ(texts.back(), "Guardando o WebAgent 1.0.23 na biblioteca…");

  // Only the downloaded file is removed; the folder itself stays.
  EXPECT_TRUE(fs::is_directory(library::downloads_dir()));
  expect_no_download_left();
}

TEST_F(DownloadOffer, WithoutHashNothingIsChecked) {
  serve("agent.zip", agent_zip());
  const auto version = run(offer_of({{.key = "darwin_x64", .name = "agent.zip", .hash = ""}}));
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(registered(), 1u);
  expect_no_download_left();
}

TEST_F(DownloadOffer, UnusableUniversalNameFallsBackToX64) {
  serve("x64.zip", agent_zip());
  // "." cannot name a file, so the universal entry is passed over although its key comes first.
  const auto version = run(offer_of({{.key = "darwin_universal", .name = ".", .hash = ""},
                                     {.key = "darwin_x64", .name = "x64.zip", .hash = ""}}));
  ASSERT_TRUE(version) << version.error().message;
  EXPECT_EQ(server.requests_for("/webapp/x64.zip").size(), 1u);
}

TEST_F(DownloadOffer, Md5MismatchKeepsNothing) {
  const std::string zip = agent_zip();
  serve("agent.zip", zip);
  // Has the length of a real MD5 text, so the refusal comes from the comparison and not from a
  // malformed hash.
  const std::string expected(32, 'a');
  const auto version =
      run(offer_of({{.key = "darwin_universal", .name = "agent.zip", .hash = expected}}));
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(), (ApiError{"o instalador baixado não confere (MD5 " + md5_of(zip) +
                                           ", esperado " + expected + "); nada foi guardado",
                                       {},
                                       {}}));
  EXPECT_EQ(registered(), 0u);
  expect_no_download_left();
  EXPECT_FALSE(fs::exists(library::library_dir()) && !fs::is_empty(library::library_dir()));
}

struct InstallersCase {
  std::string name;
  std::vector<agentver::AgentInstaller> installers;
};

void PrintTo(const InstallersCase& c, std::ostream* os) {
  *os << c.name << ":";
  // PrintToString escapes control characters, which keeps the names with a newline or a delete
  // readable on one line.
  for (const auto& i : c.installers) *os << ' ' << i.key << '=' << ::testing::PrintToString(i.name);
}

class NoInstaller : public DownloadOffer, public ::testing::WithParamInterface<InstallersCase> {};

// The choice of installer must come before every side effect: no request, no step text, and not
// even the download folder.
TEST_P(NoInstaller, ForThisPlatformFailsBeforeAnyDownload) {
  const auto version = run(offer_of(GetParam().installers));
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(),
            (ApiError{"o WebApp pede o WebAgent 1.0.23 mas não oferece instalador para esta "
                      "plataforma",
                      {},
                      {}}));
  EXPECT_TRUE(server.requests().empty());
  EXPECT_TRUE(sink.events().empty());
  EXPECT_FALSE(fs::exists(library::downloads_dir()));
}

INSTANTIATE_TEST_SUITE_P(
    Offers, NoInstaller,
    ::testing::Values(
        InstallersCase{"NoneOffered", {}},
        InstallersCase{"OtherPlatformsOnly",
                       {{.key = "windows_x64", .name = "agent.msi", .hash = ""},
                        {.key = "darwin_arm64", .name = "agent.zip", .hash = ""}}},
        InstallersCase{"EmptyName", {{.key = "darwin_universal", .name = "", .hash = ""}}},
        InstallersCase{"Dot", {{.key = "darwin_universal", .name = ".", .hash = ""}}},
        InstallersCase{"DotDot", {{.key = "darwin_x64", .name = "..", .hash = ""}}},
        InstallersCase{"NameWithANewline", {{.key = "darwin_x64", .name = "a\nb.zip", .hash = ""}}},
        InstallersCase{"NameWithADelete", {{.key = "darwin_x64", .name = "a\x7f.zip", .hash = ""}}},
        InstallersCase{"NameThatClimbsOut",
                       {{.key = "darwin_x64", .name = "../../escape.zip", .hash = ""}}}),
    testing::CaseName());

// Holds only the start of the message, since what follows may be a lower layer's description or a
// byte count. The hash is left empty in the test, so "NotAnArchive" gets past the MD5 check and
// fails at extraction.
struct FailureCase {
  std::string name;
  Reply reply;
  std::string message_start;
  webapp::Limits limits = {};
};

void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.message_start) << "…";
}

class DownloadFails : public DownloadOffer, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFails, WithItsTextAndLeavesNoFile) {
  server.route("/webapp/agent.zip", GetParam().reply);
  const auto version = run(offer_of({{.key = "darwin_universal", .name = "agent.zip", .hash = ""}}),
                           GetParam().limits);
  ASSERT_FALSE(version);
  EXPECT_TRUE(version.error().message.starts_with(GetParam().message_start))
      << version.error().message;
  // Without a code the page cannot take this for "needs_version", the error that asks the user to
  // choose.
  EXPECT_FALSE(version.error().code);
  EXPECT_EQ(registered(), 0u);
  expect_no_download_left();
}

// "BeyondTheCap" sends 100,000 bytes against a cap of 65,536 and declares no length, so the excess
// shows only while the body is being read.
INSTANTIATE_TEST_SUITE_P(
    Cases, DownloadFails,
    ::testing::Values(
        FailureCase{"Page",
                    Reply().with_header("Content-Type", "text/html").with_body("<html></html>"),
                    "falha ao baixar agent.zip do WebApp: o servidor devolveu uma página em vez "
                    "do instalador"},
        FailureCase{"CutShort", Reply().with_body(std::string(5000, 'x')).cut_after(1000),
                    "falha ao baixar agent.zip do WebApp: "},
        FailureCase{"BeyondTheCap", Reply().with_body(std::string(100'000, 'x')).without_length(),
                    "falha ao baixar agent.zip do WebApp: download incompleto (",
                    webapp::Limits{.download_cap = 65'536}},
        FailureCase{"NotAnArchive", Reply().with_body("not a zip at all"),
                    "falha ao extrair o .zip: "}),
    testing::CaseName());

// A folder with content sits at the download's target path. Clearing up after the failure must not
// delete it, so expect_no_download_left does not apply here.
TEST_F(DownloadOffer, FolderWhereTheFileWouldGoIsNeverRemoved) {
  serve("agent.zip", agent_zip());
  const fs::path in_the_way = library::downloads_dir() / "agent.zip";
  testing::write_file(in_the_way / "keep.txt", "keep");
  const auto version =
      run(offer_of({{.key = "darwin_universal", .name = "agent.zip", .hash = ""}}));
  ASSERT_FALSE(version);
  EXPECT_TRUE(version.error().message.starts_with("falha ao baixar agent.zip do WebApp: "))
      << version.error().message;
  EXPECT_EQ(read_file(in_the_way / "keep.txt"), "keep");
}

TEST_F(DownloadOffer, DownloadFolderThatCannotBeMadeIsNamed) {
  // A plain file stands where the home folder should be, so nothing can be created beneath it. The
  // inner ScopedEnv overrides the fixture's value for this test, and the empty request list shows
  // that the folder is made before the server is contacted.
  testing::write_file(home / "blocker");
  testing::ScopedEnv blocked{"CORVALE_HOME", (home / "blocker").string()};
  const auto version =
      run(offer_of({{.key = "darwin_universal", .name = "agent.zip", .hash = ""}}));
  ASSERT_FALSE(version);
  EXPECT_EQ(
      version.error().message,
      "não foi possível criar " + (home / "blocker" / "downloads").string() + ": Not a directory");
  EXPECT_TRUE(server.requests().empty());
}

TEST_F(DownloadOffer, BrokenServiceMutexStopsTheRegistration) {
  serve("agent.zip", agent_zip());
  // From here lock_service refuses the mutex, and its error must come back unchanged. The
  // downloaded file has to be gone even though the failure comes from the service and not from the
  // download.
  state->service.mark_broken();
  const auto version =
      run(offer_of({{.key = "darwin_universal", .name = "agent.zip", .hash = ""}}));
  ASSERT_FALSE(version);
  EXPECT_EQ(version.error(), (ApiError{"estado interno travado", {}, {}}));
  expect_no_download_left();
}

}  // namespace
}  // namespace corvale::app
