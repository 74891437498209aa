// A small HTTP/1.1 server on 127.0.0.1 that plays the WebApp (and its broker) for the tests: each
// path answers as the test sets it up, in turn, with slow, silent and cut-off answers on demand.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace corvale::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct Reply {
  int status = 200;
  std::string reason = "OK";
  Headers headers;  // sent as given, after the status line
  std::string body;
  // "Content-Length" with the body's size, unless `length` gives another text or `announce` is off.
  bool announce = true;
  std::optional<std::string> length;
  std::optional<std::size_t> close_after;  // send only this many body bytes, then close
  std::chrono::milliseconds delay{0};      // before the head
  std::chrono::milliseconds pace{0};       // between body pieces
  std::size_t piece = 16384;
  bool silent = false;  // read the request and never answer

  Reply& with_status(int code, std::string text) {
    status = code;
    reason = std::move(text);
    return *this;
  }
  Reply& with_body(std::string data) {
    body = std::move(data);
    return *this;
  }
  Reply& with_header(std::string name, std::string value) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
  Reply& without_length() {
    announce = false;
    return *this;
  }
  Reply& with_length(std::string text) {
    length = std::move(text);
    return *this;
  }
  Reply& cut_after(std::size_t bytes) {
    close_after = bytes;
    return *this;
  }
  Reply& in_pieces(std::size_t size, std::chrono::milliseconds between = {}) {
    piece = size;
    pace = between;
    return *this;
  }
  Reply& never_answer() {
    silent = true;
    return *this;
  }
};

struct Request {
  std::string target;  // as sent, query included
  std::string path;    // without the query
  Headers headers;
  std::optional<std::string> header(std::string_view name) const;
};

class WebAppServer {
 public:
  // Port 0 picks a free one. With a start delay the port is opened only that long after
  // construction, so the first connections are refused.
  explicit WebAppServer(std::chrono::milliseconds start_delay = std::chrono::milliseconds{0});
  ~WebAppServer();
  WebAppServer(const WebAppServer&) = delete;
  WebAppServer& operator=(const WebAppServer&) = delete;

  std::uint16_t port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by the path.
  std::string url(std::string_view path = "/") const;

  // Every request for the path gets the reply; with several, they answer in turn and the last
  // one repeats. An unknown path answers 404.
  void route(const std::string& path, Reply reply);
  void route(const std::string& path, std::vector<Reply> replies);

  std::vector<Request> requests() const;
  std::vector<Request> requests_for(std::string_view path) const;

 private:
  void serve();
  void handle(int fd);
  std::optional<Reply> next_reply(const Request& request);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::chrono::milliseconds start_delay_;
  std::atomic<bool> stop_{false};
  mutable std::mutex mutex_;
  std::map<std::string, std::pair<std::vector<Reply>, std::size_t>> routes_;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

// A 200 answer with this body and content type.
Reply answer(std::string body, std::string content_type = "text/html; charset=utf-8",
             Headers extra = {});
// A redirect to `location`.
Reply redirect(std::string location, int status = 302);

}  // namespace corvale::testing
