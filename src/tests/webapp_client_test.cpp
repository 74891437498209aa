/*
 * Checks WebAppClient from outside: nearly every test scripts a local server's replies, runs one
 * or two client calls and compares the returned text or error, the notes and the requests the
 * server recorded. The counts of recorded requests matter as much as the results, since they show
 * whether a failure was tried again or a cookie page answered. Fixtures hold the server and the
 * addresses built from it, and parameterised suites feed tables of cases through one test body.
 * Error texts are compared in Portuguese, in full or by their start, so a change of wording in the
 * client has to be made here too. Several tests depend on real time, with limits cut to a second
 * or so and margins for slow machines.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iterator>

#include "import_fixtures.hpp"
#include "printers.hpp"
#include "standin.hpp"
#include "webapp/client.hpp"
#include "webapp_server.hpp"

namespace corvale::webapp {
namespace {

using namespace std::chrono_literals;
using testing::answer;
using testing::redirect;
using testing::Reply;
using testing::WebAppServer;

namespace fs = std::filesystem;

// Reads in binary so that the bytes compare exactly with what the server sent. A file that cannot
// be opened reads as an empty string, so callers that must tell the two apart ask fs::exists.
std::string read_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Its agent version, 1.0.23, differs from the 1.1.5 that the test pages carry, so an expected
// version also tells which of the two sources it came from.
const std::string kSettings =
    R"({"agent":{"version":"1.0.23","files":{"darwin_universal":{"name":"agent.zip","hash":"ABC"}}}})";

// ---- the base address ---------------------------------------------------------------------------

struct BaseCase {
  std::string name;
  std::string address;
  // What base_url() must return; empty when the address is nothing but a page name.
  std::string base;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of its
// type. PrintToString quotes and escapes the strings, which makes stray spaces and tabs visible in
// a failure.
void PrintTo(const BaseCase& c, std::ostream* os) {
  *os << c.name << ": " << ::testing::PrintToString(c.address) << " gives "
      << ::testing::PrintToString(c.base);
}

class BaseUrl : public ::testing::TestWithParam<BaseCase> {};

// Only the constructor runs before the check, so the base must come from the address text alone;
// none of these hosts is contacted.
TEST_P(BaseUrl, IsTheFolderOfTheAddress) {
  const WebAppClient client(GetParam().address);
  EXPECT_EQ(client.base_url(), GetParam().base) << GetParam().address;
}

// Query and fragment go first, then a last segment with a dot is dropped as a page and any other
// is kept as a folder. So "/webapp/index.html?x=1" gives "/webapp/", while "/a/b?next=/c.html"
// gives "/a/b/" because the slash and dot in the query do not count. The dots of a bare host do
// not make it a page, and the scheme keeps its capitals.
INSTANTIATE_TEST_SUITE_P(
    Addresses, BaseUrl,
    ::testing::Values(
        BaseCase{"HostOnly", "http://erp.example.com", "http://erp.example.com/"},
        BaseCase{"HostAndSlash", "http://erp.example.com/", "http://erp.example.com/"},
        BaseCase{"CapitalSchemeAndPort", "HTTPS://erp.example.com:8080",
                 "HTTPS://erp.example.com:8080/"},
        BaseCase{"PageWithFragment", "http://erp.example.com/app.html#top",
                 "http://erp.example.com/"},
        BaseCase{"FolderWithoutSlash", "http://h/webapp", "http://h/webapp/"},
        BaseCase{"PageWithQuery", "http://h/webapp/index.html?x=1", "http://h/webapp/"},
        BaseCase{"FolderWithSlash", "http://h/webapp/", "http://h/webapp/"},
        BaseCase{"SlashInTheQuery", "http://h/a/b?next=/c.html", "http://h/a/b/"},
        BaseCase{"SurroundingSpaces", "\u00a0 http://h/webapp\t\n", "http://h/webapp/"},
        BaseCase{"BarePage", "index.html", ""}, BaseCase{"BareFolder", "webapp", "webapp/"}),
    testing::CaseName());

// Unlike the base, the page address keeps its query and fragment; only the outer white space goes,
// the Unicode em space included.
TEST(WebAppClientNew, PageUrlIsTheTrimmedAddressWithItsQuery) {
  const WebAppClient client("  http://h/webapp/index.html?x=1#top \u2003");
  EXPECT_EQ(client.page_url(), "http://h/webapp/index.html?x=1#top");
}

// The jar is not sorted, so B stays ahead of A. A pair with an empty name is still written, as
// "=x", and an empty jar gives an empty string.
TEST(WebAppClientNew, CookieHeaderJoinsPairsInJarOrder) {
  EXPECT_EQ(WebAppClient::cookie_header({}), "");
  const std::vector<Cookie> jar{{"B", "2"}, {"A", "1"}, {"", "x"}};
  EXPECT_EQ(WebAppClient::cookie_header(jar), "B=2; A=1; =x");
}

// ---- reading the WebApp -------------------------------------------------------------------------

class WebAppRead : public ::testing::Test {
 protected:
  // The order of these three members matters: each initialiser uses the one before it, and members
  // are initialised in the order they are declared.
  WebAppServer server;
  std::string base = server.url("/webapp/");
  std::string settings_url = base + "settings.json";
};

// The page body names no version, so 12.1.2410 can only come from the x-server-version header and
// 1.0.23 only from the settings.
TEST_F(WebAppRead, SettingsOfferAndHeaderVersionWithoutNotes) {
  server.route("/webapp/settings.json", answer(kSettings, "application/json"));
  server.route("/webapp/",
               answer("<html>WebApp</html>", "text/html", {{"x-server-version", "12.1.2410"}}));
  WebAppClient client(base);
  const auto [notes, info] = client.inspect_full();
  EXPECT_TRUE(notes.empty());
  ASSERT_TRUE(info.offer);
  ASSERT_EQ(info.offer->installers.size(), 1u);
  EXPECT_EQ(info.offer->installers[0].name, "agent.zip");
  EXPECT_EQ(info.agent, (agentver::AgentVer{1, 0, 23}));
  EXPECT_EQ(info.webapp, (agentver::AgentVer{12, 1, 2410}));
}

// The page offers both versions. Its agent 1.1.5 loses to the 1.0.23 of the settings, but its
// WebApp 10.1.0 is still used because the settings say nothing about that.
TEST_F(WebAppRead, SettingsVersionWinsOverThePage) {
  server.route("/webapp/settings.json", answer(kSettings, "application/json"));
  server.route("/webapp/", answer("<p>WebAgent 1.1.5 — WebApp 10.1.0</p>"));
  WebAppClient client(base);
  const auto [notes, info] = client.inspect_full();
  EXPECT_TRUE(notes.empty());
  EXPECT_EQ(info.agent, (agentver::AgentVer{1, 0, 23}));
  EXPECT_EQ(info.webapp, (agentver::AgentVer{10, 1, 0}));
}

// No route is set for settings.json, so the server answers 404. That costs one note and no second
// request, and the agent version falls back to the one in the page.
TEST_F(WebAppRead, MissingSettingsIsANoteAndThePageStillCounts) {
  server.route("/webapp/", answer("<p>WebAgent 1.1.5</p>"));
  WebAppClient client(base);
  const auto [notes, info] = client.inspect_full();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "settings.json não lido — " + settings_url +
                          ": HTTP status client error (404 Not Found) for url (" + settings_url +
                          ")");
  EXPECT_FALSE(info.offer);
  EXPECT_EQ(info.agent, (agentver::AgentVer{1, 1, 5}));
  EXPECT_EQ(server.requests_for("/webapp/settings.json").size(), 1u);
}

// Both requests succeed here; what earns the notes is that neither answer holds a version. The
// settings note comes before the page note, in the order of the requests.
TEST_F(WebAppRead, SettingsWithoutVersionAndSilentPageGiveTwoNotesInOrder) {
  server.route("/webapp/settings.json", answer(R"({"agent":{"files":{}}})", "application/json"));
  server.route("/webapp/", answer("<html>nothing to see</html>"));
  WebAppClient client(base);
  const auto [notes, info] = client.inspect_full();
  EXPECT_EQ(notes, (std::vector<std::string>{
                       settings_url +
                           " respondeu, mas sem uma versão de WebAgent (agent.version) utilizável",
                       "a página do WebApp respondeu, mas não cita versão de WebAgent nem do "
                       "WebApp"}));
  EXPECT_TRUE(info.empty());
}

// An error status is a complete answer, so the client does not ask again as it does when a
// connection fails. What the settings gave is kept beside the note.
TEST_F(WebAppRead, PageServerErrorIsANoteAndIsNotRepeated) {
  server.route("/webapp/settings.json", answer(kSettings, "application/json"));
  server.route("/webapp/", Reply().with_status(500, "Internal Server Error").with_body("boom"));
  WebAppClient client(base);
  const auto [notes, info] = client.inspect_full();
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(notes[0], "página do WebApp não lida — " + base +
                          ": HTTP status server error (500 Internal Server Error) for url (" +
                          base + ")");
  EXPECT_EQ(server.requests_for("/webapp/").size(), 1u);
  EXPECT_EQ(info.agent, (agentver::AgentVer{1, 0, 23}));
}

// ---- get_text: body, header, failures
// -------------------------------------------------------------

TEST_F(WebAppRead, TextIsCappedAndDecodedLossily) {
  // The invalid byte stands at the front so that it survives the cut at the cap and has to be
  // decoded.
  std::string body = "ok\xff";
  // Pads the body to 5,000 bytes more than the 2,097,152 the client keeps.
  body.resize(2'097'152 + 5000, 'a');
  server.route("/big", answer(body, "text/plain", {{"X-Server-Version", "12.1.0"}}));
  WebAppClient client(base);
  const auto text = client.get_text(server.url("/big"));
  ASSERT_TRUE(text) << text.error();
  // The expected text is split in two literals because a hex escape takes every hex digit that
  // follows: "\xbd" directly before "aaa" would be read as one oversized escape.
  EXPECT_TRUE(
      text->first.starts_with("ok\xef\xbf\xbd"
                              "aaa"));
  // The replacement character takes three bytes where the invalid one took one.
  EXPECT_EQ(text->first.size(), 2'097'152u + 2u);
  EXPECT_EQ(text->second, "12.1.0");
}

// The head announces 1,000 bytes and 600 arrive. Since an answer had begun, the error gets the
// "falha ao ler" prefix, and the single request shows that a broken body is not fetched again.
TEST_F(WebAppRead, BodyCutShortIsAReadFailure) {
  server.route("/cut", Reply().with_body(std::string(1000, 'x')).cut_after(600));
  WebAppClient client(base);
  const auto text = client.get_text(server.url("/cut"));
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("falha ao ler " + server.url("/cut") + ": "))
      << text.error();
  EXPECT_EQ(server.requests_for("/cut").size(), 1u);
}

// The port opens 150 ms after construction, so the first attempt is meant to be refused and the
// second to succeed. That works only while the client's pause between attempts outlasts the delay.
TEST(WebAppSend, RefusedConnectionIsTriedAgainAfterAPause) {
  WebAppServer late(150ms);
  late.route("/", answer("<p>hello</p>"));
  WebAppClient client(late.url("/"));
  const auto text = client.get_text(late.url("/"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->first, "<p>hello</p>");
}

TEST(WebAppSend, TwoRefusedConnectionsFailWithTheClientsText) {
  const std::string url = "http://127.0.0.1:" + std::to_string(testing::free_port()) + "/";
  WebAppClient client(url);
  const auto started = std::chrono::steady_clock::now();
  const auto text = client.get_text(url);
  ASSERT_FALSE(text);
  // Two immediate refusals would take almost no time, so the 300 ms must be the pause between the
  // attempts.
  EXPECT_GE(std::chrono::steady_clock::now() - started, 300ms);
  EXPECT_TRUE(text.error().starts_with(url + ": ")) << text.error();
  // The 2 is for the ": " after the address, so this asks for at least one character of
  // explanation behind it.
  EXPECT_GT(text.error().size(), url.size() + 2);
}

// With no head at all, the time-out counts as a failed connection and is tried once more, hence
// two recorded requests. The limit applies to each attempt, so this test takes about two seconds.
TEST(WebAppSend, SilentServerTimesOutOnEachAttempt) {
  WebAppServer server;
  server.route("/", Reply().never_answer());
  WebAppClient client(server.url("/"), Limits{.read_timeout = 1s});
  const auto text = client.get_text(server.url("/"));
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with(server.url("/") + ": ")) << text.error();
  EXPECT_EQ(server.requests_for("/").size(), 2u);
}

// Fetches once with an empty jar: the Cookie header must then be absent altogether, not sent
// empty.
TEST(WebAppSend, ConnectionCloseAndNoCookieOnAFreshClient) {
  WebAppServer server;
  server.route("/", answer("<p>x</p>"));
  WebAppClient client(server.url("/"));
  ASSERT_TRUE(client.get_text(server.url("/")));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("Connection"), "close");
  EXPECT_FALSE(requests[0].header("Cookie"));
}

// ---- time bounds of a reading ---------------------------------------------------------------

// A WebApp that sends its answer a byte at a time keeps clear of the read time-out: only the
// whole-request and whole-reading deadlines end it (this one would take minutes).
Reply trickling(std::string body) {
  // At one byte every 50 ms, 4,000 bytes need about 200 seconds. The padding is spaces, which
  // leave both the JSON and the HTML with the same meaning.
  body.resize(4000, ' ');
  return answer(std::move(body)).in_pieces(1, 50ms);
}

// One reading of a WebApp in which one or both answers come too slowly, with what must be left of
// it.
struct TrickleCase {
  std::string name;
  Reply settings;
  Reply page;
  // How each note starts ("{base}" stands for the WebApp's folder); the HTTP client's text that
  // follows names the time-out.
  std::vector<std::string> notes;
  // False when the settings used up the whole reading, so that the page fails without a request
  // being sent.
  bool page_requested;
  std::optional<agentver::AgentVer> agent;  // what the reading still learnt
};

// The name stands for the whole case; without this function GoogleTest would fall back to dumping
// the raw bytes of the object.
void PrintTo(const TrickleCase& c, std::ostream* os) {
  *os << c.name;
}

class TricklingWebApp : public ::testing::TestWithParam<TrickleCase> {};

TEST_P(TricklingWebApp, EndsAtTheDeadlinesWithNotesThatSaySo) {
  WebAppServer server;
  server.route("/webapp/settings.json", GetParam().settings);
  server.route("/webapp/", GetParam().page);
  const std::string base = server.url("/webapp/");
  // The read time-out is longer than both deadlines, so it cannot be what ends a reading here. One
  // request may take 600 ms, and settings and page together one second.
  const Limits limits{.read_timeout = 5s, .request_deadline = 600ms, .reading_deadline = 1s};
  WebAppClient client(base, limits);

  const auto started = std::chrono::steady_clock::now();
  const auto [notes, info] = client.inspect_full();
  // Leaves two seconds above the reading deadline for a slow machine, and is still far below the
  // time a full trickled body needs.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);

  // Has to be an ASSERT: the loop below uses the same index for both lists.
  ASSERT_EQ(notes.size(), GetParam().notes.size()) << ::testing::PrintToString(notes);
  for (std::size_t i = 0; i < notes.size(); ++i) {
    std::string start = GetParam().notes[i];
    // Every expected note must contain "{base}": if find returned npos, replace would throw. The 6
    // is the length of that marker, and only its first occurrence is replaced.
    start.replace(start.find("{base}"), 6, base);
    EXPECT_TRUE(notes[i].starts_with(start)) << notes[i];
    EXPECT_NE(notes[i].find("timed out"), std::string::npos) << notes[i];
  }
  // Also shows that a page cut off in mid-body is not requested a second time.
  EXPECT_EQ(server.requests_for("/webapp/").size(), GetParam().page_requested ? 1u : 0u);
  EXPECT_EQ(info.agent, GetParam().agent);
}

// In 600 ms about a dozen bytes of a trickled body arrive, and a body cut off this way is not
// used. So the agent version comes from whichever answer was complete: the page's 1.1.5, the
// settings' 1.0.23, or none when both trickle.
INSTANTIATE_TEST_SUITE_P(
    Readings, TricklingWebApp,
    ::testing::Values(TrickleCase{"Settings",
                                  trickling(kSettings),
                                  answer("<p>WebAgent 1.1.5</p>"),
                                  {"settings.json não lido — falha ao ler {base}settings.json: "},
                                  true,
                                  agentver::AgentVer{1, 1, 5}},
                      TrickleCase{"Page",
                                  answer(kSettings, "application/json"),
                                  trickling("<p>WebAgent 1.1.5</p>"),
                                  {"página do WebApp não lida — falha ao ler {base}: "},
                                  true,
                                  agentver::AgentVer{1, 0, 23}},
                      // The settings take their 600 ms, the page only what is left of the second.
                      TrickleCase{"Both",
                                  trickling(kSettings),
                                  trickling("<p>WebAgent 1.1.5</p>"),
                                  {"settings.json não lido — falha ao ler {base}settings.json: ",
                                   "página do WebApp não lida — falha ao ler {base}: "},
                                  true,
                                  std::nullopt},
                      // No head within the deadline is a transport failure, tried again in what is
                      // left; the page then has no time at all.
                      TrickleCase{"HeadTooLate",
                                  [] {
                                    // Reply has no chained setter for the delay, so the lambda
                                    // builds the value and sets the field. Ten seconds is far
                                    // beyond both deadlines, so no head is ever seen.
                                    Reply late = answer(kSettings, "application/json");
                                    late.delay = 10s;
                                    return late;
                                  }(),
                                  answer("<p>WebAgent 1.1.5</p>"),
                                  {"settings.json não lido — {base}settings.json: ",
                                   "página do WebApp não lida — {base}: "},
                                  false,
                                  std::nullopt}),
    testing::CaseName());

// ---- addresses as a browser sends them --------------------------------------------------------

TEST(EncodeAddress, EncodesWhatAUrlMayNotHoldRawInEachPart) {
  // Each part of an address has its own set of characters to encode. The apostrophe stays in a
  // path and a fragment but becomes %27 in a query; the backquote becomes %60 in a path and a
  // fragment but stays in a query; braces are encoded in a path and kept in a query. Scheme, user
  // and port pass unchanged.
  struct Case {
    std::string_view address;
    std::string_view sent;
  } cases[] = {
      {"http://h/web app/index.html", "http://h/web%20app/index.html"},
      {"http://h/a%20b/%41%zz/100%", "http://h/a%20b/%41%zz/100%"},  // every % stays as it is
      {"http://h/p\"<>`{}^|[]'x", "http://h/p%22%3C%3E%60%7B%7D%5E|[]'x"},
      {"http://h/a\tb\x7f", "http://h/a%09b%7F"},
      {"http://h/ação", "http://h/a%C3%A7%C3%A3o"},
      {"http://h/p?q=a b&c='\"<>`{}^?", "http://h/p?q=a%20b&c=%27%22%3C%3E`{}^?"},
      {"http://h/p#top ?`'", "http://h/p#top%20?%60'"},
      {"http://user@h:8080/x y", "http://user@h:8080/x%20y"},
      {"HTTP://h", "HTTP://h"},
      {"h/x y", "h/x%20y"},
  };
  for (const auto& c : cases) EXPECT_EQ(encode_address(c.address), c.sent) << c.address;

  // A name is a single piece of a path, so "#" and "?" are encoded too; left raw they would start
  // a fragment or a query and cut the name short. A "%20" already there is kept, not turned into
  // "%2520".
  EXPECT_EQ(encode_name("Web Agent 1.0.23.zip"), "Web%20Agent%201.0.23.zip");
  EXPECT_EQ(encode_name("agent#2?.zip"), "agent%232%3F.zip");
  EXPECT_EQ(encode_name("agent%201.zip"), "agent%201.zip");
}

TEST(EncodeAddress, APathAndAnInstallerNameWithSpacesReachTheServer) {
  WebAppServer server;
  // Routes are given in encoded form because the server looks them up by the path as it was sent.
  // The installer name inside the JSON keeps its raw spaces.
  server.route("/erp/web%20app/settings.json",
               answer(R"({"agent":{"version":"1.0.23","files":{"darwin_universal":)"
                      R"({"name":"Web Agent 1.0.23.zip"}}}})",
                      "application/json"));
  server.route("/erp/web%20app/", answer("<p>WebAgent 1.0.23</p>"));
  server.route("/erp/web%20app/Web%20Agent%201.0.23.zip", Reply().with_body("PK"));
  // The folder and the query are both given raw, as a user would type them, with spaces and
  // accented letters.
  WebAppClient client(server.url("/erp/web app/?tela=início rápido"));
  const auto [notes, info] = client.inspect_full();
  EXPECT_TRUE(notes.empty()) << ::testing::PrintToString(notes);
  ASSERT_TRUE(info.offer);
  ASSERT_EQ(info.offer->installers.size(), 1u);

  testing::TempFolder folder;
  // The name goes from the offer to the download untouched, so the encoding has to happen inside
  // the client.
  const auto done =
      client.download(info.offer->installers[0].name, folder / "agent.zip", [](auto) {});
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(folder / "agent.zip"), "PK");
  std::vector<std::string> targets;
  for (const auto& r : server.requests()) targets.push_back(r.target);
  // The full list fixes the order and rules out extra requests. Only the page request carries the
  // query; the settings and the installer are addressed from the base, which has none.
  EXPECT_EQ(targets, (std::vector<std::string>{
                         "/erp/web%20app/settings.json",
                         "/erp/web%20app/?tela=in%C3%ADcio%20r%C3%A1pido",
                         "/erp/web%20app/Web%20Agent%201.0.23.zip",
                     }));
}

// ---- redirects and protocols
// -------------------------------------------------------------------------

struct HopCase {
  int hops;
  // Whether the final page is reached, or the client gives up on the way.
  bool reaches;
};

void PrintTo(const HopCase& c, std::ostream* os) {
  *os << c.hops << (c.hops == 1 ? " hop, " : " hops, ") << (c.reaches ? "reaches" : "refused");
}

class Redirects : public ::testing::TestWithParam<HopCase> {};

TEST_P(Redirects, AreFollowedUpToFive) {
  WebAppServer server;
  const int hops = GetParam().hops;
  // Builds a chain that ends at /final: with 3 hops, /hop0 leads to /hop1, /hop1 to /hop2 and
  // /hop2 to /final.
  for (int i = 0; i < hops; ++i) {
    server.route("/hop" + std::to_string(i),
                 redirect(i + 1 == hops ? "/final" : "/hop" + std::to_string(i + 1)));
  }
  server.route("/final", answer("<p>final</p>", "text/html", {{"x-server-version", "12.1.3"}}));
  WebAppClient client(server.url("/"));
  const auto text = client.get_text(server.url("/hop0"));
  if (GetParam().reaches) {
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(text->first, "<p>final</p>");
    // The version header must be the one of the last answer, as the redirects carry none.
    EXPECT_EQ(text->second, "12.1.3");
  } else {
    ASSERT_FALSE(text);
    // The redirect beyond the limit is not followed, so the last page is never asked for.
    EXPECT_TRUE(server.requests_for("/final").empty());
  }
}

// Five and six stand on either side of the limit. HopCase has no name field, so the lambda makes
// names from the number, which differs in each case.
INSTANTIATE_TEST_SUITE_P(Hops, Redirects,
                         ::testing::Values(HopCase{1, true}, HopCase{5, true}, HopCase{6, false}),
                         [](const auto& info) { return "Hops" + std::to_string(info.param.hops); });

class ForeignRedirect : public ::testing::TestWithParam<std::string> {};

// The error must start with the address the caller asked for, not with the target of the redirect.
TEST_P(ForeignRedirect, IsRefused) {
  WebAppServer server;
  server.route("/", redirect(GetParam()));
  WebAppClient client(server.url("/"));
  const auto text = client.get_text(server.url("/"));
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with(server.url("/") + ": ")) << text.error();
}

// The file target normally exists on the test machine, so a client that followed it would succeed
// and fail the test, rather than stumble on a missing file.
INSTANTIATE_TEST_SUITE_P(Protocols, ForeignRedirect,
                         ::testing::Values("file:///etc/passwd", "ftp://127.0.0.1:1/x",
                                           "gopher://127.0.0.1:1/x"),
                         [](const auto& info) {  // named after the scheme
                           return testing::case_name(info.param.substr(0, info.param.find(':')));
                         });

// The same rule for an address passed in directly, without a redirect before it. The refusal has
// the usual form of address, colon and reason.
TEST(WebAppSend, OtherSchemesAreRefusedOutright) {
  WebAppClient client("file:///etc/");
  const auto text = client.get_text("file:///etc/hostname");
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with("file:///etc/hostname: ")) << text.error();
}

// Tells whether something accepts connections on a loopback port by really connecting and closing
// again, so the server being probed sees a short connection for each call that succeeds.
bool listens(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // Port and address go into the structure in network byte order, hence htons and htonl.
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return ok;
}

// A TLS server with a self-signed certificate, which the system's roots do not vouch for.
class SelfSignedServer {
 public:
  // Makes the key and certificate first, because the server reads them at its start, then launches
  // it and waits until it can be reached.
  SelfSignedServer() {
    const std::string key = (folder / "key.pem").string();
    const std::string cert = (folder / "cert.pem").string();
    testing::run_tool("openssl", {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key,
                                  "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1"});
    // Chosen before the fork so that parent and child both know the number.
    port = testing::free_port();
    pid = ::fork();
    // The child must not return into the test program. Either execlp replaces it or _exit ends it
    // at once, without running the destructors and exit handlers copied from the parent.
    if (pid == 0) {
      ::execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept",
               std::to_string(port).c_str(), "-cert", cert.c_str(), "-key", key.c_str(), nullptr);
      ::_exit(127);
    }
    // The constructor does not fail when the server stays unreachable for five seconds; it leaves
    // ready false, and the test has to check that.
    ready = testing::wait_until([&] { return listens(port); }, 5s);
  }
  // The test on pid matters: after a failed fork it is -1, and kill(-1) would signal every process
  // the user may signal. waitpid collects the killed child so that no zombie stays behind.
  ~SelfSignedServer() {
    if (pid > 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }

  // Holds the key and certificate. As a member it is destroyed after the destructor's body, so the
  // files outlive the server that uses them.
  testing::TempFolder folder;
  std::uint16_t port = 0;
  pid_t pid = -1;
  bool ready = false;
};

TEST(WebAppSend, CertificateNotTrustedBySystemRootsIsRefused) {
  // Comes before the server is constructed, since its constructor already runs openssl.
  if (!testing::have_tool("openssl")) GTEST_SKIP() << "openssl missing";
  SelfSignedServer tls;
  ASSERT_TRUE(tls.ready);
  const std::string url = "https://127.0.0.1:" + std::to_string(tls.port) + "/";
  WebAppClient client(url);
  const auto text = client.get_text(url);
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().starts_with(url + ": ")) << text.error();
  // Separates a rejected certificate from other failures, such as a refused connection or a
  // time-out, which have the same prefix.
  EXPECT_NE(text.error().find("certificate"), std::string::npos) << text.error();
}

// ---- cookies and the broker
// ------------------------------------------------------------------------

Reply cookie_page(std::vector<std::string> cookies, std::size_t size = 2048,
                  std::string_view mark = "window.location.reload()") {
  // The mark is what should make the client see a cookie page; callers change it, the size or the
  // cookies to test one condition at a time.
  Reply reply = answer("<script>" + std::string(mark) + "</script>");
  // Spaces bring the body to exactly the size asked for. A size smaller than the script would cut
  // the mark off.
  reply.body.resize(size, ' ');
  for (auto& c : cookies) reply.headers.emplace_back("Set-Cookie", std::move(c));
  return reply;
}

// The replies are used in turn, so the real page can only come from a second request.
TEST(WebAppBroker, CookiePageIsPassedWithTheNewCookie) {
  WebAppServer server;
  server.route("/", std::vector<Reply>{cookie_page({"BROKER=abc; Path=/; HttpOnly"}),
                                       answer("<p>real page</p>")});
  WebAppClient client(server.url("/"));
  const auto text = client.get_text(server.url("/"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->first, "<p>real page</p>");
  const auto requests = server.requests_for("/");
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_FALSE(requests[0].header("Cookie"));
  // Only name and value go back; Path and HttpOnly are instructions to the client and are left
  // out.
  EXPECT_EQ(requests[1].header("Cookie"), "BROKER=abc");
}

// At 8,000 bytes the page is well past the 4,096 up to which a reload script counts, so the mark
// must be enough by itself.
TEST(WebAppBroker, MissingCookieMarkCountsAtAnySize) {
  WebAppServer server;
  server.route("/", std::vector<Reply>{cookie_page({"B=1"}, 8000, "MISSING COOKIE FOR BROKER"),
                                       answer("<p>real</p>")});
  WebAppClient client(server.url("/"));
  const auto text = client.get_text(server.url("/"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->first, "<p>real</p>");
}

// 5 * 1024 is 5,120 bytes, above the 4,096 limit. The page is returned whole after one request,
// although it holds the reload script and sets a new cookie.
TEST(WebAppBroker, LongPageWithReloadIsAnOrdinaryPage) {
  WebAppServer server;
  server.route("/", cookie_page({"B=1"}, 5 * 1024));
  WebAppClient client(server.url("/"));
  const auto text = client.get_text(server.url("/"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->first.size(), 5u * 1024u);
  EXPECT_EQ(server.requests_for("/").size(), 1u);
}

TEST(WebAppBroker, ShortCookiePageIsMeasuredInTheBytesReceived) {
  // 4,000 bytes as sent; with its invalid bytes replaced it would pass 4,096.
  Reply page = cookie_page({"B=1"}, 4000);
  // Each of these 100 bytes would grow to three when decoded, making 4,200 in all. The repetition
  // therefore happens only if the size is taken before decoding.
  std::fill(page.body.end() - 100, page.body.end(), '\xFF');
  WebAppServer server;
  server.route("/", std::vector<Reply>{page, answer("<p>real</p>")});
  WebAppClient client(server.url("/"));
  const auto text = client.get_text(server.url("/"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->first, "<p>real</p>");
}

// A situation in which the client must give up on the cookie page instead of asking again without
// end.
struct BrokerCase {
  std::string name;
  std::vector<std::string> first_cookies;  // set by an earlier answer
  // Replies of "/" in turn; the last one repeats.
  std::vector<Reply> page;
  // Requests for "/" in all: 1 when a repetition would be pointless, 2 when it was tried.
  std::size_t page_requests;
};

void PrintTo(const BrokerCase& c, std::ostream* os) {
  *os << c.name;
}

class BrokerRefuses : public ::testing::TestWithParam<BrokerCase> {};

TEST_P(BrokerRefuses, WithTheBrokerSentence) {
  WebAppServer server;
  Reply earlier = answer("<p>x</p>");
  for (const auto& c : GetParam().first_cookies) earlier.headers.emplace_back("Set-Cookie", c);
  server.route("/earlier", earlier);
  server.route("/", GetParam().page);
  WebAppClient client(server.url("/"));
  // Fills the jar before the page is asked for; with no first cookies it only fetches a harmless
  // page.
  ASSERT_TRUE(client.get_text(server.url("/earlier")));
  const auto text = client.get_text(server.url("/"));
  ASSERT_FALSE(text);
  EXPECT_EQ(text.error(), server.url("/") +
                              ": o broker respondeu a página de cookie e a repetição com o cookie "
                              "não passou");
  EXPECT_EQ(server.requests_for("/").size(), GetParam().page_requests);
}

// NoCookie brings nothing to repeat with. SameValueAgain sets S=1, which the jar already holds, so
// a repetition would send the very same request. CookiePageAgain does repeat with S=1, and the new
// S=2 in the second answer does not earn a third request.
INSTANTIATE_TEST_SUITE_P(
    Cases, BrokerRefuses,
    ::testing::Values(BrokerCase{"NoCookie", {}, {cookie_page({})}, 1},
                      BrokerCase{"SameValueAgain", {"S=1"}, {cookie_page({"S=1; Path=/"})}, 1},
                      BrokerCase{
                          "CookiePageAgain", {}, {cookie_page({"S=1"}), cookie_page({"S=2"})}, 2}),
    testing::CaseName());

TEST(WebAppCookies, AreStoredByNameAndSentWithEveryRequest) {
  WebAppServer server;
  // "flag; Secure" has no equals sign before its attributes and is not stored. "B=x=y" is split at
  // the first equals sign, so the value is "x=y".
  server.route("/one", answer("1", "text/plain",
                              {{"Set-Cookie", "A=1; Path=/; HttpOnly"},
                               {"Set-Cookie", "flag; Secure"},
                               {"Set-Cookie", "B=x=y"}}));
  // The spaces around name and value are dropped, so this replaces the A already stored.
  server.route("/two", answer("2", "text/plain", {{"Set-Cookie", " A = 2 "}}));
  server.route("/three", answer("3", "text/plain"));
  WebAppClient client(server.url("/"));
  ASSERT_TRUE(client.get_text(server.url("/one")));
  EXPECT_EQ(client.cookies(), (std::vector<Cookie>{{"A", "1"}, {"B", "x=y"}}));
  ASSERT_TRUE(client.get_text(server.url("/two")));
  ASSERT_TRUE(client.get_text(server.url("/three")));
  // A changed value keeps its old place in the jar, ahead of B.
  EXPECT_EQ(client.cookies(), (std::vector<Cookie>{{"A", "2"}, {"B", "x=y"}}));
  // This request went out before its own answer changed A, so it still carries the old value; the
  // new one first shows in /three.
  EXPECT_EQ(server.requests_for("/two")[0].header("Cookie"), "A=1; B=x=y");
  EXPECT_EQ(server.requests_for("/three")[0].header("Cookie"), "A=2; B=x=y");
}

// Both answers set a cookie, so the jar shows which of the two was read: HOP=1 from the redirect
// must not be stored.
TEST(WebAppCookies, OnlyTheFinalAnswerOfARedirectCounts) {
  WebAppServer server;
  Reply hop = redirect("/end");
  hop.headers.emplace_back("Set-Cookie", "HOP=1");
  server.route("/start", hop);
  server.route("/end", answer("end", "text/plain", {{"Set-Cookie", "END=1"}}));
  WebAppClient client(server.url("/"));
  ASSERT_TRUE(client.get_text(server.url("/start")));
  EXPECT_EQ(client.cookies(), (std::vector<Cookie>{{"END", "1"}}));
}

// ---- downloads -------------------------------------------------------------------------------

class WebAppDownload : public ::testing::Test {
 protected:
  // Fills the data with a pattern that runs through all 256 byte values, so lost, shifted or
  // text-converted bytes show up. It starts 3, 10, 17; index 36 gives 255, and index 37 gives 262,
  // which wraps to 6.
  std::string payload(std::size_t size) {
    std::string data(size, '\0');
    for (std::size_t i = 0; i < size; ++i) data[i] = static_cast<char>(i * 7 + 3);
    return data;
  }
  // Each call uses a new client, so no cookies carry over. Its address ends in index.html, so a
  // name is looked up under /webapp/. The destination is read at the time of the call, which lets
  // a test change it first.
  std::expected<void, std::string> fetch(const std::string& name, Limits limits = {}) {
    WebAppClient client(server.url("/webapp/index.html"), limits);
    return client.download(name, destination, [&](std::string_view s) { reports.emplace_back(s); });
  }

  WebAppServer server;
  // Must be declared before destination, whose initialiser uses it.
  corvale::testing::TempFolder folder;
  fs::path destination = folder / "agent.zip";
  std::vector<std::string> reports;
};

// The body goes out in 30 pieces of 10,000 bytes, a little over 3 percent each. A report must
// differ from the one before it, so a percentage that has not moved is not reported again.
TEST_F(WebAppDownload, WritesTheBodyAndReportsEachNewPercent) {
  const std::string data = payload(300'000);
  server.route(
      "/webapp/agent.zip",
      Reply().with_header("Content-Type", "application/zip").with_body(data).in_pieces(10'000));
  const auto done = fetch("agent.zip");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(destination), data);
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), " 100%");
  for (std::size_t i = 1; i < reports.size(); ++i) EXPECT_NE(reports[i], reports[i - 1]);
}

// The body is 3,645,728 bytes. One report comes with the first piece and one each at 1, 2 and 3
// MiB, four in all; the remaining 500,000 bytes add none.
TEST_F(WebAppDownload, WithoutLengthReportsAtTheFirstPieceAndEachWholeMiB) {
  const std::string data = payload(3 * 1'048'576 + 500'000);
  server.route("/webapp/agent.zip", Reply().with_body(data).without_length().in_pieces(65'536));
  const auto done = fetch("agent.zip");
  ASSERT_TRUE(done) << done.error();
  EXPECT_EQ(read_file(destination).size(), data.size());
  EXPECT_EQ(reports, (std::vector<std::string>{"", "", "", ""}));
}

// HTTP allows only digits in this header, yet the client is expected to take "+2048" as 2,048. The
// percentage in the last report shows that the length was understood.
TEST_F(WebAppDownload, PlusSignedLengthCountsAsAnnounced) {
  server.route("/webapp/agent.zip", Reply().with_body(payload(2048)).with_length("+2048"));
  const auto done = fetch("agent.zip");
  ASSERT_TRUE(done) << done.error();
  ASSERT_FALSE(reports.empty());
  EXPECT_EQ(reports.back(), " 100%");
}

// The status is 200, so the content type alone gives the page away. It has to be checked before
// the destination is created.
TEST_F(WebAppDownload, HtmlAnswerIsRefusedAndWritesNothing) {
  server.route("/webapp/agent.zip", answer("<html>login</html>", "text/html; charset=utf-8"));
  const auto done = fetch("agent.zip");
  ASSERT_FALSE(done);
  EXPECT_EQ(
      done.error(),
      "falha ao baixar agent.zip do WebApp: o servidor devolveu uma página em vez do instalador");
  EXPECT_FALSE(fs::exists(destination));
}

// The reply carries no Content-Type, and that is not a reason to refuse. Nor is the content
// examined: two bytes pass as an installer.
TEST_F(WebAppDownload, MissingContentTypeIsAccepted) {
  server.route("/webapp/agent.zip", Reply().with_body("PK"));
  ASSERT_TRUE(fetch("agent.zip"));
  EXPECT_EQ(read_file(destination), "PK");
}

// With no route set the server answers 404. The message puts the file name in front of the same
// status text that the settings note uses.
TEST_F(WebAppDownload, ErrorStatusNamesTheAddress) {
  const auto done = fetch("agent.zip");
  ASSERT_FALSE(done);
  const std::string url = server.url("/webapp/agent.zip");
  EXPECT_EQ(done.error(), "falha ao baixar agent.zip do WebApp: " + url +
                              ": HTTP status client error (404 Not Found) for url (" + url + ")");
  EXPECT_FALSE(fs::exists(destination));
}

TEST_F(WebAppDownload, ConnectionClosedEarlyIsTheClientsReadFailure) {
  server.route("/webapp/agent.zip", Reply().with_body(payload(1000)).cut_after(600));
  const auto done = fetch("agent.zip");
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("falha ao baixar agent.zip do WebApp: ")) << done.error();
  // That wording belongs to downloads stopped by the cap; here 600 of 1,000 announced bytes
  // arrived and the error must be the HTTP client's own.
  EXPECT_EQ(done.error().find("download incompleto"), std::string::npos) << done.error();
  EXPECT_EQ(read_file(destination).size(), 600u);  // left for the caller to remove
}

TEST_F(WebAppDownload, DestinationThatCannotBeCreatedIsTheSystemsText) {
  server.route("/webapp/agent.zip", Reply().with_body("PK"));
  // The parent folder does not exist, and the download does not create it, so opening the file
  // fails.
  destination = folder / "missing" / "agent.zip";
  const auto done = fetch("agent.zip");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "falha ao baixar agent.zip do WebApp: No such file or directory");
}

// One body size set against the cap, with or without an announced length.
struct CapCase {
  std::string name;
  std::size_t size;
  bool announce;
  std::optional<std::string> error;  // the detail, or success
};

void PrintTo(const CapCase& c, std::ostream* os) {
  *os << c.name << ": " << c.size << " bytes";
}

// The fixture already derives from Test, so the parameter comes through WithParamInterface;
// TestWithParam would bring in a second Test base.
class DownloadCap : public WebAppDownload, public ::testing::WithParamInterface<CapCase> {};

TEST_P(DownloadCap, StopsReadingAtTheCap) {
  constexpr std::uint64_t cap = 65'536;
  // The setters return a reference to the temporary Reply, so the result is copied into a named
  // object; a reference kept here would dangle after this statement.
  Reply reply = Reply().with_body(payload(GetParam().size)).in_pieces(4096);
  if (!GetParam().announce) reply.without_length();
  server.route("/webapp/agent.zip", reply);
  const auto done = fetch("agent.zip", Limits{.download_cap = cap});
  if (GetParam().error) {
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "falha ao baixar agent.zip do WebApp: " + *GetParam().error);
  } else {
    ASSERT_TRUE(done) << done.error();
  }
  // What was read up to the cap stays on disk even when the download fails: 100,000 bytes leave a
  // file of 65,536. The template argument is spelled out because the two operands need not have
  // the same type.
  EXPECT_EQ(read_file(destination).size(), std::min<std::size_t>(GetParam().size, cap));
}

// A body of exactly 65,536 bytes is accepted and a longer one refused. Without an announced length
// the client can tell them apart only by finding out whether anything follows the last allowed
// byte. With one, the message can give the full size.
INSTANTIATE_TEST_SUITE_P(
    Sizes, DownloadCap,
    ::testing::Values(
        CapCase{"AnnouncedBeyond", 100'000, true, "download incompleto (65536 de 100000 bytes)"},
        CapCase{"UnannouncedBeyond", 100'000, false,
                "download incompleto (65536 bytes lidos; o instalador passa do limite de 65536 "
                "bytes)"},
        CapCase{"UnannouncedExactlyAtCap", 65'536, false, std::nullopt},
        CapCase{"AnnouncedExactlyAtCap", 65'536, true, std::nullopt}),
    testing::CaseName());

// The body takes about two seconds: 20 pieces of 100 bytes, 100 ms apart. That is past the 700 ms
// deadline, while no single wait comes near the read time-out.
TEST_F(WebAppDownload, DownloadDeadlineEndsDownloadsButNotTextRequests) {
  const Reply slow = Reply().with_body(std::string(2000, 'z')).in_pieces(100, 100ms);
  server.route("/webapp/agent.zip", slow);
  const Limits limits{.read_timeout = 5s, .deadline = 700ms};
  const auto done = fetch("agent.zip", limits);
  ASSERT_FALSE(done);
  EXPECT_TRUE(done.error().starts_with("falha ao baixar agent.zip do WebApp: ")) << done.error();

  // Same address, same limits: the text request runs to its end because this deadline applies to
  // downloads only.
  WebAppClient reader(server.url("/webapp/"), limits);
  const auto text = reader.get_text(server.url("/webapp/agent.zip"));
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->first.size(), 2000u);
}

}  // namespace
}  // namespace corvale::webapp
