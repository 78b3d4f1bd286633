// Error texts, hex, SHA-256 and the file helpers of the signature module.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <string>

#include <openssl/evp.h>

#include "signature/internal.h"

namespace tolva::sig {
namespace {

// A descriptor closed on every way out.
class Fd {
 public:
  // Takes ownership of fd. A negative value from a failed open is allowed, and the destructor then
  // closes nothing.
  explicit Fd(int fd) noexcept : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, by then perhaps another file's.
  Fd(const Fd &) = delete;
  Fd &operator=(const Fd &) = delete;
  int get() const noexcept { return fd_; }
  // Closes now, reporting a failure that only the close shows.
  int close() noexcept {
    const int rc = ::close(fd_);
    // Forgotten even when close fails: Linux has released the number by then, and the destructor
    // must not close it again.
    fd_ = -1;
    return rc == 0 ? 0 : errno;
  }

 private:
  int fd_;
};

// Returns 0 or an errno value. A short write drops the written part from the front of content and
// goes round again; empty content succeeds without a write.
int write_all(int fd, std::string_view content) {
  while (!content.empty()) {
    const ssize_t n = ::write(fd, content.data(), content.size());
    if (n < 0 && errno == EINTR) continue;
    // A write of 0 bytes sets no errno and would loop forever, so it counts as EIO.
    if (n <= 0) return n < 0 ? errno : EIO;
    content.remove_prefix(static_cast<size_t>(n));
  }
  return 0;
}

// With O_EXCL an existing name, even a dangling link, makes the open fail with EEXIST, so nothing
// already there is written to.
constexpr int kCreateFlags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

// Returns code, so that callers can report and leave in one statement. A text too long for the
// record is cut to leave room for the terminator.
int32_t fail(tolva_sig_error *err, int32_t code, std::string_view text) {
  if (err != nullptr) {
    err->code = code;
    const size_t n = std::min(text.size(), sizeof err->text - 1);
    std::memcpy(err->text, text.data(), n);
    err->text[n] = '\0';
  }
  return code;
}

int32_t ok(tolva_sig_error *err) {
  if (err != nullptr) {
    err->code = TOLVA_SIG_OK;
    err->text[0] = '\0';
  }
  return TOLVA_SIG_OK;
}

std::string hex(const uint8_t *bytes, size_t count) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(2 * count);
  for (size_t i = 0; i < count; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

// A wrong length fails before out is touched, but a bad digit leaves the bytes before it written.
// "4f" gives 4 << 4 | 15 = 79.
bool unhex(std::string_view text, uint8_t *out, size_t count) {
  if (text.size() != 2 * count) return false;
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (size_t i = 0; i < count; ++i) {
    const int high = digit(text[2 * i]);
    const int low = digit(text[2 * i + 1]);
    if (high < 0 || low < 0) return false;
    out[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return true;
}

std::array<uint8_t, 32> sha256(const uint8_t *bytes, size_t count) {
  std::array<uint8_t, 32> digest{};
  unsigned int length = 0;
  // Throws instead of returning a code, so callers behind the C interface run it inside guarded.
  if (EVP_Digest(bytes, count, digest.data(), &length, EVP_sha256(), nullptr) != 1 ||
      length != digest.size())
    throw std::runtime_error("SHA-256 is not available from libcrypto");
  return digest;
}

bool plain_component(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (const char c : name) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would count
    // as control characters; UTF-8 names pass.
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

// Returns 0 or an errno value; content is filled only on success and is empty otherwise.
int read_small_file(const std::string &path, size_t limit, std::string &content) {
  content.clear();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return errno;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return errno;
  // Only a regular file has a size that the next check can rely on.
  if (!S_ISREG(st.st_mode)) return EINVAL;
  if (static_cast<uintmax_t>(st.st_size) > limit) return EFBIG;
  // Read one byte beyond the limit so that a file growing meanwhile is
  // still caught.
  std::string buf(limit + 1, '\0');
  size_t have = 0;
  while (have < buf.size()) {
    const ssize_t n = ::read(fd.get(), buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno;
    if (n == 0) break;
    have += static_cast<size_t>(n);
  }
  // With a limit of 32 the buffer holds 33 bytes: a file of 32 passes, and a 33rd byte read means
  // too large.
  if (have > limit) return EFBIG;
  buf.resize(have);
  content = std::move(buf);
  return 0;
}

int create_exclusive(const std::string &path, std::string_view content, mode_t mode) {
  Fd fd(::open(path.c_str(), kCreateFlags, mode));
  // Leaves before the unlink below, which would otherwise remove a file that was there already.
  if (fd.get() < 0) return errno;
  int error = write_all(fd.get(), content);
  if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
  const int closed = fd.close();
  if (error == 0) error = closed;
  if (error != 0) ::unlink(path.c_str());
  return error;
}

// Writes a temporary file beside path and renames it over path, so a reader sees the old content
// or the new, never a part. Sharing the directory keeps both names on one file system, which
// rename needs.
int replace_file(const std::string &path, std::string_view content, mode_t mode) {
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash + 1);
  // The library's temporary names: saves into this directory remove the
  // ones that killed processes leave.
  const std::string stem = dir + (slash == std::string::npos ? "/" : "") + ".tolva." +
                           std::to_string(::getpid()) + "." + std::to_string(::gettid()) + ".";
  for (int number = 0; number < 100; ++number) {
    const std::string temporary = stem + std::to_string(number) + ".tmp";
    Fd fd(::open(temporary.c_str(), kCreateFlags, mode));
    if (fd.get() < 0) {
      // A name left behind by an earlier process with the same ids is passed over for the next
      // number; after 100 the result is EEXIST.
      if (errno == EEXIST) continue;
      return errno;
    }
    // The mode asked for, whatever the umask made of it.
    int error = ::fchmod(fd.get(), mode) == 0 ? 0 : errno;
    if (error == 0) error = write_all(fd.get(), content);
    // The content must reach the disk before the rename, or a crash could leave path naming an
    // incomplete file.
    if (error == 0 && ::fsync(fd.get()) != 0) error = errno;
    const int closed = fd.close();
    if (error == 0) error = closed;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
    if (error != 0) ::unlink(temporary.c_str());
    return error;
  }
  return EEXIST;
}

// error is passed by value because building the text may change errno; 0 leaves out the reason in
// brackets.
std::string system_text(const std::string &path, std::string_view what, int error) {
  std::string text = path + ": " + std::string(what);
  if (error != 0) text += std::string(" (") + std::strerror(error) + ")";
  return text;
}

}  // namespace tolva::sig
