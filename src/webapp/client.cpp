/*
 * Fetches texts and installer files from one web address through libcurl, with a fresh handle for
 * each request. send runs attempt up to twice; attempt configures curl, and on_header and on_body
 * fill a Transfer and hand the answer to the caller's BodyReader while curl runs. get_text
 * collects a capped body and repeats its request once when a cookie page came with new cookies,
 * while download streams to a file. inspect_full merges what two such texts say, under one time
 * budget. The jar and its broken flag are the state that changes after construction: attempt reads
 * them and store_cookies writes them, under jar_mutex_.
 */
#include "webapp/client.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <limits>
#include <memory>
#include <system_error>
#include <thread>

#include "files.hpp"
#include "text.hpp"

namespace corvale::webapp {

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kCookiePageMark = "MISSING COOKIE FOR BROKER";
constexpr std::string_view kReloadMark = "window.location.reload";
constexpr std::size_t kShortPage = 4096;
constexpr std::uint64_t kMiB = 1'048'576;

// call_once makes concurrent constructors wait until the single curl_global_init has finished, so
// no client creates a handle before it.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// curl hands a header line over with its line ending; unless that is cut, the blank line closing a
// head would not compare as empty.
std::string_view trim_crlf(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

std::string_view trim_ows(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string io_text(int error) {
  return std::error_code(error, std::system_category()).message();
}

// One request's state while curl runs it.
struct Transfer {
  // Both pointers are borrowed: attempt's unique_ptr owns the handle, and the reader belongs to
  // attempt's caller.
  CURL* handle = nullptr;
  const BodyReader* reader = nullptr;
  Response response;
  std::string reason;
  bool headers_done = false;  // the blank line after the latest head was seen
  bool head_called = false;
  // These three flags tell a deliberate stop from a broken transfer, since curl reports both kinds
  // through its result code alone.
  bool error_status = false;
  bool refused = false;
  bool stopped = false;

  // Hands the head to the reader once; false when the body must not be read.
  bool deliver_head() {
    head_called = true;
    if (const char* url = nullptr;
        curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &url) == CURLE_OK && url != nullptr) {
      response.url = url;
    }
    if (response.status >= 400) {
      error_status = true;
      return false;
    }
    // A reader without a head callback accepts every answer below 400.
    if (reader->head && !reader->head(response)) {
      refused = true;
      return false;
    }
    return true;
  }
};

// Runs for each header line, those of redirects included, so the Transfer ends up with the latest
// head. Returning anything but the line's length would make curl abort.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  const std::string_view line = trim_crlf({data, total});
  if (line.starts_with("HTTP/")) {
    // A new answer (after a redirect or an interim 1xx) replaces what came before.
    t.response.headers.clear();
    t.response.status = 0;
    t.reason.clear();
    t.headers_done = false;
    // "HTTP/1.1 404 Not Found" gives status 404 and reason "Not Found". A line without a reason
    // leaves it empty, and a code that is not a number leaves the status 0.
    const std::size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      const std::size_t sp2 = rest.find(' ');
      const std::string_view code = rest.substr(0, sp2);
      long status = 0;
      std::from_chars(code.data(), code.data() + code.size(), status);
      t.response.status = status;
      if (sp2 != std::string_view::npos) t.reason = trim_ows(rest.substr(sp2 + 1));
    }
  } else if (line.empty()) {
    t.headers_done = true;
  } else if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
    t.response.headers.emplace_back(std::string(trim_ows(line.substr(0, colon))),
                                    std::string(trim_ows(line.substr(colon + 1))));
  }
  return total;
}

// The reader sees the head only when the first body piece arrives; curl does not pass on the body
// of a redirect it follows, so that head is the final one. Returning 0 for a non-empty piece ends
// the transfer with CURLE_WRITE_ERROR.
std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t total = size * count;
  if (t.error_status || t.refused || t.stopped) return 0;
  if (!t.head_called && !t.deliver_head()) return 0;
  if (t.reader->piece && !t.reader->piece({data, total})) {
    t.stopped = true;
    return 0;
  }
  return total;
}

