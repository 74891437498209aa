/*
 * Finds, fetches, checks and installs a newer release of the running program. Builder::build turns
 * settings into an Updater; its check asks the endpoints in turn for a JSON feed and answers with
 * an Update when the feed's version is newer. Update::download_and_install streams the package
 * through http_get into a temporary file beside the program, checks its minisign signature with
 * verify_file, and only then lets install_file rename it over the program. Failures travel back as
 * std::expected errors, and the temporary file removes itself on each early exit. The new program
 * runs once restart replaces the process image.
 */
#include "update/updater.hpp"

#include <curl/curl.h>
#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>

#include "files.hpp"

namespace corvale::updater {
namespace {

using nlohmann::json;

// Concurrent first callers wait in call_once until the set-up is done. http_get, base64_decode and
// parse_signature call this on entry, so the hashing and verifying that follow parse_signature
// need no call of their own.
void init_libraries() {
  static std::once_flag once;
  std::call_once(once, [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    // sodium_init answers 1 when the library was already set up, so only a negative result is a
    // failure.
    if (sodium_init() < 0) std::abort();  // no usable random source: nothing can be verified
  });
}

std::string errno_text(int err) {
  return std::strerror(err);
}

// ---------------------------------------------------------------------------------------------
// Versions and dates

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Orders one dot-separated piece of a pre-release tag. Digits are compared as text and not
// converted, so a number of any length cannot overflow.
int compare_identifiers(std::string_view a, std::string_view b) {
  const bool na = all_digits(a), nb = all_digits(b);
  if (na && nb) {
    // Numbers without leading zeros: the longer is the larger.
    while (a.size() > 1 && a.front() == '0') a.remove_prefix(1);
    while (b.size() > 1 && b.front() == '0') b.remove_prefix(1);
    // "9" against "10" is decided here: one digit against two, so -1, where plain text order would
    // put "10" first.
    if (a.size() != b.size()) return a.size() < b.size() ? -1 : 1;
    // With equal lengths, text order and numeric order agree, as for "12" and "15".
    return a.compare(b) < 0 ? -1 : (a == b ? 0 : 1);
  }
  if (na != nb) return na ? -1 : 1;  // numeric identifiers sort first
  // Mixed identifiers go by character codes, so "rc10" sorts before "rc9" because '1' is below
  // '9'.
  const int c = a.compare(b);
  return c < 0 ? -1 : (c > 0 ? 1 : 0);
}

// Empty pieces are kept: "a..b" gives "a", "" and "b", and an empty text gives one empty piece.
// The views point into the caller's text, which must outlive them.
std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const auto at = s.find(sep, start);
    parts.push_back(
        s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Reads a fixed-width field of digits; a sign or a space makes it fail. `out` is written only on
// success. Callers ask for four digits at most, so the number fits an int.
bool read_int(std::string_view s, std::size_t at, std::size_t len, int& out) {
  if (at + len > s.size()) return false;
  const auto part = s.substr(at, len);
  if (!all_digits(part)) return false;
  std::from_chars(part.data(), part.data() + part.size(), out);
  return true;
}

// Counts days from 1970-01-01 in the Gregorian calendar, using years that begin in March so that a
// leap day falls at the year's end. For 2000-03-01, era is 5 and yoe, doy and doe are 0, which
// gives 5 * 146097 - 719468 = 11017.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  // January and February belong to the March-based year before.
  y -= m <= 2;
  // Division truncates toward zero, so negative years are shifted first to round down: January of
  // year 0 becomes y = -1, and (-1 - 399) / 400 gives era -1.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  // Months are renumbered from March = 0 to February = 11. For 1 April the month is 1, and (153 +
  // 2) / 5 + 1 - 1 = 31, the length of March. The unsigned sum with -3 wraps round to the right
  // small number.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool leap(int y) {
  return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// ---------------------------------------------------------------------------------------------
// Base64 and minisign

std::optional<std::string> base64_decode(std::string_view text) {
  init_libraries();
  // Decoding shrinks the text, four characters to three bytes, so a buffer of the text's own
  // length is large enough.
  std::string out(text.size(), '\0');
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even when it stopped at a foreign character,
  // so the end must also be compared with the end of the text. White space between characters is
  // skipped.
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                        text.size(), " \t\r\n", &len, &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(len);
  return out;
}

// Accepts LF and CRLF endings and drops empty lines at the end: "a\r\nb\n\n" gives "a" and "b".
// Empty lines further up stay and count, which matters to callers that demand an exact number of
// lines.
std::vector<std::string> text_lines(std::string_view text) {
  std::vector<std::string> lines;
  for (auto line : split(text, '\n')) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

// Returns a narrower view of the same text. The casts are needed because isspace is undefined for
// negative values, which a plain char above 0x7f can be.
std::string_view trim_ascii(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

constexpr std::string_view kUntrusted = "untrusted comment:";
// The closing space is part of the prefix, so cutting the prefix off leaves exactly the comment
// bytes that the second signature covers.
constexpr std::string_view kTrusted = "trusted comment: ";

// Looks up a `key:value` field in a tab-separated comment; the first match wins. Only the first
// colon separates, so a value may contain colons itself. With key "version",
// "timestamp:1\tversion:1.2.0" gives "1.2.0".
std::optional<std::string> trusted_field(std::string_view comment, std::string_view key) {
  for (auto field : split(comment, '\t')) {
    const auto colon = field.find(':');
    if (colon != std::string_view::npos && field.substr(0, colon) == key)
      return std::string(field.substr(colon + 1));
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------
// HTTP

struct CurlFree {
  // The pointer's type selects the overload, so one deleter serves both kinds of curl handle.
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::expected<std::string, Error> scheme_of(const std::string& url) {
  std::unique_ptr<CURLU, CurlFree> u(curl_url());
  if (!u) return std::unexpected(Error("out of memory"));
  // The flag lets the parser accept schemes curl cannot transfer, which leaves the decision about
  // them to check_transport.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return std::unexpected(Error("invalid URL " + url + ": " + curl_url_strerror(rc)));
  char* scheme = nullptr;
  if (curl_url_get(u.get(), CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || !scheme)
    return std::unexpected(Error("invalid URL " + url + ": no scheme"));
  // The text belongs to curl and must go back through curl_free, so it is copied first.
  std::string s(scheme);
  curl_free(scheme);
  return s;
}

// Allowing insecure transport adds plain http and nothing else: a file or ftp URL is refused
// either way. The builder applies this to endpoints, and http_get applies it again to each URL it
// is given, including the package URL from the feed.
std::expected<void, Error> check_transport(const std::string& url, bool allow_insecure) {
  auto scheme = scheme_of(url);
  if (!scheme) return std::unexpected(scheme.error());
  if (*scheme == "https") return {};
  if (*scheme == "http" && allow_insecure) return {};
  return std::unexpected(Error("the update endpoint must use the HTTPS protocol: " + url));
}

// Takes each piece of a successful answer's body; false stops the transfer (the sink keeps its
// own reason).
using BodySink = std::function<bool(std::string_view piece)>;

// State shared by http_get and its curl callback. A callback can only tell curl to stop, not why,
// so on_write records the reason here and http_get reads it once the transfer has ended.
struct Transfer {
  CURL* handle = nullptr;
  std::uint64_t limit = 0;
  const OnChunk* on_chunk = nullptr;
  const BodySink* sink = nullptr;
  // Never exceeds `limit`; the subtraction in on_write relies on that.
  std::uint64_t received = 0;
  bool too_large = false;
  bool not_success = false;  // the answer is no 2xx: its body is not wanted
  bool sink_stopped = false;
  std::optional<std::string> callback_fault;
};

// Returning n accepts the piece; a smaller count makes curl abort the transfer with a write error.
std::size_t on_write(char* data, std::size_t size, std::size_t count, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  long status = 0;
  curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &status);
  // Tested before the sink is called, so the text of an error page never lands in the feed body or
  // the package file.
  if (status < 200 || status >= 300) {
    t->not_success = true;
    return 0;
  }
  // Compares with the room left instead of adding, so the sum cannot wrap. With a limit of 4194304
  // and 4190000 received, 4304 bytes are left: a piece of 5000 is refused, one of exactly 4304 is
  // taken.
  if (n > t->limit - t->received) {
    t->too_large = true;
    return 0;
  }
  t->received += n;
  if (!(*t->sink)({data, n})) {
    t->sink_stopped = true;
    return 0;
  }
  if (t->on_chunk && *t->on_chunk) {
    // Stays negative when the server announces no length; the progress callback then gets an empty
    // total.
    curl_off_t length = -1;
    curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    std::optional<std::uint64_t> total;
    if (length >= 0) total = static_cast<std::uint64_t>(length);
    // An exception must not unwind through curl's C frames, so it is caught here and its text kept
    // for http_get to return.
    try {
      (*t->on_chunk)(n, total);
    } catch (const std::exception& e) {
      t->callback_fault = e.what();
      return 0;
    } catch (...) {
      t->callback_fault = "unknown fault";
      return 0;
    }
  }
  return n;
}

// One GET on a fresh easy handle; the time-out bounds it from connecting to the last byte. The
// body of a 2xx answer goes to `sink` as it arrives, at most `limit` bytes; any other answer's
// body is not read. Answers the status.
std::expected<long, Error> http_get(const std::string& url, std::chrono::milliseconds timeout,
                                    bool allow_insecure, std::uint64_t limit,
                                    const OnChunk* on_chunk, std::string_view accept,
                                    const BodySink& sink) {
  init_libraries();
  if (auto ok = check_transport(url, allow_insecure); !ok) return std::unexpected(ok.error());
  std::unique_ptr<CURL, CurlFree> handle(curl_easy_init());
  if (!handle) return std::unexpected(Error("could not create an HTTP request"));
  CURL* h = handle.get();
  // Starts out empty, so that an untouched buffer can be recognised after the transfer and curl's
  // general error text used instead.
  char errbuf[CURL_ERROR_SIZE] = {};
  Transfer t;
  t.handle = h;
  t.limit = limit;
  t.on_chunk = on_chunk;
  t.sink = &sink;
  // The same list governs the first request and redirects, so an https address cannot lead on to
  // plain http unless that was allowed.
  const char* protocols = allow_insecure ? "http,https" : "https";
  const std::string accept_header = "Accept: " + std::string(accept);
  // curl keeps the pointer and does not copy the list, so it has to live until the transfer is
  // over.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> headers(
      curl_slist_append(nullptr, accept_header.c_str()), &curl_slist_free_all);
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
  // The value 2 makes curl require that the certificate names the host being contacted.
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
  // Keeps curl from using signals for its time-outs, which would disturb a program with several
  // threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "corvale-updater");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  // With zero or less the option is left alone, and curl's default is no time limit.
  if (timeout.count() > 0)
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &on_write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  // The recorded reasons come before `rc`, because curl reports all of these stops as the same
  // write error.
  if (t.callback_fault) return std::unexpected(Error("download aborted: " + *t.callback_fault));
  if (t.too_large)
    return std::unexpected(
        Error("the response from " + url + " is larger than " + std::to_string(limit) + " bytes"));
  // An answer outside 2xx is not an error at this level: the caller gets the status and judges it.
  if (t.not_success) return status;
  // When the sink stopped the transfer, the status is still returned, usually a plain 200. A
  // caller whose sink can fail must look at its own recorded reason first.
  if (rc != CURLE_OK && !t.sink_stopped) {
    const std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
    return std::unexpected(Error("request to " + url + " failed: " + detail));
  }
  return status;
}

// ---------------------------------------------------------------------------------------------
// Installation

class TempFile {
 public:
  // Cleans up whatever is still owned: close() gives up the descriptor and keep() gives up the
  // name, so neither is released twice.
  ~TempFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }
  // The file is made in the target's own folder because rename cannot cross file systems. For
  // /opt/app/tool the pattern is /opt/app/.tool.update-XXXXXX.
  std::expected<void, Error> create(const std::filesystem::path& beside) {
    std::string pattern =
        (beside.parent_path() / ("." + beside.filename().string() + ".update-XXXXXX")).string();
    // Writes the chosen name back into `pattern`. The member path_ is set only after success, so
    // the destructor never unlinks a bare pattern.
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0)
      return std::unexpected(Error("cannot create a file in " + beside.parent_path().string() +
                                   ": " + errno_text(errno)));
    path_ = pattern;
    return {};
  }
  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Needs an open descriptor. A close can report a write error that was held back until then, so
  // its result counts. The member is cleared first, so the destructor does not close the number
  // again even when this fails.
  std::expected<void, Error> close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0)
      return std::unexpected(Error("cannot write " + path_ + ": " + errno_text(errno)));
    return {};
  }
  // To be called once the file has been renamed; the destructor then has nothing to unlink.
  void keep() { path_.clear(); }

 private:
  int fd_ = -1;
  std::string path_;
};

// Puts the verified temporary file in place of the program: the old program's permissions (kept
// runnable by its owner), flushed, renamed over it, and the folder flushed.
std::expected<void, Error> install_file(TempFile& tmp, const std::filesystem::path& target,
                                        mode_t mode) {
  // Reads errno, so it has to run straight after the call that failed.
  const auto fail = [&](std::string_view what) {
    return std::unexpected(Error(std::string(what) + " " + tmp.path() + ": " + errno_text(errno)));
  };
  // The mask drops the file type bits from st_mode, and the owner's read and execute bits are
  // added: 0100644 becomes 0744. It works on the descriptor and so must come before the close.
  if (::fchmod(tmp.fd(), (mode & 07777) | S_IRUSR | S_IXUSR) != 0)
    return fail("cannot set the mode of");
  // The contents must reach the disk before the rename does, or a crash could leave the program's
  // name on an incomplete file.
  if (::fsync(tmp.fd()) != 0) return fail("cannot flush");
  if (auto ok = tmp.close(); !ok) return ok;
  // Swaps the directory entry in one step, so the path names either the old program or the new
  // one. The running process keeps its old file.
  if (::rename(tmp.path().c_str(), target.c_str()) != 0)
    return std::unexpected(Error("cannot replace " + target.string() + ": " + errno_text(errno)));
  tmp.keep();
  // Flushing the folder makes the rename itself last through a crash. Its result is not checked,
  // since the program has already been replaced by then.
  if (int dir = ::open(target.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
      dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
  return {};
}

// The kernel lists the arguments with a NUL after each. The result is empty when the file cannot
// be read.
std::vector<std::string> own_arguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> args;
  if (all.empty()) return args;
  // Drops only the final terminator, which would otherwise yield an extra empty argument. A real
  // empty last argument survives: "prog\0\0" still splits into "prog" and "".
  if (all.back() == '\0') all.pop_back();
  for (auto part : split(all, '\0')) args.emplace_back(part);
  return args;
}

}  // namespace

// ---------------------------------------------------------------------------------------------

int compare(const SemVer& a, const SemVer& b) {
  // The first differing number decides: 1.10.0 against 1.9.0 stops at the minor number and gives
  // 1. Build metadata takes no part in the order.
  for (auto [x, y] : {std::pair{a.major, b.major}, {a.minor, b.minor}, {a.patch, b.patch}}) {
    if (x != y) return x < y ? -1 : 1;
  }
  // A release ranks above its own pre-releases, so 1.0.0 is newer than 1.0.0-rc.1.
  if (a.pre.empty() || b.pre.empty()) {
    if (a.pre.empty() == b.pre.empty()) return 0;
    return a.pre.empty() ? 1 : -1;
  }
  const auto pa = split(a.pre, '.'), pb = split(b.pre, '.');
  for (std::size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    if (int c = compare_identifiers(pa[i], pb[i]); c != 0) return c;
  }
  // When all shared pieces are equal, the longer tag is newer: alpha comes before alpha.1.
  if (pa.size() == pb.size()) return 0;
  return pa.size() < pb.size() ? -1 : 1;
}

// Takes an optional leading "v" and tightens what SemVer::parse accepts. Feed versions and the
// version in a signature both pass through here, so the two are judged by the same rules.
std::optional<SemVer> parse_version(std::string_view text) {
  if (text.starts_with('v')) text.remove_prefix(1);
  auto v = SemVer::parse(text);
  if (!v) return std::nullopt;
  for (const std::string* part : {&v->pre, &v->build}) {
    if (part->empty()) continue;
    // Each dot-separated piece must be non-empty and made of letters, digits or hyphens, so a tag
    // like "rc..1" is refused.
    for (auto id : split(*part, '.')) {
      if (id.empty() || !std::all_of(id.begin(), id.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-';
          }))
        return std::nullopt;
    }
  }
  if (text.find('-') != std::string_view::npos && v->pre.empty()) return std::nullopt;
  if (text.find('+') != std::string_view::npos && v->build.empty()) return std::nullopt;
  return v;
}

std::optional<std::int64_t> parse_rfc3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The order matters: the length is tested before any direct index, and each number is set by a
  // successful read_int before it is used.
  if (!read_int(s, 0, 4, year) || s.size() < 19 || s[4] != '-' || !read_int(s, 5, 2, month) ||
      s[7] != '-' || !read_int(s, 8, 2, day) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') ||
      !read_int(s, 11, 2, hour) || s[13] != ':' || !read_int(s, 14, 2, minute) || s[16] != ':' ||
      !read_int(s, 17, 2, second))
    return std::nullopt;
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month is checked before it indexes kDays. Second 60 is let through for leap seconds and
  // counts as the first second of the next minute.
  if (month < 1 || month > 12 || day < 1 ||
      day > kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0) || hour > 23 || minute > 59 ||
      second > 60)
    return std::nullopt;
  std::size_t at = 19;
  // Fractions of a second need at least one digit and are then dropped, as the result is in whole
  // seconds.
  if (at < s.size() && s[at] == '.') {
    const std::size_t start = ++at;
    while (at < s.size() && s[at] >= '0' && s[at] <= '9') ++at;
    if (at == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (at < s.size() && (s[at] == 'Z' || s[at] == 'z')) {
    ++at;
  } else if (at < s.size() && (s[at] == '+' || s[at] == '-')) {
    int oh, om;
    if (!read_int(s, at + 1, 2, oh) || at + 3 >= s.size() || s[at + 3] != ':' ||
        !read_int(s, at + 4, 2, om) || oh > 23 || om > 59)
      return std::nullopt;
    // The offset is how far local time is ahead of UTC, hence the subtraction at the end.
    // 2024-01-01T00:00:00+02:00 has offset 7200, and 19723 * 86400 - 7200 = 1704060000.
    offset = (s[at] == '+' ? 1 : -1) * (oh * 3600 + om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  // Text after the zone makes the whole date invalid.
  if (at != s.size()) return std::nullopt;
  const std::int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day));
  return days * 86400 + hour * 3600 + minute * 60 + second - offset;
}

std::expected<std::string, std::string> parse_url(std::string_view text) {
  // curl takes a C string and would silently ignore everything after a NUL, so such input is
  // refused beforehand.
  if (text.find('\0') != std::string_view::npos) return std::unexpected("URL contains a NUL byte");
  std::unique_ptr<CURLU, CurlFree> u(curl_url());
  if (!u) return std::unexpected("out of memory");
  const std::string copy(text);
  // Checks syntax only; any well-formed scheme passes, and restricting it is left to
  // check_transport.
  if (auto rc = curl_url_set(u.get(), CURLUPART_URL, copy.c_str(), CURLU_NON_SUPPORT_SCHEME);
      rc != CURLUE_OK)
    return std::unexpected(curl_url_strerror(rc));
  char* out = nullptr;
  if (auto rc = curl_url_get(u.get(), CURLUPART_URL, &out, 0); rc != CURLUE_OK || !out)
    return std::unexpected(curl_url_strerror(rc));
  std::string normalised(out);
  curl_free(out);
  return normalised;
}

// Fixed when compiling, so it describes the build and not the machine: an x86_64 Linux build gives
// "linux-x86_64". Systems other than Apple's and Windows count as linux.
std::string default_target() {
#if defined(__APPLE__)
  constexpr std::string_view os = "darwin";
#elif defined(_WIN32)
  constexpr std::string_view os = "windows";
#else
  constexpr std::string_view os = "linux";
#endif
#if defined(__x86_64__)
  constexpr std::string_view arch = "x86_64";
#elif defined(__aarch64__)
  constexpr std::string_view arch = "aarch64";
#else
  constexpr std::string_view arch = "unknown";
#endif
  return std::string(os) + "-" + std::string(arch);
}

// Accepts two forms, both base64: a whole key file, which decodes to a comment line and a second
// base64 line, or just that second line. After the first decoding, the comment prefix tells them
// apart.
std::expected<PublicKey, Error> parse_public_key(std::string_view text) {
  const Error bad("the updater's public key is not a minisign public key");
  auto decoded = base64_decode(trim_ascii(text));
  if (!decoded) return std::unexpected(bad);
  std::string key_bytes;
  if (decoded->starts_with(kUntrusted)) {
    const auto lines = text_lines(*decoded);
    if (lines.size() != 2) return std::unexpected(bad);
    auto inner = base64_decode(trim_ascii(lines[1]));
    if (!inner) return std::unexpected(bad);
    key_bytes = std::move(*inner);
  } else {
    key_bytes = std::move(*decoded);
  }
  // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the Ed25519 key, which gives the
  // offsets 2 and 10 below.
  if (key_bytes.size() != 42 || key_bytes.compare(0, 2, "Ed") != 0) return std::unexpected(bad);
  PublicKey key;
  std::memcpy(key.key_id.data(), key_bytes.data() + 2, 8);
  std::memcpy(key.key.data(), key_bytes.data() + 10, 32);
  return key;
}

namespace {

// What verification needs of a minisign signature file.
struct ParsedSignature {
  bool prehashed = false;  // "ED": the signature is over the BLAKE2b-512 hash of the package
  std::string signature;   // crypto_sign_BYTES
  std::string comment;     // the trusted comment
  std::string global;      // crypto_sign_BYTES, over the signature and the comment
};

// Takes the signature file as plain text or wrapped in base64, and splits it into its parts. It
// checks form and key id only; nothing is proven until verify_parsed has run.
std::expected<ParsedSignature, Error> parse_signature(std::string_view signature_text,
                                                      const PublicKey& key) {
  init_libraries();
  const Error malformed("the release signature is not a minisign signature");
  std::string text;
  const auto trimmed = trim_ascii(signature_text);
  if (trimmed.starts_with(kUntrusted)) {
    text = std::string(signature_text);
  } else {
    auto decoded = base64_decode(trimmed);
    if (!decoded) return std::unexpected(malformed);
    text = std::move(*decoded);
  }
  const auto lines = text_lines(text);
  // The four lines are the untrusted comment, the signature, the trusted comment and the global
  // signature, in this order.
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return std::unexpected(malformed);
  auto sig = base64_decode(trim_ascii(lines[1]));
  auto global = base64_decode(trim_ascii(lines[3]));
  // 74 bytes are 2 for the algorithm, 8 for the key id and 64 for the signature itself.
  if (!sig || sig->size() != 74 || !global || global->size() != crypto_sign_BYTES)
    return std::unexpected(malformed);
  const std::string algorithm = sig->substr(0, 2);
  if (algorithm != "Ed" && algorithm != "ED")
    return std::unexpected(Error("unsupported signature algorithm in the release signature"));
  // The key id only selects the key and proves nothing. Comparing it early gives a clearer message
  // than a failed signature check would.
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return std::unexpected(
        Error("the release was signed with another key than the configured public key"));
  // substr(10) skips the algorithm and key id. The comment is kept untrimmed, because the global
  // signature covers its exact bytes.
  return ParsedSignature{.prehashed = algorithm == "ED",
                         .signature = sig->substr(10),
                         .comment = lines[2].substr(kTrusted.size()),
                         .global = std::move(*global)};
}

const unsigned char* bytes_of(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// `message` is what was signed: the package itself, or its hash for a prehashed signature.
std::expected<void, Error> verify_parsed(const ParsedSignature& parsed, std::string_view message,
                                         const PublicKey& key,
                                         std::optional<std::string_view> version,
                                         bool require_version) {
  if (crypto_sign_verify_detached(bytes_of(parsed.signature), bytes_of(message), message.size(),
                                  key.key.data()) != 0)
    return std::unexpected(Error("the release signature does not match the downloaded package"));

  // The second signature covers the first signature followed by the comment, which ties the
  // comment to this package. Until it checks out, the comment must not be read.
  const std::string signed_comment = parsed.signature + parsed.comment;
  if (crypto_sign_verify_detached(bytes_of(parsed.global), bytes_of(signed_comment),
                                  signed_comment.size(), key.key.data()) != 0)
    return std::unexpected(Error("the trusted comment of the release signature is not signed"));

  const auto stated = trusted_field(parsed.comment, "version");
  // A missing version is an error only when the caller requires one.
  if (!stated) {
    if (require_version)
      return std::unexpected(Error("the release signature does not state a version"));
  } else if (version) {
    // Both sides are parsed first, so "v1.2.0" in the comment matches an offered "1.2.0". This
    // stops a validly signed package of one release from being installed as another.
    const auto a = parse_version(*stated), b = parse_version(*version);
    if (!a || !b || !(*a == *b))
      return std::unexpected(Error("the release signature is for version " + *stated +
                                   ", not for the offered " + std::string(*version)));
  }
  return {};
}

using Digest = std::array<unsigned char, crypto_generichash_BYTES_MAX>;

// The view points into the digest, which must outlive it.
std::string_view view_of(const Digest& digest) {
  return {reinterpret_cast<const char*>(digest.data()), digest.size()};
}

// The package file's hash, read through one small buffer.
std::expected<Digest, Error> hash_file(int fd) {
  crypto_generichash_state state;
  // The digest length is part of the BLAKE2b computation, so it must be the same here as in
  // verify, or the two would disagree on the same package.
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::array<unsigned char, 65'536> buffer{};
  for (off_t at = 0;;) {
    // Reads at an explicit offset, since the descriptor's own position stands at the end after the
    // download. On EINTR `at` is unchanged and the same block is read again.
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), at);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(Error("cannot read the downloaded package: " + errno_text(errno)));
    }
    if (n == 0) break;
    crypto_generichash_update(&state, buffer.data(), static_cast<std::size_t>(n));
    at += n;
  }
  Digest digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return digest;
}

// A read-only view of the whole package file, for a signature that covers its raw bytes.
class MappedFile {
 public:
  // Meant for one call per object, as a second would lose the first mapping.
  std::expected<void, Error> map(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
      return std::unexpected(Error("cannot read the downloaded package: " + errno_text(errno)));
    size_ = static_cast<std::size_t>(st.st_size);
    // mmap refuses a length of zero, so an empty file stays unmapped and bytes() answers an empty
    // view.
    if (size_ == 0) return {};
    void* at = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    if (at == MAP_FAILED)
      return std::unexpected(Error("cannot read the downloaded package: " + errno_text(errno)));
    data_ = at;
    ::madvise(data_, size_, MADV_SEQUENTIAL);
    return {};
  }
  ~MappedFile() {
    if (data_ != nullptr) ::munmap(data_, size_);
  }
  // Valid only while this object lives, because the destructor unmaps the memory.
  std::string_view bytes() const {
    return data_ == nullptr ? std::string_view()
                            : std::string_view(static_cast<char*>(data_), size_);
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace

// For a package already in memory. The signature's form decides what is verified: the bytes
// themselves, or their 64-byte hash.
std::expected<void, Error> verify(std::string_view bytes, std::string_view signature_text,
                                  const PublicKey& key, std::optional<std::string_view> version,
                                  bool require_version) {
  auto parsed = parse_signature(signature_text, key);
  if (!parsed) return std::unexpected(parsed.error());
  if (!parsed->prehashed) return verify_parsed(*parsed, bytes, key, version, require_version);
  Digest digest{};
  crypto_generichash(digest.data(), digest.size(), bytes_of(bytes), bytes.size(), nullptr, 0);
  return verify_parsed(*parsed, view_of(digest), key, version, require_version);
}

// Gives the same verdict as verify, but for a file. The descriptor must be readable, and its
// position is neither used nor moved.
std::expected<void, Error> verify_file(int fd, std::string_view signature_text,
                                       const PublicKey& key,
                                       std::optional<std::string_view> version,
                                       bool require_version) {
  auto parsed = parse_signature(signature_text, key);
  if (!parsed) return std::unexpected(parsed.error());
  if (parsed->prehashed) {
    auto digest = hash_file(fd);
    if (!digest) return std::unexpected(digest.error());
    return verify_parsed(*parsed, view_of(*digest), key, version, require_version);
  }
  // A legacy signature covers the raw bytes, which Ed25519 cannot take piece by piece: they are
  // read through a mapping of the file, which the kernel pages in and out, never a copy.
  MappedFile mapped;
  if (auto ok = mapped.map(fd); !ok) return ok;
  return verify_parsed(*parsed, mapped.bytes(), key, version, require_version);
}

// All addresses are checked before any is stored, so one bad URL leaves the earlier list in place.
std::expected<void, Error> Builder::endpoints(std::vector<std::string> urls) {
  for (const auto& url : urls) {
    if (auto ok = check_transport(url, settings_.allow_insecure_transport); !ok) return ok;
  }
  settings_.endpoints = std::move(urls);
  return {};
}

std::expected<Updater, Error> Builder::build() const {
  if (settings_.endpoints.empty()) return std::unexpected(Error("no update endpoints configured"));
  for (const auto& url : settings_.endpoints) {
    // Checked again with the transport setting as it stands now; endpoints() used its value at the
    // time of that call.
    if (auto ok = check_transport(url, settings_.allow_insecure_transport); !ok)
      return std::unexpected(ok.error());
  }
  // Parsing the key here makes a bad one fail at build time, before any request is sent.
  auto key = parse_public_key(settings_.pubkey);
  if (!key) return std::unexpected(key.error());
  Updater u;
  u.settings_ = settings_;
  u.timeout_ = timeout_;
  u.key_ = *key;
  return u;
}

// ---------------------------------------------------------------------------------------------
// The feed

std::expected<std::optional<Update>, Error> Updater::read_feed(const std::string& body,
                                                               const Settings& settings) {
  // Exceptions are switched off, so broken JSON comes back as a discarded value and not as a
  // throw.
  const json doc = json::parse(body, nullptr, false);
  if (doc.is_discarded() || !doc.is_object())
    return std::unexpected(Error("the release feed is not a JSON object"));
  auto version_it = doc.find("version");
  if (version_it == doc.end() || !version_it->is_string())
    return std::unexpected(Error("the release feed has no `version` text"));
  auto version = parse_version(version_it->get<std::string>());
  if (!version)
    return std::unexpected(Error("the release feed's `version` is not a semantic version: " +
                                 version_it->get<std::string>()));
  // An equal or older version is a success without an update. It returns before the other fields
  // are read, so an up-to-date program does not fail over a feed that lacks its platform.
  if (compare(*version, settings.current) <= 0) return std::nullopt;

  std::optional<std::string> notes;
  // A null counts as absent here and for `pub_date`, while a value of the wrong type is an error.
  if (auto it = doc.find("notes"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::unexpected(Error("the release feed's `notes` is not a text"));
    notes = it->get<std::string>();
  }
  std::optional<std::int64_t> date;
  if (auto it = doc.find("pub_date"); it != doc.end() && !it->is_null()) {
    if (it->is_string()) date = parse_rfc3339(it->get<std::string>());
    // Covers both a value that is not a string and a string that does not parse, since either
    // leaves `date` empty.
    if (!date)
      return std::unexpected(Error("the release feed's `pub_date` is not an RFC 3339 date"));
  }
  auto platforms = doc.find("platforms");
  if (platforms == doc.end() || !platforms->is_object())
    return std::unexpected(Error("the release feed has no `platforms` object"));
  auto entry = platforms->find(settings.target);
  if (entry == platforms->end() || !entry->is_object())
    return std::unexpected(Error("the release feed offers no package for " + settings.target));
  auto url = entry->find("url");
  auto signature = entry->find("signature");
  if (url == entry->end() || !url->is_string() || signature == entry->end() ||
      !signature->is_string())
    return std::unexpected(
        Error("the release feed's package for " + settings.target + " lacks `url` or `signature`"));

  // Carries only what the feed says; check() adds the time-out, settings and key that the download
  // needs.
  Update u;
  u.version_ = version->to_string();
  u.current_ = settings.current.to_string();
  u.notes_ = std::move(notes);
  u.date_ = date;
  u.url_ = url->get<std::string>();
  u.signature_ = signature->get<std::string>();
  return u;
}

// Tries the endpoints in order until one gives a usable answer. Connection errors, bad statuses
// and unreadable feeds move on to the next, and only the last such error is reported.
std::expected<std::optional<Update>, Error> Updater::check() const {
  std::optional<Error> last;
  for (const auto& url : settings_.endpoints) {
    std::string body;
    const BodySink into_body = [&](std::string_view piece) {
      body.append(piece);
      return true;
    };
    // The feed is held in memory, so it is capped at 4 << 20 = 4194304 bytes.
    auto status = http_get(url, timeout_, settings_.allow_insecure_transport, 4u << 20, nullptr,
                           "application/json", into_body);
    if (!status) {
      last = status.error();
      continue;
    }
    // 204 means there is nothing to offer. It counts as a full answer and ends the search.
    if (*status == 204) return std::nullopt;
    if (*status < 200 || *status >= 300) {
      last = Error("the release feed " + url + " answered HTTP " + std::to_string(*status));
      continue;
    }
    auto found = read_feed(body, settings_);
    if (!found) {
      last = found.error();
      continue;
    }
    // The Update gets its own copies, so it can be used after the Updater is gone.
    if (*found) {
      (*found)->timeout_ = timeout_;
      (*found)->settings_ = settings_;
      (*found)->key_ = key_;
    }
    // The first readable feed decides, even when it says that no update is needed; later endpoints
    // are fallbacks and not second opinions.
    return found;
  }
  return std::unexpected(last.value_or(Error("no update endpoints configured")));
}

std::expected<std::filesystem::path, Error> Update::target_executable() const {
  if (!settings_.executable.empty()) return settings_.executable;
  std::error_code ec;
  auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::unexpected(Error("cannot find the running program: " + ec.message()));
  // Linux adds this suffix to the link once the running file has been unlinked, which is also the
  // case after install_file has replaced it. Without the test, the suffix would be taken as part
  // of the file name.
  if (self.string().ends_with(" (deleted)"))
    return std::unexpected(Error("the running program's file is gone: " + self.string()));
  return self;
}

std::expected<void, Error> Update::download_and_install(const OnChunk& on_chunk,
                                                        const OnFinished& on_finished) const {
  auto target = target_executable();
  if (!target) return std::unexpected(target.error());
  // Read before anything is replaced, because the new file takes over the old program's
  // permissions.
  struct stat st {};
  if (::stat(target->c_str(), &st) != 0)
    return std::unexpected(Error("cannot read " + target->string() + ": " + errno_text(errno)));
  // The package goes straight into a file beside the program, never whole into memory; every way
  // out before the rename removes that file.
  TempFile tmp;
  if (auto ok = tmp.create(*target); !ok) return ok;
  std::optional<Error> write_error;
  // write_all answers 0 or an errno value. The reason is stored here because http_get passes on
  // only the fact that the sink stopped.
  const BodySink into_file = [&](std::string_view piece) {
    const int error = files::write_all(tmp.fd(), piece);
    if (error == 0) return true;
    write_error = Error("cannot write " + tmp.path() + ": " + errno_text(error));
    return false;
  };
  auto status = http_get(url_, timeout_, settings_.allow_insecure_transport, kMaxPackageBytes,
                         &on_chunk, "application/octet-stream", into_file);
  // Must come first: after a failed write http_get still returns the status, and a 200 would let a
  // truncated file go on to verification.
  if (write_error) return std::unexpected(*write_error);
  if (!status) return std::unexpected(status.error());
  if (*status < 200 || *status >= 300)
    return std::unexpected(
        Error("the package download " + url_ + " answered HTTP " + std::to_string(*status)));
  // Signals the end of the download only; verification and installation can still fail after it.
  if (on_finished) on_finished();
  // Uses the descriptor the package was written through, not its path, so the bytes checked are
  // those of the file just downloaded.
  if (auto ok = verify_file(tmp.fd(), signature_, key_, version_, settings_.require_signed_version);
      !ok)
    return ok;
#if defined(__linux__)
  std::array<char, 4> magic{};
  // Runs after the signature check and looks at the first four bytes only, so it catches a signed
  // archive or script but not a program for another processor. A file shorter than four bytes
  // fails too.
  if (::pread(tmp.fd(), magic.data(), magic.size(), 0) != static_cast<ssize_t>(magic.size()) ||
      std::string_view(magic.data(), magic.size()) !=
          "\x7f"
          "ELF")
    return std::unexpected(Error("the update package is not a program for this platform"));
#endif
  return install_file(tmp, *target, st.st_mode);
}

// Never returns: on success execv replaces the process, otherwise it ends with status 1. The
// process id stays the same, and _exit skips exit handlers and the flushing of stdio buffers.
void restart(const std::filesystem::path& executable) {
  auto args = own_arguments();
  // Used when the own command line could not be read; the new program then gets just its path as
  // argv[0].
  if (args.empty()) args.push_back(executable.string());
  std::vector<char*> argv;
  // The pointers lead into the strings in `args`, which must not change from here on.
  for (auto& a : args) argv.push_back(a.data());
  // execv finds the end of the list by this null pointer.
  argv.push_back(nullptr);
  ::execv(executable.c_str(), argv.data());
  std::fprintf(stderr, "restart: cannot start %s: %s\n", executable.c_str(), std::strerror(errno));
  ::_exit(1);
}

}  // namespace corvale::updater
