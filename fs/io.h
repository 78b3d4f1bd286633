// fs/io.h - whole transfers over calls that may move fewer bytes than asked.
//
// read(2) and write(2) move at most 0x7ffff000 bytes per call on Linux, and
// any call may stop short (a signal, a pipe, a full disk that frees up), so
// a count of up to 2 GiB takes several calls. The loop is a template over
// the call so that tests can drive it with short transfers without moving
// gigabytes.
#ifndef TOLVA_FS_IO_H
#define TOLVA_FS_IO_H

#include <cerrno>
#include <cstddef>
#include <cstdint>

namespace tolva::fs {

// The most asked of one call: below every system's per-call limit and
// representable in a 32-bit result.
inline constexpr std::size_t kMaxTransfer = std::size_t{1} << 30;

struct Transferred {
  std::size_t count;  // bytes moved before the end or the error
  int error;          // 0, or the errno of the call that failed
};

// Calls op(done, asked) until count bytes have moved, op returns 0 (the
// end of a file being read, or a device that takes no more) or op fails
// (-1 with errno set; EINTR is retried). done is how many bytes have moved
// so far, so op moves at most asked bytes at that offset of its own buffer;
// op is ssize_t(size_t, size_t).
template <typename Op>
Transferred transfer_fully(Op &&op, std::size_t count) {
  std::size_t done = 0;
  while (done < count) {
    const std::size_t left = count - done;
    const std::size_t asked = left < kMaxTransfer ? left : kMaxTransfer;
    const auto moved = op(done, asked);
    if (moved < 0) {
      if (errno == EINTR) {
        continue;
      }
      return {done, errno};
    }
    if (moved == 0) {
      break;
    }
    // A call never reports more than it was asked for; should one do so,
    // the loop must still not run past the buffer.
    done += static_cast<std::size_t>(moved) < asked
                ? static_cast<std::size_t>(moved)
                : asked;
  }
  return {done, 0};
}

}  // namespace tolva::fs

#endif  // TOLVA_FS_IO_H