// Callers pass statuses from 400 up, so whatever is below 500 is a client error: "HTTP status
// client error (404 Not Found) for url (...)".
std::string status_text(const Response& response, std::string_view reason) {
  const char* kind = response.status >= 500 ? "server error" : "client error";
  std::string text = "HTTP status " + std::string(kind) + " (" + std::to_string(response.status);
  if (!reason.empty()) text += " " + std::string(reason);
  return text + ") for url (" + response.url + ")";
}

struct CurlDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

// Accepts a whole decimal number with at most one leading plus: "+12" gives 12, while "", "12a",
// "-1" and a value beyond 64 bits give nothing. download then treats the length as not announced.
std::optional<std::uint64_t> parse_length(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  if (ec != std::errc{} || end != value.data() + value.size()) return std::nullopt;
  return n;
}

// Which characters each part of an address may not hold raw, as the WHATWG URL standard's
// percent-encode sets have them (the query's is the one for http and https).
enum class UrlPart { Path, Query, Fragment };

// The percent sign reaches the default, which keeps an existing %20 from becoming %2520. A raw "#"
// in a path or query would begin the fragment, so it is encoded there.
bool must_encode(unsigned char c, UrlPart part) {
  if (c <= 0x20 || c >= 0x7f) return true;  // controls, the space, DEL and non-ASCII bytes
  switch (c) {
    case '"':
    case '<':
    case '>':
      return true;
    case '#':
      return part != UrlPart::Fragment;
    case '`':
      return part != UrlPart::Query;
    case '\'':
      return part == UrlPart::Query;
    case '?':
    case '^':
    case '{':
    case '}':
      return part == UrlPart::Path;
    default:
      return false;
  }
}

void append_encoded(std::string& out, std::string_view text, UrlPart part) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const char ch : text) {
    // Plain char may be signed; without the cast a byte such as 0xC3 could turn negative and index
    // outside kHex. The bytes C3 A9 come out as "%C3%A9".
    const auto c = static_cast<unsigned char>(ch);
    if (must_encode(c, part)) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0x0f];
    } else {
      out += ch;
    }
  }
}

constexpr std::string_view kReadingSpent =
    "Operation timed out: the whole reading of the WebApp ran out of its time";

// What is left until the reading ends; none outside a reading.
std::optional<std::chrono::milliseconds> time_left(ReadingEnd reading) {
  if (!reading) return std::nullopt;
  // Rounded up, so 0.2 ms left counts as 1 ms, and zero or less means that the end has really been
  // reached.
  return std::chrono::ceil<std::chrono::milliseconds>(*reading - std::chrono::steady_clock::now());
}

// The first mark counts in a body of any size, the reload call only below 4096 bytes, because a
// full page may hold such a call in its own scripts.
bool is_cookie_page(std::string_view body) {
  return body.find(kCookiePageMark) != std::string_view::npos ||
         (body.size() < kShortPage && body.find(kReloadMark) != std::string_view::npos);
}

}  // namespace

std::string encode_address(std::string_view address) {
  // The authority begins after the first "//" unless a path, query or fragment starts earlier.
  std::size_t start = 0;
  if (const std::size_t slashes = address.find("//");
      slashes != std::string_view::npos && address.find_first_of("/?#") >= slashes) {
    start = slashes + 2;
  }
  // For "//h/a b?q#f" start is 2, path 3, query 7 and fragment 9, which yields "//h/a%20b?q#f". An
  // absent part gets the position where the text or the next part ends it, and a "?" after the "#"
  // belongs to the fragment.
  const std::size_t path = std::min(address.size(), address.find_first_of("/?#", start));
  const std::size_t fragment = std::min(address.size(), address.find('#', path));
  const std::size_t query = std::min(fragment, address.find('?', path));
  std::string out(address.substr(0, path));
  append_encoded(out, address.substr(path, query - path), UrlPart::Path);
  if (query < fragment) {
    out += '?';
    append_encoded(out, address.substr(query + 1, fragment - query - 1), UrlPart::Query);
  }
  if (fragment < address.size()) {
    out += '#';
    append_encoded(out, address.substr(fragment + 1), UrlPart::Fragment);
  }
  return out;
}

