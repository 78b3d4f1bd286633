/*
 * Keeps a SHA-256 computation resumable across runs by storing its state in a small self-checking
 * record beside the partial file. save_state builds the whole record in memory and swaps it in by
 * rename. load_state takes the same fields off in the same order, so a change to the layout must
 * be made in both. A record that fails a check yields nullopt, while a failed save throws after
 * the open, write or rename that went wrong.
 */
#include "receive/resume_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>

#include "receive/fd.h"
#include "receive/failure.h"

namespace tolva::receive {
namespace {

constexpr std::string_view kMagic("tolva-sha256-state-1\n", 21);
constexpr size_t kMaxFile = 4096;

// Lowest byte first whatever the host's byte order: 0x0102 is stored as 02 01 and six zero bytes.
void put64(std::string &out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>(v >> (8 * i));
}

bool get64(std::string_view &in, uint64_t &v) {
  if (in.size() < 8) return false;
  v = 0;
  // The inner cast to uint8_t keeps a byte such as 0x80 from being sign-extended over the higher
  // bits.
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(static_cast<uint8_t>(in[i])) << (8 * i);
  in.remove_prefix(8);
  return true;
}

Digest digest_of(std::string_view bytes) {
  Sha256 h;
  h.update(bytes.data(), bytes.size());
  return h.finish();
}

std::string_view view(const Digest &d) {
  return {reinterpret_cast<const char *>(d.data()), d.size()};
}

}  // namespace

std::string state_name(const std::string &partial) { return partial + "%state"; }

void save_state(int partial_dir, const std::string &partial, uint64_t covered, uint64_t size,
                const Digest &checksum, const Sha256 &hash, const std::string &shown) {
  const std::string state = hash.state();
  std::string body(kMagic);
  put64(body, covered);
  put64(body, size);
  body += view(checksum);
  put64(body, state.size());
  body += state;
  // The digest is computed before it is appended, so it covers everything ahead of it, the magic
  // included.
  body += view(digest_of(body));

  const std::string name = state_name(partial);
  const std::string fresh = name + "-new";
  Fd fd(::openat(partial_dir, fresh.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC,
                 0600));
  if (!fd) fail_errno("cannot open", shown + "-new");
  for (size_t at = 0; at < body.size();) {
    const ssize_t n = ::pwrite(fd.get(), body.data() + at, body.size() - at, static_cast<off_t>(at));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      (void)::unlinkat(partial_dir, fresh.c_str(), 0);
      fail_errno("cannot write", shown + "-new");
    }
    at += static_cast<size_t>(n);
  }
  // The rename replaces the old state in one step, so a write that stops halfway leaves the
  // previous state in place under its name.
  if (::renameat(partial_dir, fresh.c_str(), partial_dir, name.c_str()) != 0) {
    (void)::unlinkat(partial_dir, fresh.c_str(), 0);
    fail_errno("cannot move into place", shown);
  }
}

std::optional<uint64_t> load_state(int partial_dir, const std::string &partial, uint64_t length,
                                   uint64_t size, const Digest &checksum, Sha256 &hash) {
  Fd fd(::openat(partial_dir, state_name(partial).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) ||
      st.st_size > static_cast<off_t>(kMaxFile))
    return std::nullopt;
  std::string body(static_cast<size_t>(st.st_size), '\0');
  if (::pread(fd.get(), body.data(), body.size(), 0) != static_cast<ssize_t>(body.size()))
    return std::nullopt;
  // At least 21 + 32 = 53 bytes, so that cutting off the trailing digest and comparing the magic
  // stay in range.
  if (body.size() < kMagic.size() + 32) return std::nullopt;
  std::string_view in(body);
  const std::string_view check = in.substr(in.size() - 32);
  in.remove_suffix(32);
  if (view(digest_of(in)) != check || in.substr(0, kMagic.size()) != kMagic) return std::nullopt;
  in.remove_prefix(kMagic.size());
  uint64_t covered = 0, its_size = 0, state_size = 0;
  // The two get64 calls consume the fields in stored order. A state covering 64 MiB is refused
  // when length is 32 MiB, since its hash has taken in bytes the file does not hold.
  if (!get64(in, covered) || !get64(in, its_size) || its_size != size || covered > length ||
      in.size() < 32 || in.substr(0, 32) != view(checksum))
    return std::nullopt;
  in.remove_prefix(32);
  // restore comes last, so hash is not touched until every other check has passed.
  if (!get64(in, state_size) || state_size != in.size() || !hash.restore(in, covered))
    return std::nullopt;
  return covered;
}

void drop_state(int partial_dir, const std::string &partial) {
  (void)::unlinkat(partial_dir, state_name(partial).c_str(), 0);
}

}  // namespace tolva::receive
