/*
 * Turns a page request into decompressed bytes, a MIME type and, for keys ending in .html, a
 * content policy. serve_asset drives the rest: it resolves the path to a key of the embedded
 * table, decompresses that file, then picks the type from the key and the bytes. After the lookup
 * the resolved key counts, not the request path, so a path that falls back to /index.html is typed
 * and given hashes as that page.
 */
#include "assets.hpp"

#include <brotli/decode.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>

#include "policy.hpp"
#include "text.hpp"

namespace corvale::desktop {
namespace {

// Answers -1 for a character that is not a hex digit; percent_decode then keeps the % as it
// stands.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() &&
         text::ascii_iequals(s.substr(s.size() - suffix.size()), suffix);
}

bool starts_with(std::span<const unsigned char> b, std::string_view magic) {
  return b.size() >= magic.size() && std::memcmp(b.data(), magic.data(), magic.size()) == 0;
}

const EmbeddedFile* find_file(const Embedded& embedded, std::string_view key) {
  auto it = std::ranges::find(embedded.files, key, &EmbeddedFile::key);
  return it == embedded.files.end() ? nullptr : &*it;
}

}  // namespace

std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two more characters: %41 becomes A (4 * 16 + 1 = 65), while a final %4 or a
    // %zz is copied as it is. Decoded characters are not scanned again, so %2541 gives %41.
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_value(s[i + 1]);
      int lo = hex_value(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  // The repair waits for the whole string, since one UTF-8 character can span several escapes, as
  // in %C3%A9.
  return text::lossy_utf8(out);
}

std::optional<std::string> resolve_asset_key(std::string_view request_path,
                                             const std::function<bool(std::string_view)>& exists) {
  std::string_view raw = request_path;
  // One trailing slash goes before decoding, so an escaped %2F at the end stays in the path. The
  // path "/" becomes empty here and then index.html.
  if (raw.ends_with('/')) raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.starts_with('/')) path.erase(0, 1);
  if (path.empty()) path = "index.html";

  // The order is the priority: /docs/ tries /docs, /docs.html, /docs/index.html and last
  // /index.html, so an unknown path gets the start page when there is one.
  const std::array<std::string, 4> candidates = {"/" + path, "/" + path + ".html",
                                                 "/" + path + "/index.html", "/index.html"};
  for (const auto& key : candidates) {
    if (exists(key)) return key;
  }
  return std::nullopt;
}

std::expected<std::vector<unsigned char>, Error> brotli_decompress(
    std::span<const unsigned char> stored, std::size_t size_hint) {
  std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> state(
      BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), &BrotliDecoderDestroyInstance);
  if (!state) return std::unexpected(Error("brotli: cannot create a decoder"));

  // size_hint only sets the first buffer size; the floor of 1024 gives the doubling below
  // something to grow from when the hint is 0.
  std::vector<unsigned char> out(std::max<std::size_t>(size_hint, 1024));
  std::size_t avail_in = stored.size();
  const uint8_t* next_in = stored.data();
  std::size_t produced = 0;
  for (;;) {
    // Output pointers are worked out anew each round because resize can move the buffer, while
    // avail_in and next_in carry on where the decoder stopped. With a hint of 0, 3000 bytes of
    // output grow the buffer from 1024 to 2048 to 4096, and it is cut to 3000 at the end.
    std::size_t avail_out = out.size() - produced;
    uint8_t* next_out = out.data() + produced;
    auto result = BrotliDecoderDecompressStream(state.get(), &avail_in, &next_in, &avail_out,
                                                &next_out, nullptr);
    produced = out.size() - avail_out;
    if (result == BROTLI_DECODER_RESULT_SUCCESS) break;
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
      out.resize(out.size() * 2);
      continue;
    }
    // The whole input was handed over at the start, so a call for more means the stream ends
    // early; empty input ends here too.
    if (result == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT) {
      return std::unexpected(Error("brotli: truncated stream"));
    }
    return std::unexpected(Error(std::string("brotli: ") +
                                 BrotliDecoderErrorString(BrotliDecoderGetErrorCode(state.get()))));
  }
  out.resize(produced);
  return out;
}

