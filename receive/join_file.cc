/*
 * Keeps the on-disk record of how many bytes each part holds in a shared join file. write_held
 * creates the record and returns its descriptor, store_held overwrites single counts through that
 * descriptor, and load_held reads it all back in a later run. All three depend on the same fixed
 * layout, so slot_of, the size test and the writer must change together.
 */
#include "receive/join_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "receive/failure.h"

namespace tolva::receive {
namespace {

constexpr std::string_view kMagic("tolva-join-held-1\n", 18);
// The record's own bound: a table holds at most this many parts of a file.
constexpr uint64_t kMaxParts = 1 << 20;

void put64(std::string &out, uint64_t v) {
  // Shifting makes the order independent of the host: 258 is stored as 02 01 and six zero bytes.
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}

uint64_t get64(std::string_view in) {
  uint64_t v = 0;
  // The inner cast matters where char is signed: a byte of 0x80 or more would otherwise extend its
  // sign over the higher bytes. The caller must supply at least 8 bytes.
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(in[i])) << (8 * i);
  return v;
}

// Gives the place of a part's count, past its size: for part 2, 18 + 8 + 32 + 8 = 66.
size_t slot_of(size_t part) { return kMagic.size() + 8 + 16 * part + 8; }

void write_all(int fd, std::string_view bytes, uint64_t at, const std::string &shown) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::pwrite(fd, bytes.data() + done, bytes.size() - done,
                               static_cast<off_t>(at + done));
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, as retrying it could loop forever.
    if (n <= 0) fail_errno("cannot write", shown);
    done += static_cast<size_t>(n);
  }
}

}  // namespace

std::string join_file_name(const std::string &first_partial) { return first_partial + "%join"; }
std::string held_record_name(const std::string &first_partial) { return first_partial + "%held"; }

std::vector<uint64_t> load_held(int partial_dir, const std::string &record,
                                const std::vector<uint64_t> &sizes) {
  Fd fd(::openat(partial_dir, record.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  // The length must match exactly: three parts need 18 + 8 + 48 = 74 bytes. Any failed check gives
  // an empty result, and plan_whole then starts every part at 0.
  const uint64_t want = kMagic.size() + 8 + 16 * static_cast<uint64_t>(sizes.size());
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<uint64_t>(st.st_size) != want || sizes.size() > kMaxParts)
    return {};
  std::string body(want, '\0');
  if (::pread(fd.get(), body.data(), body.size(), 0) != static_cast<ssize_t>(body.size())) return {};
  std::string_view in(body);
  if (in.substr(0, kMagic.size()) != kMagic || get64(in.substr(kMagic.size())) != sizes.size())
    return {};
  std::vector<uint64_t> held;
  for (size_t k = 0; k < sizes.size(); ++k) {
    const std::string_view entry = in.substr(kMagic.size() + 8 + 16 * k, 16);
    const uint64_t count = get64(entry.substr(8));
    // A changed size shifts the places of later parts, so the old counts would describe the wrong
    // bytes.
    if (get64(entry) != sizes[k] || count > sizes[k]) return {};
    held.push_back(count);
  }
  return held;
}

Fd write_held(int partial_dir, const std::string &record, const std::vector<uint64_t> &sizes,
              const std::vector<uint64_t> &held, const std::string &shown) {
  std::string body(kMagic);
  put64(body, sizes.size());
  for (size_t k = 0; k < sizes.size(); ++k) {
    put64(body, sizes[k]);
    put64(body, k < held.size() ? held[k] : 0);
  }
  const std::string fresh = record + "-new";
  Fd fd(::openat(partial_dir, fresh.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                 0600));
  if (!fd) fail_errno("cannot create", shown + "-new");
  write_all(fd.get(), body, 0, shown + "-new");
  if (::renameat(partial_dir, fresh.c_str(), partial_dir, record.c_str()) != 0) {
    (void)::unlinkat(partial_dir, fresh.c_str(), 0);
    fail_errno("cannot move into place", shown);
  }
  // The descriptor follows the file through the rename, so later updates reach the record under
  // its final name.
  return fd;
}

// Call it after the bytes themselves are written, since a later run resumes from this count.
void store_held(int record_fd, size_t part, uint64_t count, const std::string &shown) {
  std::string bytes;
  put64(bytes, count);
  write_all(record_fd, bytes, slot_of(part), shown);
}

}  // namespace tolva::receive