std::string encode_name(std::string_view name) {
  std::string out;
  append_encoded(out, name, UrlPart::Path);
  return out;
}

std::optional<std::string> Response::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

// Serves fields that a server may repeat on separate lines, such as Set-Cookie, where header would
// return the first alone.
std::vector<std::string> Response::all(std::string_view name) const {
  std::vector<std::string> values;
  for (const auto& [key, value] : headers) {
    if (text::ascii_iequals(key, name)) values.push_back(value);
  }
  return values;
}

// Derives base_url_, to which file names are appended, so it ends in a slash unless it is empty.
// "//h/app/index.html?x=1" and "//h/app" both give "//h/app/"; a bare "index.html" gives an empty
// base.
WebAppClient::WebAppClient(std::string_view address, Limits limits) : limits_(limits) {
  global_init();
  page_url_ = text::trim_ws(address);
  // cut is a view into page_url_, which must be set first and stay unchanged while base_url_ is
  // built.
  const std::string_view cut = std::string_view(page_url_).substr(0, page_url_.find_first_of("?#"));
  if (cut.ends_with('/')) {
    base_url_ = cut;
    return;
  }
  if (const std::size_t slashes = cut.find("//");
      slashes != std::string_view::npos && cut.find('/', slashes + 2) == std::string_view::npos) {
    // Only a scheme and a host: the host is never a file name, even with dots in it.
    base_url_ = std::string(cut) + "/";
    return;
  }
  const std::size_t last = cut.rfind('/');
  const std::string_view segment = last == std::string_view::npos ? cut : cut.substr(last + 1);
  // A dot marks the last segment as a file name, which is left out of the base; a segment without
  // one is taken for a folder.
  if (segment.find('.') != std::string_view::npos) {
    base_url_ =
        last == std::string_view::npos ? std::string() : std::string(cut.substr(0, last + 1));
  } else {
    base_url_ = std::string(cut) + "/";
  }
}

// Joins the pairs in jar order, as in "a=1; b=2".
std::string WebAppClient::cookie_header(std::span<const Cookie> jar) {
  std::string header;
  for (const auto& [name, value] : jar) {
    if (!header.empty()) header += "; ";
    header += name + "=" + value;
  }
  return header;
}

std::vector<Cookie> WebAppClient::cookies() const {
  std::lock_guard lock(jar_mutex_);
  return jar_;
}

