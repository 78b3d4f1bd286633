// runtime/channel/wire_system.cc - the real system under a link: sockets,
// poll and the monotonic clock, with errno read in one place.
#include "runtime/channel/wire_system.h"

#include <cerrno>
#include <ctime>

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

namespace zel::wire {
namespace {

IoStatus status_of_errno(int e) {
  switch (e) {
    case EINTR: return IoStatus::interrupted;
    // Where EWOULDBLOCK has the same value, a second label for it would be a duplicate case and
    // not compile, hence the guard below.
    case EAGAIN: return IoStatus::again;
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK: return IoStatus::again;
#endif
    case EPIPE:
    case ECONNRESET: return IoStatus::closed;
    default: return IoStatus::failed;
  }
}

// Call this straight on the system call's result, since any call in between could overwrite errno.
// A count may be less than the buffers hold.
Io io_of(ssize_t n) {
  if (n > 0) return {IoStatus::done, static_cast<std::size_t>(n)};
  if (n == 0) return {IoStatus::closed, 0};
  return {status_of_errno(errno), 0};
}

class RealSystem final : public System {
 public:
  Io receive(int fd, ::iovec *iov, int count) override {
    msghdr msg{};
    msg.msg_iov = iov;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // The flag makes this one call non-blocking, whatever mode the descriptor itself is in.
    return io_of(::recvmsg(fd, &msg, MSG_DONTWAIT));
  }
  Io send(int fd, const ::iovec *iov, int count) override {
    msghdr msg{};
    // msg_iov is not const, though sendmsg only reads through it.
    msg.msg_iov = const_cast<::iovec *>(iov);
    msg.msg_iovlen = static_cast<std::size_t>(count);
    // Without MSG_NOSIGNAL a broken pipe would raise SIGPIPE; with it the call fails with EPIPE,
    // reported as closed.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_DONTWAIT | MSG_NOSIGNAL);
    // A write of nothing (an empty frame never is) would read as a close.
    return n == 0 ? Io{IoStatus::again, 0} : io_of(n);
  }
  Ready wait(int fd, short events, int timeout_ms) override {
    pollfd p{fd, events, 0};
    const int r = ::poll(&p, 1, timeout_ms);
    if (r > 0) return Ready::yes;
    if (r == 0) return Ready::timeout;
    return errno == EINTR ? Ready::interrupted : Ready::failed;
  }
  int64_t now_ms() override {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    // Rounds down: 5 s and 250999999 ns give 5250.
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
  }
  void close(int fd) override { ::close(fd); }
};

}  // namespace

System &real_system() {
  static RealSystem system;
  return system;
}

}  // namespace zel::wire
