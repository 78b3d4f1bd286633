// runtime/channel/system_env.cc - the channel's real Env: the process
// environment's ZEL_GATEWAY_* settings, connecting to a gateway socket, and
// the real system under the link.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <zel/os.h>

#include "runtime/channel/env.h"

namespace zel::channel {
namespace {

// A decimal setting within [lo, hi]; anything else gives fallback.
int64_t setting(const char *name, int64_t lo, int64_t hi, int64_t fallback) {
  const char *text = os_getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char *end = nullptr;
  errno = 0;
  const long long v = std::strtoll(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return fallback;
  return v;
}

int inherited_fd() {
  const auto fd = static_cast<int>(setting("ZEL_GATEWAY_FD", 0, INT_MAX, -1));
  if (fd < 0) return -1;
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  // Taken once: closing the channel closes the descriptor, and its number
  // may later name an unrelated file of the method's.
  ::unsetenv("ZEL_GATEWAY_FD");
  // Programs the method starts must not hold the gateway's session open.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

class SystemEnv final : public Env {
 public:
  Settings settings() override {
    Settings s;
    s.fd = inherited_fd();
    if (const char *path = os_getenv("ZEL_GATEWAY_SOCKET")) s.socket = path;
    s.timeout_ms = static_cast<int32_t>(setting("ZEL_GATEWAY_TIMEOUT", 1, 86400000, 30000));
    s.window = static_cast<uint32_t>(setting("ZEL_GATEWAY_WINDOW", 1, 65536, 0));
    s.window_bytes = static_cast<uint32_t>(setting("ZEL_GATEWAY_WINDOW_BYTES", 1, 1 << 30, 0));
    s.low_speed_bytes =
        static_cast<uint32_t>(setting("ZEL_GATEWAY_LOW_SPEED_LIMIT", 0, INT32_MAX, 0));
    s.low_speed_ms = static_cast<int32_t>(setting("ZEL_GATEWAY_LOW_SPEED_TIME", 1, 86400000, 30000));
    return s;
  }

  // Connects without blocking: a gateway whose backlog is full refuses at
  // once (EAGAIN) and is asked again every 2 ms until the deadline; a
  // connect under way is waited for within it.
  int connect(const std::string &path, int timeout_ms) override {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) return -1;
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return -1;
    const int64_t deadline = now_ms() + timeout_ms;
    for (;;) {
      if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) return fd;
      const int64_t left = deadline - now_ms();
      if (errno == EINPROGRESS && left > 0) {
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t size = sizeof error;
        if (::poll(&p, 1, static_cast<int>(left)) == 1 &&
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
          return fd;
        break;
      }
      if ((errno != EAGAIN && errno != EINTR) || left <= 0) break;
      ::usleep(static_cast<useconds_t>(std::min<int64_t>(left, 2) * 1000));
    }
    ::close(fd);
    return -1;
  }

  int32_t process_id() override { return static_cast<int32_t>(::getpid()); }

  wire::Io receive(int fd, ::iovec *iov, int count) override {
    return wire::real_system().receive(fd, iov, count);
  }
  wire::Io send(int fd, const ::iovec *iov, int count) override {
    return wire::real_system().send(fd, iov, count);
  }
  wire::Ready wait(int fd, short events, int timeout_ms) override {
    return wire::real_system().wait(fd, events, timeout_ms);
  }
  int64_t now_ms() override { return wire::real_system().now_ms(); }
  void close(int fd) override { wire::real_system().close(fd); }
};

}  // namespace

Env &system_env() {
  static SystemEnv env;
  return env;
}

}  // namespace zel::channel
