// The target directory of tolva receive: surveying what is there, writing
// data into the partial area, verifying and moving complete segments.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "common.h"
#include "receive.h"

namespace tolva_cli {
namespace {

// Keeps the segments of a distribution on disk so that a stopped receive can go on from the bytes
// it has. For a segment the order is survey(), which sets the starting offset, then write() as
// data arrives, then finish(), which checks the data and renames the file out of .partial. The
// Segment carries offset, descriptor and hash from call to call. write() hands its bytes to a
// HashPipe, whose worker thread computes the SHA-256 while the caller goes on writing, so finish()
// has to wait for that thread before it reads the digest.
constexpr size_t kHashChunk = 1 << 20;

// errno is read here, so nothing that could change it may come between the failing call and this
// one.
[[noreturn]] void fail_errno(const std::string &what, const std::string &path) {
  throw Failure(what + " " + path + ": " + std::strerror(errno));
}

// An existing directory is fine, and so is a symbolic link to one, since stat follows links.
// Parents are not created: a missing one ends in fail_errno.
void make_dir(const std::string &path) {
  if (::mkdir(path.c_str(), 0755) == 0 || errno == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return;
    throw Failure(path + " exists and is not a directory");
  }
  fail_errno("cannot create the directory", path);
}

// The digest of the first count bytes of fd, read from the start.
void hash_prefix(int fd, uint64_t count, Sha256 &hash, const std::string &path) {
  std::vector<uint8_t> buf(kHashChunk);
  uint64_t at = 0;
  while (at < count) {
    // The last read is cut to what remains, so bytes past count never enter the digest.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), count - at));
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("cannot read", path);
    }
    if (n == 0) throw Failure(path + " ended before byte " + std::to_string(count));
    hash.update(buf.data(), static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
}

// Size of a regular file; nullopt when there is none. Anything else by
// that name is refused rather than overwritten.
std::optional<uint64_t> regular_size(const std::string &path) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused even when it points to a regular
  // file.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail_errno("cannot read the status of", path);
  }
  if (!S_ISREG(st.st_mode)) throw Failure(path + " is not a regular file; remove it first");
  return static_cast<uint64_t>(st.st_size);
}

void remove_file(const std::string &path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail_errno("cannot remove", path);
}

}  // namespace

// ---- Sha256 ---------------------------------------------------------------

