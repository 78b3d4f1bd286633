/*
 * Creates output files under names that must be free at the moment of opening, and writes whole
 * buffers to them, resuming after short writes and EINTR.
 */
#include "gateway_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tolva_cli::gateway {

int create_file(const std::string &path, bool replace) {
  if (replace && ::unlink(path.c_str()) != 0 && errno != ENOENT) return -1;
  // O_EXCL makes a name that reappears after the unlink fail with EEXIST rather than be opened.
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

bool write_all(int fd, const void *bytes, size_t n) {
  const auto *p = static_cast<const uint8_t *>(bytes);
  size_t done = 0;
  while (done < n) {
    const ssize_t w = ::write(fd, p + done, n - done);
    if (w < 0 && errno == EINTR) continue;
    // Zero bytes written counts as failure too, otherwise the loop could spin without progress.
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

bool write_at(int fd, std::string_view text, int64_t offset) {
  size_t done = 0;
  while (done < text.size()) {
    const ssize_t w = ::pwrite(fd, text.data() + done, text.size() - done,
                               static_cast<off_t>(offset + static_cast<int64_t>(done)));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    done += static_cast<size_t>(w);
  }
  return true;
}

}  // namespace tolva_cli::gateway