// Runs one request. Only a failed handle creation or a transport failure without a usable head
// sets retry; the reader has not been called in either case, so send can pass the same one again.
// A body that breaks off after the head still gives an Exchange, with read_error set.
std::expected<Exchange, std::string> WebAppClient::attempt(std::string_view url, bool deadline,
                                                           const BodyReader& reader,
                                                           ReadingEnd reading, bool& retry) const {
  retry = false;
  const std::string target(url);
  std::chrono::milliseconds whole = deadline ? limits_.deadline : limits_.request_deadline;
  if (const auto left = time_left(reading)) {
    // retry stays false here, so send returns at once instead of waiting for a second attempt.
    if (left->count() <= 0) return std::unexpected(target + ": " + std::string(kReadingSpent));
    // The tighter bound wins: of a 30 s request deadline and 12 s left in the reading, the request
    // gets 12 s.
    whole = std::min(whole, *left);
  }
  std::unique_ptr<CURL, CurlDeleter> handle(curl_easy_init());
  if (!handle) {
    retry = true;
    return std::unexpected(std::string(url) + ": " + curl_easy_strerror(CURLE_FAILED_INIT));
  }
  CURL* h = handle.get();
  const std::string address = encode_address(url);

  std::unique_ptr<curl_slist, SlistDeleter> headers(
      curl_slist_append(nullptr, "Connection: close"));
  {
    // The lock covers only the reading of the jar and is released before the transfer, so a slow
    // server does not block other users of the cookies.
    std::unique_lock lock(jar_mutex_);
    if (!jar_broken_ && !jar_.empty()) {
      const std::string line = "Cookie: " + cookie_header(jar_);
      lock.unlock();
      // On success curl returns the same list head, so the old owner must let go first; reset
      // alone would free the list it is about to keep. On failure the list is unchanged and the
      // request goes out without cookies.
      if (curl_slist* more = curl_slist_append(headers.get(), line.c_str())) {
        headers.release();
        headers.reset(more);
      }
    }
  }

  // Zeroed, so that an empty buffer afterwards means curl gave no detail and the general text for
  // its code is used.
  char errors[CURL_ERROR_SIZE] = {};
  Transfer transfer;
  transfer.handle = h;
  transfer.reader = &reader;

  curl_easy_setopt(h, CURLOPT_URL, address.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // Keeps curl from using signals for time-outs, which do not suit a process with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errors);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // Redirects are held to the same schemes, so an answer cannot lead curl to a local file.
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 5L);
  curl_easy_setopt(h, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(limits_.connect_timeout.count()));
  // Rounds up to whole seconds, so 1500 ms becomes 2 s. The floor of 1 matters because a low-speed
  // time of zero switches the check off.
  const long read_seconds =
      std::max<long>(1, static_cast<long>((limits_.read_timeout.count() + 999) / 1000));
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, read_seconds);
  // Zero would mean no bound at all.
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(whole.count())));
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, static_cast<long>(limits_.buffer_size));
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &transfer);

  const CURLcode rc = curl_easy_perform(h);
  const std::string client_text = errors[0] != '\0' ? std::string(errors) : curl_easy_strerror(rc);
  auto status_failure = [&] {
    return std::unexpected(target + ": " + status_text(transfer.response, transfer.reason));
  };

  // Looked at before rc, because on_body turning away an error page's body makes curl report a
  // write error.
  if (transfer.error_status) return status_failure();
  if (!transfer.head_called) {
    const long status = transfer.response.status;
    // A head that arrived whole is an answer even when its body broke off; a redirect that
    // could not be followed is not.
    const bool answered =
        rc == CURLE_OK || (transfer.headers_done && status != 0 && (status < 300 || status >= 400));
    if (!answered) {
      retry = true;
      return std::unexpected(target + ": " + client_text);
    }
    // An answer without body bytes still brings its head to the reader; download creates its file
    // there. A refusal goes on to an Exchange with body_refused set.
    if (!transfer.deliver_head() && transfer.error_status) return status_failure();
  }
  Exchange exchange{
      .response = transfer.response, .body_refused = transfer.refused, .read_error = std::nullopt};
  // A write error that on_body caused on purpose is no transfer failure. A refused body leaves no
  // read_error either, even if it broke off by itself.
  const bool our_stop = rc == CURLE_WRITE_ERROR && (transfer.refused || transfer.stopped);
  if (rc != CURLE_OK && !our_stop && !transfer.refused) exchange.read_error = client_text;
  return exchange;
}

std::expected<Exchange, std::string> WebAppClient::send(std::string_view url, bool deadline,
                                                        const BodyReader& reader,
                                                        ReadingEnd reading) const {
  bool retry = false;
  auto first = attempt(url, deadline, reader, reading, retry);
  if (first || !retry) return first;
  const auto left = time_left(reading);
  // With 100 ms left the wait is 100 ms instead of the full retry_wait, and an overrun gives no
  // wait. clamp needs ordered bounds, so retry_wait must not be negative.
  std::this_thread::sleep_for(
      left ? std::clamp(*left, std::chrono::milliseconds(0), limits_.retry_wait)
           : limits_.retry_wait);
  // With no time left for a second attempt, the first one's failure is the answer.
  if (const auto now_left = time_left(reading); now_left && now_left->count() <= 0) return first;
  return attempt(url, deadline, reader, reading, retry);
}