struct Sha256::Impl {
  EVP_MD_CTX *ctx = EVP_MD_CTX_new();
  ~Impl() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : impl_(std::make_unique<Impl>()) {
  // impl_ is already built when this throws, so its destructor still frees the context.
  if (impl_->ctx == nullptr || EVP_DigestInit_ex(impl_->ctx, EVP_sha256(), nullptr) != 1)
    throw Failure("cannot set up SHA-256");
}

Sha256::~Sha256() = default;

void Sha256::update(const void *data, size_t count) {
  if (EVP_DigestUpdate(impl_->ctx, data, count) != 1) throw Failure("SHA-256 failed");
}

Digest Sha256::finish() {
  Digest d{};
  unsigned int n = 0;
  if (EVP_DigestFinal_ex(impl_->ctx, d.data(), &n) != 1 || n != d.size())
    throw Failure("SHA-256 failed");
  return d;
}

std::string hex(const Digest &d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    // High half first: the byte 0xa7 gives "a", then "7".
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// ---- HashPipe -------------------------------------------------------------

namespace {
constexpr size_t kChunk = 1 << 20;
// A full queue makes flush() wait, which bounds memory when hashing is slower than receiving: four
// chunks queued, one being hashed and one being filled.
constexpr size_t kQueued = 4;
}  // namespace

// The thread enters work() at once and uses the mutex, the condition and the queue, so worker_
// must be initialized after them.
HashPipe::HashPipe() : worker_([this] { work(); }) {}

// Queued chunks are dropped, but one already being hashed is finished before join() returns. The
// Sha256 objects must live until then.
HashPipe::~HashPipe() {
  {
    std::lock_guard lock(mutex_);
    stop_ = true;
    queue_.clear();
  }
  changed_.notify_all();
  worker_.join();
}

void HashPipe::work() {
  std::unique_lock lock(mutex_);
  for (;;) {
    changed_.wait(lock, [this] { return stop_ || !queue_.empty(); });
    if (stop_) return;
    Chunk chunk = std::move(queue_.front());
    queue_.pop_front();
    // Set before the lock is released; otherwise drain() could see an empty queue and return while
    // this chunk is still being hashed.
    busy_ = true;
    lock.unlock();
    // EVP_DigestUpdate on a set-up SHA-256 context does not fail; a
    // failure would surface as a mismatch rather than end the thread.
    try {
      chunk.hash->update(chunk.bytes.data(), chunk.bytes.size());
    } catch (...) {
    }
    chunk.bytes.clear();
    lock.lock();
    spare_.push_back(std::move(chunk.bytes));
    busy_ = false;
    // The worker, flush() and drain() wait on one condition for different things, so all of them
    // are woken and each tests its own.
    changed_.notify_all();
  }
}

void HashPipe::flush() {
  // current_ is used without the lock, here and in update(), so one thread at a time may feed the
  // pipe.
  if (current_.bytes.empty()) return;
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queue_.size() < kQueued; });
  queue_.push_back(std::move(current_));
  current_ = Chunk{};
  // Takes back a buffer the worker has emptied, which keeps its capacity and saves a new
  // allocation for each chunk.
  if (!spare_.empty()) {
    current_.bytes = std::move(spare_.back());
    spare_.pop_back();
  }
  lock.unlock();
  changed_.notify_all();
}

void HashPipe::update(Sha256 &hash, const uint8_t *data, size_t count) {
  // A chunk belongs to a single hash, so a change of segment sends off what was collected. The
  // bytes are copied, and the caller may reuse its buffer on return.
  if (current_.hash != &hash) flush();
  current_.hash = &hash;
  if (current_.bytes.capacity() < kChunk) current_.bytes.reserve(kChunk);
  current_.bytes.insert(current_.bytes.end(), data, data + count);
  if (current_.bytes.size() >= kChunk) flush();
}

void HashPipe::drain() {
  flush();
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [this] { return queue_.empty() && !busy_; });
}

// ---- Fd -------------------------------------------------------------------

