// Reading one WebApp over HTTP(S): its settings document and page, what they say about the
// WebAgent it expects, and the download of an offered installer. Keeps the cookies that the
// WebApp's broker sets so that its second request gets through.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agentver.hpp"

namespace corvale::webapp {

// The client's time-outs and size caps. The defaults are the program's; tests shrink them.
struct Limits {
  std::chrono::milliseconds connect_timeout{5'000};
  // No byte for this long ends a request (curl counts in whole seconds).
  std::chrono::milliseconds read_timeout{30'000};
  // The whole of one download, from connecting to the last byte.
  std::chrono::milliseconds deadline{600'000};
  // The whole of one request for the settings document or the page, so that a WebApp that
  // trickles bytes cannot keep a request open.
  std::chrono::milliseconds request_deadline{30'000};
  // The whole reading of one WebApp: both documents, their retries and the cookie page's
  // repetition.
  std::chrono::milliseconds reading_deadline{60'000};
  std::chrono::milliseconds retry_wait{300};
  std::size_t text_cap = 2'097'152;
  std::uint64_t download_cap = 536'870'912;
  std::size_t buffer_size = 262'144;
};

using Cookie = std::pair<std::string, std::string>;

// When the reading of one WebApp that a request belongs to must be over: the request gets only
// what is left of it. None for a request outside a reading.
using ReadingEnd = std::optional<std::chrono::steady_clock::time_point>;

// The address as a browser sends it: in its path, query and fragment, the characters that a URL
// may not hold raw (controls, a space, non-ASCII bytes, and each part's own few) become %XX; an
// existing %XX is kept. The scheme and the host are left to the HTTP client.
std::string encode_address(std::string_view address);
// An installer's name as one path segment: as in a path, and "?" and "#" too, so that the whole
// name reaches the server.
std::string encode_name(std::string_view name);

// The head of the final answer (after redirects).
struct Response {
  long status = 0;
  std::string url;                                           // the address that answered
  std::vector<std::pair<std::string, std::string>> headers;  // in order, values trimmed

  // The first header of that name (ASCII case ignored).
  std::optional<std::string> header(std::string_view name) const;
  std::vector<std::string> all(std::string_view name) const;
};

// What the caller does with an answer whose status is below 400: `head` sees it first and may
// refuse the body (false: nothing of it is read); `piece` gets the body piece by piece and may
// stop reading early (false: the rest is not read, which is no failure).
struct BodyReader {
  std::function<bool(const Response&)> head;
  std::function<bool(std::string_view)> piece;
};

struct Exchange {
  Response response;
  bool body_refused = false;
  // The HTTP client's text when the body broke off after the head had arrived.
  std::optional<std::string> read_error;
};

class WebAppClient {
 public:
  explicit WebAppClient(std::string_view address, Limits limits = {});
  WebAppClient(const WebAppClient&) = delete;
  WebAppClient& operator=(const WebAppClient&) = delete;

  const std::string& base_url() const { return base_url_; }
  const std::string& page_url() const { return page_url_; }
  const Limits& limits() const { return limits_; }

  // One GET, tried a second time after a transport failure; an error status is not repeated.
  // Bounded as a whole by the download deadline when `deadline` is set, else by the request
  // deadline, and by what is left until `reading` when it is given.
  std::expected<Exchange, std::string> send(std::string_view url, bool deadline,
                                            const BodyReader& reader,
                                            ReadingEnd reading = std::nullopt) const;
  // (body, "x-server-version" value); gets past the broker's cookie page once, within `reading`
  // as send has it.
  std::expected<std::pair<std::string, std::optional<std::string>>, std::string> get_text(
      std::string_view url, ReadingEnd reading = std::nullopt);
  static std::string cookie_header(std::span<const Cookie> jar);
  // Never fails: what could not be read becomes a note. Ends within the reading deadline.
  std::pair<std::vector<std::string>, agentver::WebAppInfo> inspect_full();
  // Streams base_url + name into `destination`; `progress` gets " 42%" or "" as it goes. A
  // partial file stays behind for the caller to remove.
  std::expected<void, std::string> download(std::string_view name,
                                            const std::filesystem::path& destination,
                                            const std::function<void(std::string_view)>& progress);

  // A copy of the jar, in the order first seen.
  std::vector<Cookie> cookies() const;

 private:
  // True when the jar changed.
  bool store_cookies(const Response& response);
  std::expected<Exchange, std::string> attempt(std::string_view url, bool deadline,
                                               const BodyReader& reader, ReadingEnd reading,
                                               bool& retry) const;

  std::string base_url_;
  std::string page_url_;
  Limits limits_;
  mutable std::mutex jar_mutex_;
  mutable bool jar_broken_ = false;  // a fault escaped while the jar was held
  std::vector<Cookie> jar_;
};

}  // namespace corvale::webapp
