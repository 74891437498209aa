#include "update_feed.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>

namespace corvale::testing {
namespace {

std::string base64(std::string_view bytes) {
  // The length from libsodium counts the terminating NUL, which is why one character is dropped
  // afterwards.
  std::string out(sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

template <std::size_t N>
std::string_view view(const std::array<unsigned char, N>& a) {
  // Borrows the array's bytes without copying, so the result must not outlive the array.
  return {reinterpret_cast<const char*>(a.data()), N};
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // One send may take just part of the data, hence the loop. MSG_NOSIGNAL turns a connection
    // closed by the client into an error return instead of a SIGPIPE that would end the test
    // process.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

const char* reason(int status) {
  switch (status) {
    case 200:
      return "OK";
    case 204:
      return "No Content";
    case 404:
      return "Not Found";
    default:
      return "Status";
  }
}

}  // namespace

UpdateFeedServer::UpdateFeedServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listener_ < 0) throw std::runtime_error("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 lets the system choose a free port, so parallel test runs do not collide; getsockname
  // below reads back which one it was.
  addr.sin_port = 0;
  if (::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listener_, 16) != 0)
    throw std::runtime_error("bind/listen");
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because serve() uses listener_ from its first step.
  thread_ = std::thread([this] { serve(); });
}

UpdateFeedServer::~UpdateFeedServer() {
  // The order is flag, join, close. Closing the socket first would leave the thread polling a
  // descriptor that is gone or already reused.
  stop_ = true;
  thread_.join();
  ::close(listener_);
}

std::string UpdateFeedServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void UpdateFeedServer::route(std::string path, FeedRoute route) {
  std::lock_guard lock(mutex_);
  // Assigning replaces an earlier route for the same path, so a test can change an answer while
  // the server runs.
  routes_[std::move(path)] = std::move(route);
}

std::vector<std::string> UpdateFeedServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

void UpdateFeedServer::serve() {
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    // The 20 ms timeout bounds how long an idle server takes to notice stop_.
    if (::poll(&p, 1, 20) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // Connections are served one at a time. A second client waits in the listen queue until this
    // answer, pauses included, is finished.
    answer(fd);
    ::close(fd);
  }
}

void UpdateFeedServer::answer(int fd) {
  std::string request;
  char buffer[4096];
  // Searches the whole text collected so far, because the blank line that ends the headers may be
  // split across two reads.
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    // A client that sends nothing for two seconds is dropped without an answer, so it cannot hold
    // the thread forever.
    if (::poll(&p, 1, 2000) <= 0) return;
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  const auto first_space = request.find(' ');
  const auto second_space = request.find(' ', first_space + 1);
  // For "GET /latest.json HTTP/1.1" the spaces are at 3 and 16, so 12 characters from position 4
  // are taken. A query string stays part of the path and has to match the route too.
  std::string path = request.substr(first_space + 1, second_space - first_space - 1);

  // Copied out under the lock, so the slow sending below does not hold the mutex and a route
  // replaced meanwhile does not affect this answer.
  FeedRoute route;
  {
    std::lock_guard lock(mutex_);
    // Logged before the lookup, so requests that end in 404 are recorded as well.
    requests_.push_back(path);
    auto it = routes_.find(path);
    if (it != routes_.end())
      route = it->second;
    else
      route = FeedRoute{404, "not found", "text/plain"};
  }
  std::ifstream file;
  std::uint64_t length = route.body.size();
  // A file takes precedence over the body, for the length as well as for the content.
  if (!route.file.empty()) {
    file.open(route.file, std::ios::binary);
    length = std::filesystem::file_size(route.file);
  }
  std::string head = "HTTP/1.1 " + std::to_string(route.status) + " " + reason(route.status) +
                     "\r\nContent-Type: " + route.content_type + "\r\nConnection: close\r\n";
  // Without an announced length the client learns where the body ends from the closing connection.
  // Status 204 has no body, so it gets no length.
  if (route.announce_length && route.status != 204)
    head += "Content-Length: " + std::to_string(length) + "\r\n";
  head += "\r\n";
  if (!send_all(fd, head) || route.status == 204) return;
  if (file.is_open()) {
    std::vector<char> buffer(route.piece == 0 ? 65'536 : route.piece);
    // The last read usually comes up short and sets the fail state, so gcount() decides whether
    // bytes remain. A 100,000-byte file goes out as 65,536 and then 34,464 bytes; the next read
    // yields 0 and ends the loop.
    while (!stop_ && (file.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) ||
                      file.gcount() > 0)) {
      if (!send_all(fd, {buffer.data(), static_cast<std::size_t>(file.gcount())})) return;
      if (route.pause.count() > 0) std::this_thread::sleep_for(route.pause);
    }
    return;
  }
  std::string_view body = route.body;
  const std::size_t piece = route.piece == 0 ? body.size() : route.piece;
  while (!body.empty() && !stop_) {
    const auto part = body.substr(0, piece);
    if (!send_all(fd, part)) return;
    body.remove_prefix(part.size());
    // No pause follows the last piece, so a body of three pieces waits twice.
    if (!body.empty() && route.pause.count() > 0) std::this_thread::sleep_for(route.pause);
  }
}

SigningKey SigningKey::generate() {
  // A repeated call returns 1 rather than 0, so only a negative result is a failure.
  if (sodium_init() < 0) throw std::runtime_error("sodium_init");
  SigningKey k;
  crypto_sign_keypair(k.public_key.data(), k.secret_key.data());
  // The id is random and goes into both the public key and the signatures, which lets a reader
  // match one to the other.
  randombytes_buf(k.id.data(), k.id.size());
  return k;
}

std::string SigningKey::pubkey() const {
  const std::string key =
      base64(std::string("Ed") + std::string(view(id)) + std::string(view(public_key)));
  return base64("untrusted comment: minisign public key of the test\n" + key + "\n");
}

std::string SigningKey::sign(std::string_view bytes, std::string_view trusted_comment,
                             bool prehashed) const {
  // Without prehashing the signature covers the bytes themselves; otherwise it covers their
  // 64-byte BLAKE2b digest.
  if (!prehashed) return sign_message(bytes, trusted_comment, false);
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash(digest.data(), digest.size(),
                     reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), nullptr,
                     0);
  return sign_message(view(digest), trusted_comment, true);
}

std::string SigningKey::sign_file(const std::filesystem::path& file,
                                  std::string_view trusted_comment) const {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  crypto_generichash_state state;
  crypto_generichash_init(&state, nullptr, 0, crypto_generichash_BYTES_MAX);
  std::vector<char> buffer(65'536);
  // Hashes in pieces so that a large file is not loaded whole. The digest equals the one sign()
  // computes for the same bytes with prehashing on.
  while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0) {
    crypto_generichash_update(&state, reinterpret_cast<const unsigned char*>(buffer.data()),
                              static_cast<std::size_t>(in.gcount()));
  }
  std::array<unsigned char, crypto_generichash_BYTES_MAX> digest{};
  crypto_generichash_final(&state, digest.data(), digest.size());
  return sign_message(view(digest), trusted_comment, true);
}

std::string SigningKey::sign_message(std::string_view message, std::string_view trusted_comment,
                                     bool prehashed) const {
  std::array<unsigned char, crypto_sign_BYTES> signature{};
  crypto_sign_detached(signature.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key.data());
  // The second signature covers the first one followed by the trusted comment, so changing the
  // comment alone makes it fail to verify.
  const std::string global_message = std::string(view(signature)) + std::string(trusted_comment);
  std::array<unsigned char, crypto_sign_BYTES> global{};
  crypto_sign_detached(global.data(), nullptr,
                       reinterpret_cast<const unsigned char*>(global_message.data()),
                       global_message.size(), secret_key.data());
  // Tells the verifier which form was signed: "ED" for a digest, "Ed" for the message itself. The
  // public key carries "Ed" in both cases.
  const std::string algorithm = prehashed ? "ED" : "Ed";
  const std::string file =
      "untrusted comment: signature from the test key\n" +
      base64(algorithm + std::string(view(id)) + std::string(view(signature))) +
      "\ntrusted comment: " + std::string(trusted_comment) + "\n" + base64(view(global)) + "\n";
  // The four-line text is encoded once more as a whole, so it travels as a single line inside the
  // JSON feed.
  return base64(file);
}

std::string release_comment(std::string_view version) {
  return "timestamp:1767225600\tfile:corvale\tversion:" + std::string(version);
}

std::string fake_program(std::size_t size, char fill) {
  // The literal is split because a hex escape takes as many hex digits as follow, and the E of ELF
  // is one.
  std::string bytes =
      "\x7f"
      "ELF";
  // The maximum keeps the four leading bytes intact: asking for 2 bytes still gives 4.
  bytes.resize(std::max<std::size_t>(size, bytes.size()), fill);
  return bytes;
}

void write_fake_program(const std::filesystem::path& file, std::uint64_t size) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  // Works in pieces of 1 MiB, so the file size is not limited by memory. A size of 2.5 MiB takes
  // two full pieces and one half.
  std::string piece(1 << 20, '\0');
  for (std::uint64_t at = 0; at < size;) {
    const std::size_t n =
        static_cast<std::size_t>(std::min<std::uint64_t>(piece.size(), size - at));
    // Derived from the absolute offset, so the content does not depend on how the file is cut into
    // pieces. Offset 4 gives 4 * 131 + 7 = 531, stored as its low byte, 19.
    for (std::size_t i = 0; i < n; ++i) piece[i] = static_cast<char>((at + i) * 131 + 7);
    // The header belongs in the first piece alone. It is cut to n for files under four bytes, so
    // the requested size is kept exactly, unlike in fake_program.
    if (at == 0)
      piece.replace(0, std::min<std::size_t>(4, n),
                    std::string_view("\x7f"
                                     "ELF")
                        .substr(0, n));
    out.write(piece.data(), static_cast<std::streamsize>(n));
    at += n;
  }
  // Stream writes fail silently, and flushing brings a full disk or an unopened file to light
  // here.
  if (!out.flush()) throw std::runtime_error("cannot write " + file.string());
}

nlohmann::json feed(std::string_view version, std::string_view url, std::string_view signature,
                    std::string_view target) {
  nlohmann::json doc;
  doc["version"] = version;
  doc["notes"] = "Novidades";
  doc["pub_date"] = "2026-01-02T03:04:05Z";
  // Indexing creates the missing "platforms" object on the way, and the target becomes its single
  // key.
  doc["platforms"][std::string(target)] = {{"url", url}, {"signature", signature}};
  return doc;
}

}  // namespace corvale::testing
