// fs/file.cc - the file record: one system call per operation (writes
// excepted, which go on until every byte is written), every failure raised
// with the path the file was opened by.
//
// Flags and modes go to open(2) exactly as the caller gives them (no
// O_CLOEXEC is added), so a caller that wants a descriptor closed across
// exec asks for it. Offsets and sizes are 32-bit in the interface while the
// build uses 64-bit file offsets, so a large file can still be read from
// start to end; only its size and positions beyond 2 GiB cannot be named.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>

#include <tolva/fs.h>
#include <zel/memory.h>

#include "frame/raise.h"
#include "fs/file.h"
#include "fs/io.h"

namespace tolva::fs {
namespace {

// A record under construction: until it is handed out, an error (an
// allocation failure after the open, say) releases it with its descriptor.
struct RecordDeleter {
  void operator()(file *f) const noexcept {
    if (f->descriptor != -1) {
      ::close(f->descriptor);
    }
    rt_free(f->path);
    rt_free(f);
  }
};
using Record = std::unique_ptr<file, RecordDeleter>;

Record new_record() {
  Record record(static_cast<file *>(rt_calloc(1, sizeof(file))));
  record->descriptor = -1;
  return record;
}

file *finish(Record record, int descriptor, const char *path) {
  record->descriptor = descriptor;
  record->path = rt_strdup(path);
  return record.release();
}

}  // namespace

file *try_create_at(int directory_fd, const char *name, int flags, int mode,
                    const char *shown_path, int *error) {
  if (name == nullptr) {
    *error = EFAULT;
    return nullptr;
  }
  Record record = new_record();
  const int descriptor = ::openat(directory_fd, name, flags | O_CREAT,
                                  static_cast<mode_t>(mode));
  if (descriptor == -1) {
    *error = errno;
    return nullptr;
  }
  return finish(std::move(record), descriptor, shown_path);
}

int open_regular_at(int directory_fd, const char *name, int flags) {
  if (name == nullptr) {
    errno = EFAULT;
    return -1;
  }
  const int descriptor = ::openat(directory_fd, name, flags | O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor == -1) {
    return -1;
  }
  struct stat status {};
  int error = 0;
  if (::fstat(descriptor, &status) != 0) {
    error = errno;
  } else if (!S_ISREG(status.st_mode)) {
    error = ENXIO;
  } else if (::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    // One call: F_SETFL ignores the access mode and creation flags.
    error = errno;
  }
  if (error != 0) {
    ::close(descriptor);
    errno = error;
    return -1;
  }
  return descriptor;
}

file *try_open_regular(const char *path, int flags, int *error) {
  Record record = new_record();
  const int descriptor = open_regular_at(AT_FDCWD, path, flags);
  if (descriptor == -1) {
    *error = errno;
    return nullptr;
  }
  return finish(std::move(record), descriptor, path);
}

file *try_create_as(const char *open_path, int flags, int mode,
                    const char *shown_path, int *error) {
  return try_create_at(AT_FDCWD, open_path, flags, mode, shown_path, error);
}

int32_t size_of(const file *f) {
  if (f == nullptr) {
    tolva::raise(18);
  }
  struct stat status {};
  if (::fstat(f->descriptor, &status) != 0 || status.st_size > INT32_MAX) {
    tolva::raise(24, f->path);
  }
  return static_cast<int32_t>(status.st_size);
}

std::size_t read_fully(file *f, void *buffer, std::size_t count) {
  if (f == nullptr) {
    tolva::raise(18);
  }
  const int descriptor = f->descriptor;
  char *const bytes = static_cast<char *>(buffer);
  const Transferred got = transfer_fully(
      [descriptor, bytes](std::size_t done, std::size_t asked) {
        return ::read(descriptor, bytes + done, asked);
      },
      count);
  if (got.error != 0) {
    tolva::raise(19, f->path, static_cast<uint32_t>(count), got.error);
  }
  return got.count;
}

}  // namespace tolva::fs

