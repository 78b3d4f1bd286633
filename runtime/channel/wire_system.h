// runtime/channel/wire_system.h - what a link asks of the operating system.
//
// A Link never calls the system itself: it reads, writes, waits and looks at
// the clock through a System, so a test can stand in for the socket, the
// signals and the time. The calls are per system call (a read of many
// blocks, one poll), never per byte. errno is turned into an IoStatus here,
// in the real system's functions, and nowhere else.
//
// A System is used by one link at a time; the real one has no state and may
// be shared by any number of threads.
#ifndef ZEL_RUNTIME_CHANNEL_WIRE_SYSTEM_H
#define ZEL_RUNTIME_CHANNEL_WIRE_SYSTEM_H

#include <cstddef>
#include <cstdint>

struct iovec;

namespace zel::wire {

enum class IoStatus {
  done,         // bytes moved (at least one)
  again,        // nothing could move without waiting
  interrupted,  // a signal came first
  closed,       // the peer is gone (end of stream, reset, broken pipe)
  failed        // any other refusal of the system
};

struct Io {
  IoStatus status = IoStatus::done;
  std::size_t bytes = 0;
};

enum class Ready {
  yes,          // the descriptor is ready, hung up or in error
  timeout,      // the time given passed first
  interrupted,  // a signal came first
  failed
};

class System {
 public:
  virtual ~System() = default;

  // One read into the buffers that does not wait.
  virtual Io receive(int fd, ::iovec *iov, int count) = 0;
  // One write from the buffers that does not wait (and raises no SIGPIPE).
  virtual Io send(int fd, const ::iovec *iov, int count) = 0;
  // Waits up to timeout_ms for events (POLLIN, POLLOUT) on fd.
  virtual Ready wait(int fd, short events, int timeout_ms) = 0;
  // A monotonic clock in milliseconds.
  virtual int64_t now_ms() = 0;
  virtual void close(int fd) = 0;
};

// The operating system itself.
System &real_system();

}  // namespace zel::wire

#endif  // ZEL_RUNTIME_CHANNEL_WIRE_SYSTEM_H
