// The file server's lookup: which embedded file answers a request path, its bytes and type.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "embedded.hpp"
#include "error.hpp"

namespace corvale::desktop {

// Percent-decodes; invalid UTF-8 in the result becomes U+FFFD.
std::string percent_decode(std::string_view s);

// The key that answers a request path, or none when not even "/index.html" exists.
std::optional<std::string> resolve_asset_key(std::string_view request_path,
                                             const std::function<bool(std::string_view)>& exists);

// Decompresses Brotli bytes into a fresh buffer.
std::expected<std::vector<unsigned char>, Error> brotli_decompress(
    std::span<const unsigned char> stored, std::size_t size_hint = 0);

// The MIME type, from magic bytes of binary formats first, then the key's extension, then a
// look at the bytes.
std::string content_type(std::string_view key, std::span<const unsigned char> bytes);

struct Served {
  std::string key;
  std::vector<unsigned char> bytes;
  std::string mime;
  std::optional<std::string> csp;  // only on HTML answers
};

// Answers one request from the embedded files; csp_policy is the manifest's policy.
std::expected<Served, Error> serve_asset(const Embedded& embedded, std::string_view csp_policy,
                                         std::string_view request_path);

}  // namespace corvale::desktop
