// runtime/log.cc - the log: one write per line, to ZEL_LOG or standard error.
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include <fcntl.h>
#include <unistd.h>

#include <zel/except.h>
#include <zel/log.h>
#include <zel/memory.h>
#include <zel/os.h>

#include "runtime/internal.h"

namespace zel::rt {
namespace {

// Retries only what the system did not take; a line normally goes out in
// one write, which keeps lines of concurrent writers whole under O_APPEND.
void write_all(int fd, std::string_view line) {
  while (!line.empty()) {
    ssize_t n = ::write(fd, line.data(), line.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    line.remove_prefix(static_cast<std::size_t>(n));
  }
}

void write_line(std::string_view line) {
  if (line.empty()) return;
  // Logging must not disturb the errno a caller is about to report.
  const int saved_errno = errno;
  const char *path = os_getenv("ZEL_LOG");
  int fd = -1;
  if (path != nullptr && *path != '\0')
    fd = ::open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) {
    write_all(fd, line);
    ::close(fd);
  } else {
    write_all(STDERR_FILENO, line);
  }
  errno = saved_errno;
}

struct TextDeleter {
  void operator()(char *text) const noexcept { rt_free(text); }
};

struct ListGuard {
  rt_StringList list{0, 0, nullptr};
  ListGuard() = default;
  ListGuard(const ListGuard &) = delete;
  ListGuard &operator=(const ListGuard &) = delete;
  ~ListGuard() {
    auto **items = static_cast<char **>(list.buffer);
    for (uint32_t i = 0; i < list.length; ++i) rt_free(items[i]);
    rt_free(list.buffer);
  }
};

}  // namespace
}  // namespace zel::rt

extern "C" {

ZEL_API void rt_log(const char *format, ...) {
  if (format == nullptr) return;
  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int size = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  if (size > 0) {
    std::string line(static_cast<std::size_t>(size) + 1, '\0');
    std::vsnprintf(line.data(), line.size(), format, again);
    line.pop_back();
    zel::rt::write_line(line);
  }
  va_end(again);
}

ZEL_API void rt_log_msg(int32_t level, const char *catalog, int32_t number,
                        int32_t flags, const char *format, ...) {
  (void)level;
  (void)catalog;
  (void)number;
  (void)flags;
  if (format == nullptr) return;
  zel::rt::ListGuard texts;
  va_list args;
  va_start(args, format);
  int rc = rt_format_args(format, args, &texts.list);
  va_end(args);
  if (rc != 0) {
    zel::rt::write_line(format);
    return;
  }
  std::unique_ptr<char, zel::rt::TextDeleter> line(rt_format_message(format, &texts.list));
  zel::rt::write_line(line.get());
}

}  // extern "C"
