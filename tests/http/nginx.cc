/*
 * Runs private nginx processes for tests and reads back what they logged. The constructor writes a
 * config into the caller's directory, picks a free loopback port, spawns the program and polls
 * until the port accepts a connection. access_log() later parses the file that the config's
 * log_format line shapes, so the two must change together. Callers check ok() before using an
 * instance, and the directory has to outlive it, since the destructor is what stops the server
 * writing there.
 */
#include "nginx.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

extern char **environ;

namespace tolva_http_test {
namespace {

namespace fs = std::filesystem;

// Binds to port 0 so that the kernel picks a free one, reads it back and closes the socket, which
// leaves the port unreserved. Returns 0 when the bind or the lookup fails.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

bool accepts(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

std::string nginx_program() {
  for (const char *p : {"/usr/sbin/nginx", "/usr/local/sbin/nginx", "/usr/bin/nginx"})
    if (::access(p, X_OK) == 0) return p;
  return "";
}

void write_file(const std::string &path, const std::string &data) {
  std::ofstream(path, std::ios::binary) << data;
}

// A file that cannot be opened reads as empty, so access_log() returns no lines until nginx has
// made its log.
std::string read_file(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TempDir::TempDir() {
  std::string templ = (fs::temp_directory_path() / "tolva-http-XXXXXX").string();
  // mkdtemp fills in the X's in place. On failure path_ stays empty, which callers can test and
  // the destructor checks.
  if (::mkdtemp(templ.data())) path_ = templ;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  if (!path_.empty()) fs::remove_all(path_, ec);
}

Nginx::Nginx(const std::string &dir, const std::string &root, int upstream_port,
             const std::string &tls_cert, const std::string &tls_key)
    : dir_(dir), tls_(!tls_cert.empty()) {
  const std::string program = nginx_program();
  if (program.empty()) {
    error_ = "nginx is not installed";
    return;
  }
  fs::create_directories(dir + "/tmp");
  // @PORT@ stays in the text because each attempt below puts in a new port.
  std::string where;
  if (upstream_port > 0) {
    where = "    proxy_cache_path " + dir + "/cache keys_zone=segments:1m;\n" +
            "    server {\n        listen 127.0.0.1:@PORT@;\n        location / {\n"
            "            proxy_pass http://127.0.0.1:" + std::to_string(upstream_port) + ";\n" +
            "            proxy_cache segments;\n            proxy_cache_valid 200 10m;\n"
            "        }\n    }\n";
  } else {
    where = "    server {\n        listen 127.0.0.1:@PORT@" + std::string(tls_ ? " ssl" : "") + ";\n" +
            (tls_ ? "        ssl_certificate " + tls_cert + ";\n        ssl_certificate_key " + tls_key + ";\n"
                  : "") +
            "        root " + root + ";\n        location / { }\n    }\n";
  }
  // Workers run as the invoking user when that is root; else nginx ignores
  // "user" and the workers keep the caller's identity anyway.
  const std::string conf_head = std::string(::geteuid() == 0 ? "user root;\n" : "") +
      "worker_processes 1;\npid " + dir + "/nginx.pid;\nerror_log " + dir + "/error.log;\n" +
      "events { worker_connections 64; }\nhttp {\n" +
      "    default_type application/octet-stream;\n" +
      "    log_format ranges escape=none '$request|$http_range|$status|$body_bytes_sent|$http_if_range';\n" +
      "    access_log " + dir + "/access.log ranges;\n" +
      "    client_body_temp_path " + dir + "/tmp/body;\n    proxy_temp_path " + dir + "/tmp/proxy;\n" +
      "    fastcgi_temp_path " + dir + "/tmp/fastcgi;\n    uwsgi_temp_path " + dir + "/tmp/uwsgi;\n" +
      "    scgi_temp_path " + dir + "/tmp/scgi;\n";
  // A port found free may be taken before nginx binds it: try a few.
  for (int attempt = 0; attempt < 5 && pid_ < 0; ++attempt) {
    port_ = free_port();
    std::string body = where;
    body.replace(body.find("@PORT@"), 6, std::to_string(port_));
    // The closing brace ends the http block that conf_head opens.
    write_file(dir + "/nginx.conf", conf_head + body + "}\n");
    const std::string conf = dir + "/nginx.conf", prefix = dir + "/", err = dir + "/error.log";
    // `daemon off` keeps nginx as the process spawned here, so `pid` is the one to wait for and
    // signal.
    const char *argv[] = {program.c_str(), "-p", prefix.c_str(), "-c", conf.c_str(), "-e",
                          err.c_str(), "-g", "daemon off;", nullptr};
    pid_t pid = -1;
    if (::posix_spawn(&pid, program.c_str(), nullptr, nullptr, const_cast<char **>(argv), environ) != 0)
      break;
    bool up = false;
    // Up to 100 probes 50 ms apart, about 5 s per attempt.
    for (int i = 0; i < 100 && !up; ++i) {
      int status = 0;
      if (::waitpid(pid, &status, WNOHANG) == pid) break;  // it gave up (the port, the config)
      up = accepts(port_);
      if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (up) {
      pid_ = pid;
    } else {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  if (pid_ < 0) error_ = "nginx did not start: " + read_file(dir + "/error.log");
}

Nginx::~Nginx() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // Gives nginx about 5 s to stop and reaps it as soon as it has, so no zombie is left; after that
  // it is killed.
  for (int i = 0; i < 100; ++i) {
    if (::waitpid(pid_, nullptr, WNOHANG) == pid_) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
}

std::string Nginx::url(const std::string &path) const {
  return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

std::vector<AccessLine> Nginx::access_log() const {
  std::vector<AccessLine> lines;
  std::istringstream in(read_file(dir_ + "/access.log"));
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> f;
    std::istringstream fields(line);
    for (std::string x; std::getline(fields, x, '|');) f.push_back(x);
    // getline yields nothing after a final separator: `GET /toc HTTP/1.1||200|700|` splits into
    // four fields, and the empty If-Range is added as the fifth. Without it the size check would
    // drop requests that sent no If-Range.
    if (!line.empty() && line.back() == '|') f.emplace_back();  // an empty last field
    if (f.size() < 5) continue;
    lines.push_back({f[0], f[1], std::atoi(f[2].c_str()), std::atoll(f[3].c_str()), f[4]});
  }
  return lines;
}

}  // namespace tolva_http_test
