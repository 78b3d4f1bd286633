#include "bad_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstring>

namespace tolva_http_test {
namespace {

bool send_all(int fd, const char *data, size_t n) {
  while (n > 0) {
    const ssize_t k = ::send(fd, data, n, MSG_NOSIGNAL);
    if (k <= 0) return false;
    data += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

std::string lower(std::string s) {
  for (char &c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

const char *reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 206: return "Partial Content";
    case 302: return "Found";
    case 404: return "Not Found";
    case 416: return "Range Not Satisfiable";
    case 500: return "Internal Server Error";
    default: return "Status";
  }
}

}  // namespace

Reply serve(const std::string &data, const Request &request, const std::string &etag) {
  Reply r;
  r.headers.emplace_back("ETag", etag);
  const std::string range = request.header("range");
  const std::string if_range = request.header("if-range");
  unsigned long long from = 0;
  if (range.empty() || (!if_range.empty() && if_range != etag) ||
      std::sscanf(range.c_str(), "bytes=%llu-", &from) != 1) {
    r.body = data;
    return r;
  }
  if (from >= data.size()) {
    r.status = 416;
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(data.size()));
    return r;
  }
  r.status = 206;
  r.headers.emplace_back("Content-Range", "bytes " + std::to_string(from) + "-" +
                                              std::to_string(data.size() - 1) + "/" +
                                              std::to_string(data.size()));
  r.body = data.substr(from);
  return r;
}

BadServer::BadServer(Script script, const std::string &host) : script_(std::move(script)), host_(host) {
  if (::pipe(stop_pipe_) != 0) return;
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  ::inet_pton(AF_INET, host.c_str(), &a.sin_addr);
  socklen_t len = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) != 0) {
    if (fd >= 0) ::close(fd);
    return;
  }
  listen_fd_ = fd;
  port_ = ntohs(a.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

BadServer::~BadServer() {
  if (stop_pipe_[1] >= 0) {
    const char c = 'x';
    (void)!::write(stop_pipe_[1], &c, 1);
  }
  if (acceptor_.joinable()) acceptor_.join();
  for (std::thread &t : connections_) t.join();
  if (listen_fd_ >= 0) ::close(listen_fd_);
  for (int fd : stop_pipe_)
    if (fd >= 0) ::close(fd);
}

std::string BadServer::url(const std::string &path) const {
  return "http://" + host_ + ":" + std::to_string(port_) + path;
}

std::vector<Request> BadServer::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return requests_;
}

void BadServer::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) return;
    const int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    const int index = count_++;
    connections_.emplace_back([this, fd, index] { answer(fd, index); });
  }
}

void BadServer::answer(int fd, int index) {
  std::string in;
  char buf[4096];
  size_t end = std::string::npos;
  while ((end = in.find("\r\n\r\n")) == std::string::npos && in.size() < 65536) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, 5000) <= 0 || fds[1].revents) break;
    const ssize_t k = ::recv(fd, buf, sizeof buf, 0);
    if (k <= 0) break;
    in.append(buf, static_cast<size_t>(k));
  }
  if (end == std::string::npos) {
    ::close(fd);
    return;
  }
  Request req;
  size_t pos = in.find("\r\n");
  const std::string first = in.substr(0, pos);
  const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
  req.method = first.substr(0, sp1);
  req.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
  while (pos < end) {
    const size_t next = in.find("\r\n", pos + 2);
    const std::string line = in.substr(pos + 2, next - pos - 2);
    if (const size_t colon = line.find(':'); colon != std::string::npos) {
      size_t v = colon + 1;
      while (v < line.size() && line[v] == ' ') ++v;
      req.headers[lower(line.substr(0, colon))] = line.substr(v);
    }
    pos = next;
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    requests_.push_back(req);
  }
  const Reply r = script_(req, index);
  std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + reason(r.status) + "\r\n";
  for (const auto &[name, value] : r.headers) head += name + ": " + value + "\r\n";
  if (r.content_length) head += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
  head += "Connection: close\r\n\r\n";
  const size_t first_part = std::min(r.drop_after, r.body.size());
  if (send_all(fd, head.data(), head.size()) && send_all(fd, r.body.data(), first_part)) {
    if (r.stall.count() > 0) {
      pollfd stop{stop_pipe_[0], POLLIN, 0};
      ::poll(&stop, 1, static_cast<int>(r.stall.count()));
    }
    if (r.drop_after == std::string::npos || r.drop_after >= r.body.size())
      send_all(fd, r.body.data() + first_part, r.body.size() - first_part);
  }
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

}  // namespace tolva_http_test
