// A release host for the self-update tests: a real HTTP server on 127.0.0.1 that serves release
// feeds and packages from a thread of the test, and a minisign signing key generated for the
// test, which signs packages the way the release tooling does.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "peak_memory.hpp"

namespace corvale::testing {

struct FeedRoute {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  bool announce_length = true;         // else the body ends when the connection closes
  std::size_t piece = 0;               // bytes per write; 0 writes it at once
  std::chrono::milliseconds pause{0};  // between pieces
  // When set, the body is this file's content, read through a small buffer as it is sent, so a
  // large package costs the server no memory.
  std::filesystem::path file{};
};

class UpdateFeedServer {
 public:
  UpdateFeedServer();
  ~UpdateFeedServer();
  UpdateFeedServer(const UpdateFeedServer&) = delete;
  UpdateFeedServer& operator=(const UpdateFeedServer&) = delete;

  // http://127.0.0.1:<port><path>
  std::string url(std::string_view path) const;
  // Unknown paths answer 404.
  void route(std::string path, FeedRoute route);
  // The request paths in the order they came.
  std::vector<std::string> requests() const;

 private:
  void serve();
  void answer(int fd);

  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, FeedRoute> routes_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

class SigningKey {
 public:
  static SigningKey generate();

  // The Base64 text of the two-line public-key file, as the manifest holds it.
  std::string pubkey() const;
  // The Base64 text of the ".minisig" file over the bytes ("ED": hashed; "Ed": the bytes
  // themselves).
  std::string sign(std::string_view bytes, std::string_view trusted_comment,
                   bool prehashed = true) const;
  // The hashed ("ED") signature of a file's content, read piece by piece.
  std::string sign_file(const std::filesystem::path& file, std::string_view trusted_comment) const;

  std::array<unsigned char, 8> id{};
  std::array<unsigned char, 32> public_key{};
  std::array<unsigned char, 64> secret_key{};

 private:
  // The signature file over `message`: the package itself, or its hash when `prehashed`.
  std::string sign_message(std::string_view message, std::string_view trusted_comment,
                           bool prehashed) const;
};

// The trusted comment the release tooling writes: "timestamp:…\tfile:…\tversion:<version>".
std::string release_comment(std::string_view version);

// A program file as the Linux package carries it: the ELF magic and some bytes.
std::string fake_program(std::size_t size, char fill = 'x');

// The same written straight to a file in pieces, for packages too large to build in memory.
void write_fake_program(const std::filesystem::path& file, std::uint64_t size);

// A feed document offering one release for `target`.
nlohmann::json feed(std::string_view version, std::string_view url, std::string_view signature,
                    std::string_view target);

}  // namespace corvale::testing
