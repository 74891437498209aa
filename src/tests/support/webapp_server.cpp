/*
 * Accepts connections on one thread and answers each on a thread of its own: the head is read,
 * next_reply logs the request and picks the scripted reply, and the reply goes out with its delay,
 * pieces and cut. One mutex guards the routes, the request log and the list of connection threads,
 * so a test may set routes and read requests while the server runs. The atomic stop flag is polled
 * by the waiting loops. Shutdown depends on order: raise the flag, join the acceptor, join the
 * connections, then close the listener.
 */
#include "webapp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "standin.hpp"
#include "text.hpp"

namespace corvale::testing {

namespace {

// Bounds one wait in poll, so a loop with nothing to read still looks at the stop flag about every
// 50 ms.
constexpr int kPollMs = 50;

int open_listener(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket failed");
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(fd, 64) != 0) {
    ::close(fd);
    throw std::runtime_error("bind/listen on 127.0.0.1 failed");
  }
  return fd;
}

// Asks the kernel which port it assigned, needed because open_listener(0) leaves the choice to
// bind.
std::uint16_t bound_port(int fd) {
  sockaddr_in address{};
  socklen_t size = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
  return ntohs(address.sin_port);
}

bool send_all(int fd, std::string_view data) {
  while (!data.empty()) {
    // MSG_NOSIGNAL makes a write to a client that has gone fail with an error; a SIGPIPE would end
    // the whole test process. send may also take less than it was given, hence the loop.
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Sleeps in short steps so that a stopping server is not held up.
void pause_for(std::chrono::milliseconds span, const std::atomic<bool>& stop) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (!stop && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

std::optional<std::string> Request::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (text::ascii_iequals(key, name)) return value;
  }
  return std::nullopt;
}

WebAppServer::WebAppServer(std::chrono::milliseconds start_delay) : start_delay_(start_delay) {
  if (start_delay_.count() == 0) {
    listener_ = open_listener(0);
    port_ = bound_port(listener_);
  } else {
    // url() must work before the listener exists, so the number is settled here and serve() opens
    // that same port after the delay.
    port_ = free_port();
  }
  // Started last, since serve() reads listener_ and port_ as soon as it runs.
  acceptor_ = std::thread([this] { serve(); });
}

WebAppServer::~WebAppServer() {
  stop_ = true;
  // Once the acceptor has ended nothing can add to connections_, so the swap below catches every
  // connection thread.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> open;
  {
    std::lock_guard lock(mutex_);
    // Joining happens outside the lock: a connection thread may still be waiting for mutex_ in
    // next_reply, and joining it under the lock would deadlock.
    open.swap(connections_);
  }
  for (auto& t : open) t.join();
  if (listener_ >= 0) ::close(listener_);
}

std::string WebAppServer::url(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + std::string(path);
}

void WebAppServer::route(const std::string& path, Reply reply) {
  route(path, std::vector<Reply>{std::move(reply)});
}

void WebAppServer::route(const std::string& path, std::vector<Reply> replies) {
  std::lock_guard lock(mutex_);
  // Setting a path again replaces its replies and starts their turn from the first.
  routes_[path] = {std::move(replies), 0};
}

std::vector<Request> WebAppServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::vector<Request> WebAppServer::requests_for(std::string_view path) const {
  std::vector<Request> found;
  for (auto& r : requests()) {
    if (r.path == path) found.push_back(r);
  }
  return found;
}

void WebAppServer::serve() {
  if (listener_ < 0) {
    pause_for(start_delay_, stop_);
    if (stop_) return;
    listener_ = open_listener(port_);
  }
  while (!stop_) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::lock_guard lock(mutex_);
    connections_.emplace_back([this, fd] {
      handle(fd);
      ::close(fd);
    });
  }
}

std::optional<Reply> WebAppServer::next_reply(const Request& request) {
  std::lock_guard lock(mutex_);
  // Logged before the lookup, so requests answered with 404 are counted too.
  requests_.push_back(request);
  const auto found = routes_.find(request.path);
  if (found == routes_.end()) return std::nullopt;
  auto& [replies, used] = found->second;
  if (replies.empty()) return std::nullopt;
  // With two replies, used = 0 and 1 pick the first and second, and used = 2 gives min(2, 1) = 1,
  // the second again. The caller gets a copy and sends it without the lock.
  const Reply& reply = replies[std::min(used, replies.size() - 1)];
  ++used;
  return reply;
}

void WebAppServer::handle(int fd) {
  std::string head;
  while (head.find("\r\n\r\n") == std::string::npos) {
    pollfd p{fd, POLLIN, 0};
    if (stop_) return;
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    char buffer[4096];
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return;
    head.append(buffer, static_cast<std::size_t>(n));
  }

  Request request;
  std::string_view rest(head);
  const std::size_t line_end = rest.find("\r\n");
  const std::string_view line = rest.substr(0, line_end);
  const std::size_t sp = line.find(' ');
  // "GET /a?x=1 HTTP/1.1" gives the target "/a?x=1" and the path "/a"; without a query the two are
  // equal.
  const std::size_t sp2 = line.find(' ', sp + 1);
  request.target = std::string(line.substr(sp + 1, sp2 - sp - 1));
  request.path = request.target.substr(0, request.target.find('?'));
  rest.remove_prefix(line_end + 2);
  while (!rest.empty() && !rest.starts_with("\r\n")) {
    const std::size_t end = rest.find("\r\n");
    const std::string_view field = rest.substr(0, end);
    const std::size_t colon = field.find(':');
    if (colon != std::string_view::npos) {
      request.headers.emplace_back(std::string(trim(field.substr(0, colon))),
                                   std::string(trim(field.substr(colon + 1))));
    }
    rest.remove_prefix(end + 2);
  }

  Reply reply = next_reply(request).value_or(Reply()
                                                 .with_status(404, "Not Found")
                                                 .with_header("Content-Type", "text/plain")
                                                 .with_body("not found"));
  if (reply.silent) {
    // Hold the connection until the client gives up or the server stops.
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, kPollMs) <= 0) continue;
      char buffer[256];
      if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
    }
    return;
  }
  pause_for(reply.delay, stop_);

  std::string out = "HTTP/1.1 " + std::to_string(reply.status) + " " + reply.reason + "\r\n";
  for (const auto& [name, value] : reply.headers) out += name + ": " + value + "\r\n";
  if (reply.announce) {
    out += "Content-Length: " + reply.length.value_or(std::to_string(reply.body.size())) + "\r\n";
  }
  out += "Connection: close\r\n\r\n";
  if (!send_all(fd, out)) return;

  std::string_view body(reply.body);
  // The head has already announced the full size, so the client can tell that the body was cut.
  if (reply.close_after) body = body.substr(0, *reply.close_after);
  while (!body.empty() && !stop_) {
    // At least one byte goes out per round; a piece size of 0 would otherwise loop forever.
    const std::string_view piece = body.substr(0, std::max<std::size_t>(1, reply.piece));
    if (!send_all(fd, piece)) return;
    body.remove_prefix(piece.size());
    if (!body.empty()) pause_for(reply.pace, stop_);
  }
  ::shutdown(fd, SHUT_WR);
  // Let the client read to the end before the socket goes away.
  for (int i = 0; i < 40 && !stop_; ++i) {
    // Closing a socket with unread input can reset the connection and lose the end of the reply.
    // The wait is bounded: 40 polls of 50 ms, about 2 s for an idle client.
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    char buffer[4096];
    if (::recv(fd, buffer, sizeof buffer, 0) <= 0) return;
  }
}

Reply answer(std::string body, std::string content_type, Headers extra) {
  Reply reply;
  reply.headers.emplace_back("Content-Type", std::move(content_type));
  for (auto& h : extra) reply.headers.push_back(std::move(h));
  reply.body = std::move(body);
  return reply;
}

Reply redirect(std::string location, int status) {
  Reply reply;
  reply.status = status;
  reply.reason = status == 301 ? "Moved Permanently" : "Found";
  reply.headers = {{"Location", std::move(location)}, {"Content-Type", "text/plain"}};
  return reply;
}

}  // namespace corvale::testing
