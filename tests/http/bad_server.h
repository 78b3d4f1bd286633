// A loopback HTTP server that misbehaves on purpose, scripted per test: each
// request is answered by the test's function, which may ignore ranges, send
// wrong bytes, cut the body short, stall or redirect. One connection per
// request ("Connection: close"); every request is recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace tolva_http_test {

struct Request {
  std::string method;
  std::string target;                         // "/seg.dat?x=1"
  std::map<std::string, std::string> headers;  // names in lower case
  std::string header(const std::string &name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

struct Reply {
  int status = 200;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  bool content_length = true;                     // else the body ends with the connection
  size_t drop_after = std::string::npos;          // close after this many body bytes
  std::chrono::milliseconds stall{0};             // after drop_after bytes, idle this long first
};

// The part of `data` a request asks for, as a well-behaved server sends it:
// 206 for "Range: bytes=N-" (416 past the end) unless If-Range names
// another validator than `etag`, else 200.
Reply serve(const std::string &data, const Request &request, const std::string &etag = "\"v1\"");

class BadServer {
 public:
  using Script = std::function<Reply(const Request &request, int index)>;
  explicit BadServer(Script script, const std::string &host = "127.0.0.1");
  ~BadServer();
  BadServer(const BadServer &) = delete;
  BadServer &operator=(const BadServer &) = delete;

  bool ok() const { return listen_fd_ >= 0; }
  int port() const { return port_; }
  std::string url(const std::string &path = "/") const;
  std::vector<Request> requests() const;

 private:
  void accept_loop();
  void answer(int fd, int index);

  Script script_;
  std::string host_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<int> count_{0};
  mutable std::mutex mutex_;
  std::vector<Request> requests_;
  std::vector<std::thread> connections_;
  std::thread acceptor_;
};

}  // namespace tolva_http_test
