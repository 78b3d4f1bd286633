// An nginx of the test's own: a config written to a temporary directory
// (pid, logs, temporary files and cache all inside it), listening on a free
// loopback port, serving a directory or, as a caching proxy, another
// server. Stopped and waited for when the object goes, whatever the test
// did.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace tolva_http_test {

// The nginx program, or "" when it is not installed.
std::string nginx_program();

struct AccessLine {
  std::string request;  // "GET /seg.dat HTTP/1.1"
  std::string range;    // "" when none
  int status = 0;
  long long body_bytes = 0;
  std::string if_range;
};

class Nginx {
 public:
  // Serves `root`, or proxies to upstream_port with a cache when it is > 0;
  // over TLS with the certificate and key files when they are given.
  Nginx(const std::string &dir, const std::string &root, int upstream_port = 0,
        const std::string &tls_cert = "", const std::string &tls_key = "");
  ~Nginx();
  Nginx(const Nginx &) = delete;
  Nginx &operator=(const Nginx &) = delete;

  bool ok() const { return pid_ > 0; }
  const std::string &error() const { return error_; }
  int port() const { return port_; }
  std::string url(const std::string &path = "/") const;
  std::vector<AccessLine> access_log() const;  // as logged so far (flushed per request)

 private:
  std::string dir_;
  int port_ = 0;
  bool tls_ = false;
  pid_t pid_ = -1;
  std::string error_;
};

// A directory that is removed, with all it holds, when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }

 private:
  std::string path_;
};

void write_file(const std::string &path, const std::string &data);
std::string read_file(const std::string &path);

}  // namespace tolva_http_test