Fd &Fd::operator=(Fd &&other) noexcept {
  // Without this test, assigning a descriptor to itself would close it and then keep its number.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// ---- Target ---------------------------------------------------------------

bool valid_segment_name(std::string_view name) {
  // The name becomes one component of a path: "a/b" or ".." would lead elsewhere, and ".partial"
  // is the working directory's own name. Bytes from 0x80 up pass, so UTF-8 names do; compared as a
  // signed char they would be negative and fall below 0x20.
  if (name.empty() || name == "." || name == ".." || name == ".partial") return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

Target::Target(std::string dir) : dir_(std::move(dir)) {
  while (dir_.size() > 1 && dir_.back() == '/') dir_.pop_back();
  make_dir(dir_);
  partial_dir_ = dir_ + "/.partial";
  make_dir(partial_dir_);
}

std::string Target::complete_path(const Segment &s) const { return dir_ + "/" + s.name; }
std::string Target::partial_path(const Segment &s) const { return partial_dir_ + "/" + s.name; }

// For a segment of 1000 bytes, a partial file of 400 sets the offset to 400 and gives kResumed,
// while one of 1200 is removed and gives kRefetch. One of exactly 1000 is also kResumed, and
// finish() then checks it. Without a checksum, the right size is enough to keep a complete file.
Found Target::survey(Segment &s, std::string &note) {
  s.complete = false;
  s.offset = 0;
  const std::string done = complete_path(s);
  const std::string part = partial_path(s);
  Found found = Found::kNothing;
  if (const auto size = regular_size(done)) {
    std::string why;
    if (*size != s.size) {
      why = "holds " + std::to_string(*size) + " bytes, not " + std::to_string(s.size);
    } else if (s.checksum) {
      Fd fd(::open(done.c_str(), O_RDONLY | O_CLOEXEC));
      if (!fd) fail_errno("cannot open", done);
      Sha256 hash;
      hash_prefix(fd.get(), *size, hash, done);
      if (hash.finish() != *s.checksum) why = "does not match its checksum";
    }
    if (why.empty()) {
      // A partial file beside a verified one is a leftover of a copy made
      // by hand; the verified file wins.
      remove_file(part);
      s.complete = true;
      s.offset = s.size;
      return Found::kKept;
    }
    note = done + " " + why + "; fetching it again";
    remove_file(done);
    found = Found::kRefetch;
  }
  if (const auto size = regular_size(part)) {
    if (*size > s.size) {
      note = part + " holds " + std::to_string(*size) + " bytes, more than the segment's " +
             std::to_string(s.size) + "; fetching it again";
      remove_file(part);
      return Found::kRefetch;
    }
    s.offset = *size;
    return *size > 0 ? Found::kResumed : found;
  }
  return found;
}

void Target::open_partial(Segment &s, const std::string &part) {
  if (s.fd) return;
  Fd fd(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644));
  if (!fd) fail_errno("cannot open", part);
  // The bytes of earlier runs are hashed first, so the final digest covers the whole segment. fd
  // and hash are stored last: if reading fails, the segment still counts as not open.
  auto hash = std::make_unique<Sha256>();
  if (s.checksum) hash_prefix(fd.get(), s.offset, *hash, part);
  s.fd = std::move(fd);
  s.hash = std::move(hash);
}

void Target::write(Segment &s, const uint8_t *data, size_t count) {
  const std::string part = partial_path(s);
  open_partial(s, part);
  while (count > 0) {
    const ssize_t n = ::pwrite(s.fd.get(), data, count, static_cast<off_t>(s.offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("cannot write to", part);
    }
    // Only the bytes pwrite took are hashed and counted. If it takes 60 of 100, the offset grows
    // by 60 and the next round writes the other 40, so file, digest and offset stay in step.
    if (s.checksum) pipe_.update(*s.hash, data, static_cast<size_t>(n));
    data += n;
    count -= static_cast<size_t>(n);
    s.offset += static_cast<uint64_t>(n);
  }
}

bool Target::finish(Segment &s, std::string &why) {
  const std::string part = partial_path(s);
  // Not open yet when the segment was complete before this run wrote
  // anything: a partial file that had all its bytes when the last run
  // stopped, or an empty segment.
  open_partial(s, part);
  struct stat st {};
  if (::fstat(s.fd.get(), &st) != 0) fail_errno("cannot read the status of", part);
  why.clear();
  if (static_cast<uint64_t>(st.st_size) != s.size) {
    why = part + " holds " + std::to_string(st.st_size) + " bytes, not " + std::to_string(s.size);
  } else if (s.checksum) {
    pipe_.drain();
    const Digest got = s.hash->finish();
    if (got != *s.checksum)
      why = "segment " + s.id + " (" + s.name + "): checksum mismatch: the data's SHA-256 is " +
            hex(got) + ", the table of contents says " + hex(*s.checksum);
  }
  s.fd = Fd();
  // On a size mismatch the drain above was skipped, and queued chunks may still point at this
  // hash. Freeing it before they are done would leave the worker using freed memory.
  pipe_.drain();
  s.hash.reset();
  // A digest does not tell which bytes are wrong, so the whole partial file goes. With fd cleared
  // and offset 0, the next write() starts a new file and a new hash.
  if (!why.empty()) {
    remove_file(part);
    s.offset = 0;
    return false;
  }
  // Comes after the checks, so a file that failed them does not appear under its final name.
  if (::rename(part.c_str(), complete_path(s).c_str()) != 0)
    fail_errno("cannot move into place", part);
  s.complete = true;
  return true;
}

}  // namespace tolva_cli