// Splits at the first "=" and drops the attributes: "sid=x=1; Path=/" stores "x=1" under sid. A
// known name keeps its place in the jar, and a header without "=" is skipped.
bool WebAppClient::store_cookies(const Response& response) {
  std::unique_lock lock(jar_mutex_);
  if (jar_broken_) return false;
  bool changed = false;
  try {
    for (const std::string& header : response.all("set-cookie")) {
      const std::string_view pair = std::string_view(header).substr(0, header.find(';'));
      const std::size_t eq = pair.find('=');
      if (eq == std::string_view::npos) continue;
      std::string name = text::trim_ws(pair.substr(0, eq));
      std::string value = text::trim_ws(pair.substr(eq + 1));
      const auto known =
          std::find_if(jar_.begin(), jar_.end(), [&](const Cookie& c) { return c.first == name; });
      if (known == jar_.end()) {
        jar_.emplace_back(std::move(name), std::move(value));
        changed = true;
      } else if (known->second != value) {
        known->second = std::move(value);
        changed = true;
      }
    }
  } catch (...) {
    // A jar left half-written is no longer used: cookies are then neither sent nor stored.
    jar_broken_ = true;
    // Reported as no change, so get_text does not repeat a request that would go out without
    // cookies.
    return false;
  }
  return changed;
}

std::expected<std::pair<std::string, std::optional<std::string>>, std::string>
WebAppClient::get_text(std::string_view url, ReadingEnd reading) {
  const std::string target(url);
  for (int round = 0;; ++round) {
    std::string body;
    const std::size_t cap = limits_.text_cap;
    const BodyReader reader{
        .head = nullptr,
        .piece =
            [&](std::string_view piece) {
              // body never grows past cap, so the subtraction cannot wrap. Reaching the cap is an
              // early stop and not an error: the text is used, cut at that length.
              body.append(piece.substr(0, cap - body.size()));
              return body.size() < cap;
            },
    };
    auto exchange = send(target, false, reader, reading);
    if (!exchange) return std::unexpected(std::move(exchange.error()));
    // Stored before read_error is looked at, so cookies from an answer whose body broke off still
    // serve later requests.
    const bool changed = store_cookies(exchange->response);
    std::optional<std::string> server_version = exchange->response.header("x-server-version");
    if (exchange->read_error) {
      return std::unexpected("falha ao ler " + target + ": " + *exchange->read_error);
    }
    // The cookie page is recognised on the bytes as received, before any replacement.
    const bool cookie_page = is_cookie_page(body);
    std::string page = text::lossy_utf8(body);
    if (!cookie_page) return std::pair{std::move(page), std::move(server_version)};
    // A repetition helps only if it carries new cookies. An unchanged jar, or a cookie page in
    // round 1, ends in the error below, which bounds the loop to two rounds.
    if (round == 0 && changed) continue;
    return std::unexpected(
        target + ": o broker respondeu a página de cookie e a repetição com o cookie não passou");
  }
}

// The reads run one after the other, so the page request can send cookies gained from the settings
// request. A failed read adds a note and leaves its half empty, while the other half still counts.
std::pair<std::vector<std::string>, agentver::WebAppInfo> WebAppClient::inspect_full() {
  std::vector<std::string> notes;
  agentver::WebAppInfo from_settings;
  // Every request of the reading takes its time from one budget.
  const ReadingEnd reading = std::chrono::steady_clock::now() + limits_.reading_deadline;

  const std::string settings_url = base_url_ + "settings.json";
  if (auto settings = get_text(settings_url, reading); !settings) {
    notes.push_back("settings.json não lido — " + settings.error());
  } else if (auto offer = agentver::parse_settings(settings->first); !offer) {
    notes.push_back(settings_url +
                    " respondeu, mas sem uma versão de WebAgent (agent.version) utilizável");
  } else {
    // The version has to be read before the next statement moves the offer away.
    from_settings.agent = offer->version;
    from_settings.offer = std::move(*offer);
  }

  agentver::WebAppInfo from_page;
  if (auto page = get_text(page_url_, reading); !page) {
    notes.push_back("página do WebApp não lida — " + page.error());
  } else {
    const agentver::WebAppInfo header =
        page->second ? agentver::WebAppInfo::from_webapp_version(*page->second)
                     : agentver::WebAppInfo{};
    from_page = header.merge(agentver::inspect_webapp(page->first));
    if (!from_page.webapp && !from_page.agent) {
      notes.emplace_back(
          "a página do WebApp respondeu, mas não cita versão de WebAgent nem do WebApp");
    }
  }
  return {std::move(notes), from_settings.merge(from_page)};
}

