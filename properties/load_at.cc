// properties/load_at.cc - a property file without length loaded by its name
// in an open directory (see load_at.h).

#include "properties/load_at.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdint>

#include <tolva/properties.h>
#include <tolva/types.h>

#include "frame/raise.h"

namespace tolva::props {
namespace {

class Descriptor {
 public:
  explicit Descriptor(int fd) noexcept : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor &) = delete;
  Descriptor &operator=(const Descriptor &) = delete;
  int get() const noexcept { return fd_; }

 private:
  int fd_;
};

}  // namespace

LoadAt load_without_len_at(int directory_fd, const char *name, const char *shown_path,
                           Properties *list, std::vector<uint8_t> &buffer) {
  // O_NONBLOCK: a FIFO planted under the name must not make the open wait.
  // It changes nothing for the regular file read below, so it stays set.
  const Descriptor fd(::openat(directory_fd, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0) {
    tolva::raise(11, shown_path);
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    tolva::raise(24, shown_path);
  }
  if (S_ISDIR(status.st_mode)) {
    return LoadAt::kDirectory;
  }
  if (!S_ISREG(status.st_mode)) {
    tolva::raise(11, shown_path);
  }
  if (status.st_size > INT32_MAX) {
    tolva::raise(24, shown_path);
  }
  const auto size = static_cast<int32_t>(status.st_size);
  if (size > kLargestListFile) {
    tolva::raise(19, shown_path, size, EFBIG);
  }
  // Never empty: an empty file is decoded from a real (if unused) byte, as
  // the codec reports it for a loaded file.
  if (buffer.size() < static_cast<std::size_t>(size) || buffer.empty()) {
    buffer.resize(size > 0 ? static_cast<std::size_t>(size) : 1);
  }
  // Only the bytes actually read are decoded: a file that shrank since its
  // size was taken leaves the codec a truncated list to report.
  std::size_t got = 0;
  while (got < static_cast<std::size_t>(size)) {
    const ssize_t n = ::read(fd.get(), buffer.data() + got, static_cast<std::size_t>(size) - got);
    if (n == 0) break;
    if (n < 0) {
      const int error = errno;
      if (error == EINTR) continue;
      tolva::raise(19, shown_path, static_cast<uint32_t>(size), error);
    }
    got += static_cast<std::size_t>(n);
  }
  properties_decode(&TC_ZEL_Tolva2__sequence_Property_Properties, buffer.data(),
                    static_cast<uint32_t>(got), list);
  return LoadAt::kLoaded;
}

}  // namespace tolva::props