std::string content_type(std::string_view key, std::span<const unsigned char> bytes) {
  // The page's own text files are named for what they are; a script whose first bytes happen to
  // look like a font must still be served as a script.
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> text_types = {{
      {".html", "text/html"},
      {".htm", "text/html"},
      {".js", "text/javascript"},
      {".mjs", "text/javascript"},
      {".css", "text/css"},
      {".json", "application/json"},
      {".svg", "image/svg+xml"},
      {".txt", "text/plain"},
  }};
  for (const auto& [ext, mime] : text_types) {
    if (ends_with_ci(key, ext)) return std::string(mime);
  }

  // Binary formats are recognised by their bytes whatever the name says.
  if (starts_with(bytes, "wOF2")) return "font/woff2";
  if (starts_with(bytes, "wOFF")) return "font/woff";
  if (starts_with(bytes, "OTTO")) return "font/otf";
  // The explicit length is needed: built from a plain literal, a view stops at the first NUL,
  // would be empty here and would match every file.
  if (starts_with(bytes, std::string_view("\x00\x01\x00\x00", 4)) || starts_with(bytes, "true"))
    return "font/ttf";
  if (starts_with(bytes, "\x89PNG\r\n\x1a\n")) return "image/png";
  if (starts_with(bytes, "GIF8")) return "image/gif";
  if (starts_with(bytes, "\xff\xd8\xff")) return "image/jpeg";
  if (starts_with(bytes, std::string_view("\x00\x00\x01\x00", 4))) return "image/x-icon";

  static constexpr std::array<std::pair<std::string_view, std::string_view>, 4> binary_types = {{
      {".woff2", "font/woff2"},
      {".woff", "font/woff"},
      {".ttf", "font/ttf"},
      {".wasm", "application/wasm"},
  }};
  for (const auto& [ext, mime] : binary_types) {
    if (ends_with_ci(key, ext)) return std::string(mime);
  }

  std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  std::size_t start = text.find_first_not_of(" \t\r\n");
  std::string_view head = start == std::string_view::npos ? "" : text.substr(start, 15);
  if (text::ascii_iequals(head.substr(0, std::min<std::size_t>(head.size(), 14)),
                          "<!doctype html") ||
      text::ascii_iequals(head.substr(0, std::min<std::size_t>(head.size(), 5)), "<html"))
    return "text/html";
  // NUL is valid UTF-8, so it needs its own test to keep binary data from passing as text.
  if (text.find('\0') == std::string_view::npos && text::is_valid_utf8(text)) return "text/plain";
  return "application/octet-stream";
}

std::expected<Served, Error> serve_asset(const Embedded& embedded, std::string_view csp_policy,
                                         std::string_view request_path) {
  auto key = resolve_asset_key(
      request_path, [&](std::string_view k) { return find_file(embedded, k) != nullptr; });
  if (!key) return std::unexpected(Error("asset not found: " + std::string(request_path)));
  // Not null, because resolve_asset_key answers only with a key that this same lookup has found.
  const EmbeddedFile* file = find_file(embedded, *key);
  auto bytes = brotli_decompress(file->stored, file->served_size);
  if (!bytes) return std::unexpected(bytes.error());

  Served served{*key, std::move(*bytes), {}, std::nullopt};
  served.mime = content_type(served.key, served.bytes);
  if (served.key.ends_with(".html")) {
    // Stays empty when the page has no hash entry of its own; build_policy then gets only the
    // global hashes.
    std::span<const PolicyHash> own;
    auto it = std::ranges::find(embedded.file_hashes, served.key, &FileHashes::key);
    if (it != embedded.file_hashes.end()) own = it->hashes;
    served.csp = build_policy(csp_policy, embedded.global_hashes, own);
  }
  return served;
}

}  // namespace corvale::desktop