// The callbacks share the locals below by reference and run only inside send, so the results can
// be judged once it returns.
std::expected<void, std::string> WebAppClient::download(
    std::string_view name, const fs::path& destination,
    const std::function<void(std::string_view)>& progress) {
  auto failure = [&](std::string_view detail) {
    return std::unexpected("falha ao baixar " + std::string(name) +
                           " do WebApp: " + std::string(detail));
  };
  const std::string url = base_url_ + encode_name(name);
  const std::uint64_t cap = limits_.download_cap;

  int fd = -1;
  std::optional<std::string> detail;
  std::optional<std::uint64_t> announced;
  std::uint64_t received = 0;
  std::uint64_t last_report = 0;
  bool reported = false;
  bool over_cap = false;

  const BodyReader reader{
      .head =
          [&](const Response& response) {
            // A missing type passes as plain text. Parameters are cut off, so "text/html;
            // charset=utf-8" becomes "text/html" and is refused.
            std::string type = response.header("content-type").value_or("text/plain");
            type.resize(std::min(type.size(), type.find(';')));
            if (type.find("html") != std::string::npos) {
              detail = "o servidor devolveu uma página em vez do instalador";
              return false;
            }
            if (auto length = response.header("content-length")) announced = parse_length(*length);
            // Opened only after the head is accepted, so an error status or an HTML page leaves an
            // existing destination untouched.
            fd = ::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
            if (fd < 0) {
              detail = io_text(errno);
              return false;
            }
            return true;
          },
      .piece =
          [&](std::string_view piece) {
            // received never exceeds cap, so the difference cannot wrap. With a cap of 100 and 90
            // received, a piece of 10 fits exactly; one of 30 is cut to 10 and ends the download.
            if (piece.size() > cap - received) {
              // More than the cap allows: keep what fits, read no further.
              over_cap = true;
              piece = piece.substr(0, static_cast<std::size_t>(cap - received));
            }
            if (const int error = files::write_all(fd, piece); error != 0) {
              detail = io_text(error);
              return false;
            }
            received += piece.size();
            // A percentage when a length was announced, else whole MiB: 430 of 1000 bytes give 43.
            // The max avoids a division by zero for an announced length of 0.
            const std::uint64_t mark = announced
                                           ? received * 100 / std::max<std::uint64_t>(*announced, 1)
                                           : received / kMiB;
            // Reports the first piece and then each change of mark, so small pieces within one
            // percent do not flood the caller.
            if (!reported || mark != last_report) {
              reported = true;
              last_report = mark;
              if (progress) progress(announced ? " " + std::to_string(mark) + "%" : std::string());
            }
            return !over_cap;
          },
  };

  auto exchange = send(url, true, reader);
  if (fd >= 0) ::close(fd);
  if (!exchange) return failure(exchange.error());
  // Comes before the length checks, since a stop by a callback sets no read_error and would
  // otherwise show up as an incomplete download.
  if (detail) return failure(*detail);
  if (exchange->read_error) return failure(*exchange->read_error);
  // curl is not asked to decode the content, so both numbers count the same bytes. An announced
  // length above the cap also ends here, because reading stopped at the cap.
  if (announced && *announced != received) {
    return failure("download incompleto (" + std::to_string(received) + " de " +
                   std::to_string(*announced) + " bytes)");
  }
  // Reached when no usable length was announced and the body went on past the cap.
  if (over_cap) {
    return failure("download incompleto (" + std::to_string(received) +
                   " bytes lidos; o instalador passa do limite de " + std::to_string(cap) +
                   " bytes)");
  }
  return {};
}

}  // namespace corvale::webapp