TOLVA_API file *file_open(const char *path, int flags) {
  if (path == nullptr) {
    tolva::raise(11, path);
  }
  auto record = tolva::fs::new_record();
  const int descriptor = ::open(path, flags);
  if (descriptor == -1) {
    tolva::raise(11, path);
  }
  return tolva::fs::finish(std::move(record), descriptor, path);
}

TOLVA_API file *file_create(const char *path, int flags, int mode) {
  int error = 0;
  file *f = tolva::fs::try_create_as(path, flags, mode, path, &error);
  if (f == nullptr) {
    tolva::raise(12, path, error);
  }
  return f;
}

TOLVA_API int file_is_open(const file *f) {
  return f != nullptr && f->descriptor != -1 ? 1 : 0;
}

TOLVA_API void file_close(file *f) {
  if (f == nullptr) {
    tolva::raise(13);
  }
  // A closed record holds -1, whose close fails with EBADF: closing twice
  // is reported rather than ignored.
  if (::close(f->descriptor) != 0) {
    tolva::raise(14, f->path);
  }
  f->descriptor = -1;
}

TOLVA_API void file_remove(file *f) {
  if (f == nullptr) {
    tolva::raise(15);
  }
  if (f->path == nullptr || std::remove(f->path) != 0) {
    tolva::raise(16, f->path);
  }
}

TOLVA_API void file_delete(file *f) {
  if (f == nullptr) {
    tolva::raise(17);
  }
  if (f->descriptor != -1) {
    file_close(f);
  }
  rt_free(f->path);
  rt_free(f);
}

TOLVA_API int32_t file_read(file *f, void *buffer, uint32_t count) {
  if (f == nullptr) {
    tolva::raise(18);
  }
  // Asking for no more than INT32_MAX keeps every result representable; a
  // read may return fewer bytes than asked anyway.
  const auto asked =
      static_cast<size_t>(std::min<uint32_t>(count, INT32_MAX));
  const ssize_t got = ::read(f->descriptor, buffer, asked);
  if (got == -1) {
    const int error = errno;
    tolva::raise(19, f->path, count, error);
  }
  return static_cast<int32_t>(got);
}

TOLVA_API int32_t file_write(file *f, const void *buffer, uint32_t count) {
  if (f == nullptr) {
    tolva::raise(20);
  }
  // A write may stop short of count (per-call limits near 2 GiB, a signal);
  // only a write that fails, or moves nothing, leaves the count unwritten.
  const int descriptor = f->descriptor;
  const char *const bytes = static_cast<const char *>(buffer);
  const tolva::fs::Transferred put = tolva::fs::transfer_fully(
      [descriptor, bytes](std::size_t done, std::size_t asked) {
        return ::write(descriptor, bytes + done, asked);
      },
      count);
  if (put.count != count) {
    tolva::raise(21, f->path, count);
  }
  return static_cast<int32_t>(count);
}

TOLVA_API int32_t file_seek(file *f, int32_t offset) {
  if (f == nullptr) {
    tolva::raise(22);
  }
  const off_t position = ::lseek(f->descriptor, offset, SEEK_SET);
  if (position == -1) {
    const int error = errno;
    tolva::raise(23, f->path, error);
  }
  return static_cast<int32_t>(position);
}

TOLVA_API int32_t file_get_size(const char *path) {
  struct stat status {};
  if (path == nullptr || ::stat(path, &status) != 0) {
    tolva::raise(24, path);
  }
  // A size the interface cannot carry is refused, not wrapped: a caller
  // that allocated or compared by a wrapped size would go wrong silently.
  if (status.st_size > INT32_MAX) {
    tolva::raise(24, path);
  }
  return static_cast<int32_t>(status.st_size);
}

TOLVA_API int32_t file_access(const char *path, int mode) {
  if (path == nullptr || ::access(path, mode) != 0) {
    tolva::raise(25, path, mode);
  }
  return 0;
}
