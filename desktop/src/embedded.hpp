// What the build-time embed step compiles into the program: the manifest text, the page's files
// (Brotli-compressed), the policy hashes and the window icon.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace corvale::desktop {

struct EmbeddedFile {
  std::string_view key;  // "/" + path inside the page folder
  std::span<const unsigned char> stored;
  std::size_t served_size;
};

enum class HashKind { script, style };

struct PolicyHash {
  HashKind kind;
  std::string_view value;  // "'sha256-…'"
};

struct FileHashes {
  std::string_view key;
  std::span<const PolicyHash> hashes;
};

struct Embedded {
  std::string_view manifest;  // JSON text
  std::span<const EmbeddedFile> files;
  std::span<const PolicyHash> global_hashes;
  std::span<const FileHashes> file_hashes;
  std::span<const unsigned char> window_icon_rgba;  // 32 × 32 × 4 bytes, or empty
};

}  // namespace corvale::desktop
