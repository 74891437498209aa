/*
 * Turns a configured policy string into the header text for one answer, with the hashes of the
 * scripts and styles the page may run. build_policy parses the string into ordered directives,
 * sorts the hashes by kind, hands each group to add_hashes and joins the directives again.
 * script_hash stands apart and produces a source expression in the form those directives take.
 * Nothing is kept between calls.
 */
#include "policy.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <ranges>

namespace corvale::desktop {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}

std::vector<std::string> split_ws(std::string_view s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && is_space(s[i])) ++i;
    std::size_t j = i;
    while (j < s.size() && !is_space(s[j])) ++j;
    // Trailing whitespace leaves i and j both at the end, so this check keeps an empty word out of
    // the result.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

void add_hashes(std::vector<Directive>& directives, std::string_view name,
                const std::vector<std::string>& hashes) {
  // Without hashes the directive must not be created: a new script-src would replace the
  // default-src fallback for scripts.
  if (hashes.empty()) return;
  auto it = std::ranges::find(directives, name, &Directive::first);
  if (it == directives.end()) {
    directives.emplace_back(std::string(name), std::vector<std::string>{});
    // emplace_back may move the storage and invalidate the old iterator, so it is taken again from
    // the end.
    it = directives.end() - 1;
  }
  auto& sources = it->second;
  // A directive created here no longer inherits from default-src, so the page's own files need
  // 'self' beside the hashes. An existing 'self' is not repeated.
  if (std::ranges::find(sources, "'self'") == sources.end()) sources.emplace_back("'self'");
  sources.insert(sources.end(), hashes.begin(), hashes.end());
}

}  // namespace

std::vector<Directive> parse_policy(std::string_view policy) {
  std::vector<Directive> directives;
  for (auto part : policy | std::views::split(';')) {
    auto words = split_ws(std::string_view(part.begin(), part.end()));
    // Blank parts, as after a final semicolon, have no name; skipping them also keeps front() and
    // begin() + 1 valid below.
    if (words.empty()) continue;
    std::string name = words.front();
    // A repeated directive is ignored by browsers; keep the first.
    if (std::ranges::find(directives, name, &Directive::first) != directives.end()) continue;
    directives.emplace_back(std::move(name),
                            std::vector<std::string>(words.begin() + 1, words.end()));
  }
  return directives;
}

std::string join_policy(const std::vector<Directive>& directives) {
  std::string out;
  for (const auto& [name, sources] : directives) {
    if (!out.empty()) out += "; ";
    out += name;
    for (const auto& source : sources) out += " " + source;
  }
  return out;
}

std::string build_policy(std::string_view policy, std::span<const PolicyHash> global_hashes,
                         std::span<const PolicyHash> file_hashes) {
  auto directives = parse_policy(policy);
  std::vector<std::string> scripts, styles;
  for (auto list : {global_hashes, file_hashes}) {
    for (const auto& hash : list) {
      (hash.kind == HashKind::script ? scripts : styles).emplace_back(hash.value);
    }
  }
  add_hashes(directives, "script-src", scripts);
  add_hashes(directives, "style-src", styles);
  return join_policy(directives);
}

std::string script_hash(std::span<const unsigned char> bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &digest_len, EVP_sha256(), nullptr);
  // Base64 writes 4 characters for each 3 bytes begun, plus a closing zero byte. The 32 bytes of
  // SHA-256 fill 44 characters.
  unsigned char b64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
  int n = EVP_EncodeBlock(b64, digest, static_cast<int>(digest_len));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<std::size_t>(n)) + "'";
}

}  // namespace corvale::desktop
