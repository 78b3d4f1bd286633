// The target directory: surveying what is there, writing data into the
// partial area, verifying and moving complete segments.
#include "receive/target.h"

#include <fcntl.h>
#include <dirent.h>
#include <sys/stat.h>

#include <tolva/fs.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "receive/failure.h"
#include "receive/guard.h"
#include "receive/resume_state.h"

namespace tolva::receive {
namespace {

constexpr size_t kHashChunk = 1 << 20;
constexpr mode_t kDefaultMode = 0644;
constexpr const char *kPartial = ".partial";

// Hashes count bytes of fd from byte from into hash. The buffer is only
// made when there is something to read.
void hash_range_into(int fd, uint64_t from, uint64_t count, Sha256 &hash, const std::string &path) {
  if (count == 0) return;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(kHashChunk, count)));
  uint64_t at = 0;
  while (at < count) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), count - at));
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(from + at));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("cannot read", path);
    }
    if (n == 0)
      throw Failure(Failure::kPermanent, path + " ended before byte " + std::to_string(from + count));
    hash.update(buf.data(), static_cast<size_t>(n));
    at += static_cast<uint64_t>(n);
  }
}

void hash_prefix(int fd, uint64_t count, Sha256 &hash, const std::string &path) {
  hash_range_into(fd, 0, count, hash, path);
}

// Size of the regular file name in dir; nullopt when there is none.
// Anything else by that name (a link, a directory) is refused rather than
// overwritten or followed.
std::optional<uint64_t> regular_size(int dir, const std::string &name, const std::string &shown) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::nullopt;
    fail_errno("cannot read the status of", shown);
  }
  if (!S_ISREG(st.st_mode))
    throw Failure(Failure::kPermanent, shown + " is not a regular file; remove it first");
  return static_cast<uint64_t>(st.st_size);
}

void remove_at(int dir, const std::string &name, const std::string &shown) {
  if (::unlinkat(dir, name.c_str(), 0) != 0 && errno != ENOENT) fail_errno("cannot remove", shown);
}

// Writes all count bytes at the start of a new file.
void write_new(int fd, const uint8_t *data, size_t count, const std::string &shown) {
  for (size_t at = 0; at < count;) {
    const ssize_t n = ::pwrite(fd, data + at, count - at, static_cast<off_t>(at));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("cannot write to", shown);
    }
    at += static_cast<size_t>(n);
  }
}

void apply_mtime(int fd, const Segment &s, const std::string &shown) {
  if (!s.mtime) return;
  const struct timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(*s.mtime), 0}};
  if (::futimens(fd, times) != 0) fail_errno("cannot set the time of", shown);
}

std::string mismatch(const Segment &s, const Digest &got) {
  return label(s) + ": checksum mismatch: the data's SHA-256 is " + hex(got) +
         ", the table of contents says " + hex(*s.checksum);
}

mode_t create_mode(const Segment &s) {
  return s.mode ? static_cast<mode_t>(*s.mode & 0777) : kDefaultMode;
}

// Opens a directory below dir that must be a real one, never a link.
Fd open_subdir(int dir, const char *name, const std::string &shown) {
  if (::mkdirat(dir, name, 0755) != 0 && errno != EEXIST)
    fail_errno("cannot create the directory", shown);
  Fd fd(::openat(dir, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    if (errno == ELOOP || errno == ENOTDIR || fd)
      throw Failure(Failure::kPermanent,
                    shown + " is not a directory of its own (a link or a file); remove it first");
    fail_errno("cannot open the directory", shown);
  }
  return fd;
}

}  // namespace

void fail_errno(const std::string &what, const std::string &path) {
  throw Failure(Failure::kPermanent, what + " " + path + ": " + std::strerror(errno));
}

std::string label(const Segment &s) {
  return "segment " + (s.id == s.name || s.name.empty() ? s.id : s.id + " (" + s.name + ")");
}

bool valid_segment_name(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name == kPartial || name == kLockName)
    return false;
  for (char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

bool valid_tree_path(std::string_view path) {
  if (path.empty() || path.front() == '/') return false;
  for (;;) {
    const size_t slash = path.find('/');
    if (!valid_segment_name(path.substr(0, slash))) return false;
    if (slash == std::string_view::npos) return true;
    path.remove_prefix(slash + 1);
  }
}

std::string partial_name(std::string_view path) {
  std::string out;
  for (char c : path) {
    if (c == '%')
      out += "%25";
    else if (c == '/')
      out += "%2F";
    else
      out += c;
  }
  return out;
}

Digest hash_range(int fd, uint64_t at, uint64_t count, const std::string &shown) {
  Sha256 hash;
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(kHashChunk, std::max<uint64_t>(count, 1))));
  for (uint64_t done = 0; done < count;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), count - done));
    const ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(at + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("cannot read", shown);
    }
    if (n == 0) throw Failure(Failure::kPermanent, shown + " ended early");
    hash.update(buf.data(), static_cast<size_t>(n));
    done += static_cast<uint64_t>(n);
  }
  return hash.finish();
}

Fd Target::parent_of(const std::string &path, bool make, std::string &leaf) const {
  if (!valid_tree_path(path))
    throw Failure(Failure::kPermanent, "\"" + path + "\" cannot be a path in the target (path refused)");
  Fd at(::dup(dir_fd_.get()));
  if (!at) fail_errno("cannot open the directory", dir_);
  std::string_view rest(path);
  std::string shown_path = dir_;
  for (size_t slash; (slash = rest.find('/')) != std::string_view::npos;) {
    const std::string part(rest.substr(0, slash));
    rest.remove_prefix(slash + 1);
    shown_path += "/" + part;
    if (make && ::mkdirat(at.get(), part.c_str(), 0755) != 0 && errno != EEXIST)
      fail_errno("cannot create the directory", shown_path);
    Fd next(::openat(at.get(), part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) {
      if (errno == ENOENT && !make) return Fd();
      if (errno == ELOOP || errno == ENOTDIR)
        throw Failure(Failure::kPermanent, shown_path + " is in the way (a link or a file; path refused)");
      fail_errno("cannot open the directory", shown_path);
    }
    at = std::move(next);
  }
  leaf = std::string(rest);
  return at;
}

int Target::parent_dir(const std::string &path, bool make, std::string &leaf, Fd &held) const {
  if (path.find('/') == std::string::npos && valid_segment_name(path)) {
    leaf = path;
    return dir_fd_.get();
  }
  held = parent_of(path, make, leaf);
  return held ? held.get() : -1;
}

Target::Target(std::string dir) {
  if (dir.empty()) throw Failure(Failure::kPermanent, "no target directory given");
  // Shown without its trailing separators ("t/" is shown as "t").
  struct Free {
    void operator()(char *p) const noexcept { pathname_delete(p); }
  };
  std::unique_ptr<char, Free> trimmed(pathname_clone(dir.c_str()));
  pathname_remove_separator(trimmed.get());
  dir_ = trimmed.get();
  // The target itself is the caller's choice and may be a link; what lies
  // inside it is ours.
  if (::mkdir(dir_.c_str(), 0755) != 0 && errno != EEXIST)
    fail_errno("cannot create the directory", dir_);
  dir_fd_ = Fd(::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd_) {
    if (errno == ENOTDIR) throw Failure(Failure::kPermanent, dir_ + " exists and is not a directory");
    fail_errno("cannot open the directory", dir_);
  }
  partial_ = open_subdir(dir_fd_.get(), kPartial, dir_ + "/" + kPartial);
}

std::string Target::absolute() const {
  struct Free {
    void operator()(char *p) const noexcept { std::free(p); }
  };
  const std::unique_ptr<char, Free> real(::realpath(dir_.c_str(), nullptr));
  return real ? std::string(real.get()) : dir_;
}

std::string Target::data_shown(const Segment &s) const {
  return s.into ? s.into->shown : shown(kPartial, s);
}

void Target::note_held(const Segment &s) const {
  if (s.into) store_held(s.into->held.get(), s.part, s.offset, s.into->shown + "%held");
}

std::string Target::shown(std::string_view area, const Segment &s) const {
  std::string out = dir_ + "/";
  if (area.empty()) return out + s.name;
  return out.append(area).append("/") + s.partial;
}

bool Target::listed(const std::string &key, int dir, const std::string &leaf) {
  auto it = listings_.find(key);
  if (it == listings_.end()) {
    std::set<std::string> names;
    const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    DIR *d = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (d == nullptr) {
      if (fd >= 0) ::close(fd);
      return true;  // cannot tell: look at it
    }
    while (const dirent *e = ::readdir(d)) names.insert(e->d_name);
    ::closedir(d);
    it = listings_.emplace(key, std::move(names)).first;
  }
  return it->second.count(leaf) != 0;
}

Found Target::survey(Segment &s, std::string &note) {
  s.complete = false;
  s.offset = 0;
  const std::string done = shown({}, s);
  const std::string part = shown(kPartial, s);
  Found found = Found::kNothing;
  std::string leaf;
  Fd held;
  const int parent = parent_dir(s.name, false, leaf, held);
  const std::string parent_key = s.name.substr(0, s.name.size() - leaf.size());
  if (const auto size = parent >= 0 && listed(parent_key, parent, leaf)
                            ? regular_size(parent, leaf, done)
                            : std::nullopt) {
    std::string why;
    if (*size != s.size) {
      why = "holds " + std::to_string(*size) + " bytes, not " + std::to_string(s.size);
    } else if (s.checksum) {
      Fd fd(::openat(parent, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd) fail_errno("cannot open", done);
      Sha256 hash;
      hash_prefix(fd.get(), *size, hash, done);
      if (hash.finish() != *s.checksum) why = "does not match its checksum";
    }
    if (why.empty()) {
      // A partial file beside a verified one is a leftover; the verified
      // file wins.
      s.drop_partial = true;
      s.complete = true;
      s.offset = s.size;
      return Found::kKept;
    }
    note = done + " " + why + "; fetching it again";
    s.drop_complete = true;
    found = Found::kRefetch;
  }
  if (const auto size = listed(kPartial, partial_.get(), s.partial)
                            ? regular_size(partial_.get(), s.partial, part)
                            : std::nullopt) {
    if (*size > s.size) {
      note = part + " holds " + std::to_string(*size) + " bytes, more than the segment's " +
             std::to_string(s.size) + "; fetching it again";
      s.drop_partial = true;
      return Found::kRefetch;
    }
    // An empty one is no prefix to keep: it goes, so that nothing of a
    // segment at offset 0 is on disk once the run goes ahead.
    if (*size == 0) {
      s.drop_partial = true;
      return found;
    }
    s.offset = *size;
    return Found::kResumed;
  }
  return found;
}

void Target::settle(Segment &s) {
  if (s.drop_complete) {
    std::string leaf;
    Fd held;
    const int parent = parent_dir(s.name, false, leaf, held);
    if (parent >= 0) remove_at(parent, leaf, shown({}, s));
  }
  if (s.drop_partial) {
    remove_at(partial_.get(), s.partial, shown(kPartial, s));
    drop_state(partial_.get(), s.partial);
  }
  s.drop_complete = s.drop_partial = false;
}

void Target::open_partial(Segment &s) {
  if (s.fd) return;
  const mode_t mode = create_mode(s);
  if (s.offset == 0 && !s.into) {
    // Nothing of it is on disk (the survey saw to that): a file made new
    // is the one opened, empty and with its mode as asked, and needs no
    // look at its status. One that is there after all is taken as below.
    Fd fd(::openat(partial_.get(), s.partial.c_str(),
                   O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (fd) {
      s.fd = std::move(fd);
      s.hash = std::make_unique<Sha256>();
      s.hashed = s.saved = 0;
      s.created = true;
      return;
    }
    if (errno != EEXIST) fail_errno("cannot open", shown(kPartial, s));
  }
  const std::string part = data_shown(s);
  const std::string &file = s.into ? s.into->name : s.partial;
  Fd fd(::openat(partial_.get(), file.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    if (errno == ELOOP)
      throw Failure(Failure::kPermanent, part + " is a link; remove it first");
    fail_errno("cannot open", part);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail_errno("cannot read the status of", part);
  if (!S_ISREG(st.st_mode))
    throw Failure(Failure::kPermanent, part + " is not a regular file; remove it first");
  // What the survey saw is what was opened: a file swapped in between is
  // not taken for the prefix.
  if (static_cast<uint64_t>(st.st_size) != (s.into ? s.into->size : s.offset))
    throw Failure(Failure::kInterrupted, part + " changed while it was being opened");
  auto hash = std::make_unique<Sha256>();
  if (s.checksum) {
    // What an earlier run hashed need not be read again: its saved state
    // goes on from where it stopped, and only the bytes after it are read.
    uint64_t from = 0;
    if (s.offset > 0)
      from = load_state(partial_.get(), s.partial, s.offset, s.size, *s.checksum, *hash).value_or(0);
    hash_range_into(fd.get(), s.base + from, s.offset - from, *hash, part);
    s.hashed = s.offset;
    s.saved = from;
  }
  s.fd = std::move(fd);
  s.hash = std::move(hash);
}

void Target::write(Segment &s, const uint8_t *data, size_t count) {
  open_partial(s);
  while (count > 0) {
    const ssize_t n = ::pwrite(s.fd.get(), data, count, data_at(s, s.offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail_errno("cannot write to", data_shown(s));
    }
    data += n;
    count -= static_cast<size_t>(n);
    s.offset += static_cast<uint64_t>(n);
  }
  note_held(s);
}

void Target::restart(Segment &s) {
  // No state of the old bytes may be saved after it is dropped.
  wait_saved();
  open_partial(s);
  // A part received whole keeps its place in the file: only its count goes.
  if (!s.into && ::ftruncate(s.fd.get(), 0) != 0) fail_errno("cannot empty", shown(kPartial, s));
  // The digest state saved for the old bytes is of no use any more.
  drop_state(partial_.get(), s.partial);
  s.offset = s.hashed = s.saved = s.pending = 0;
  note_held(s);
  s.pending_state.clear();
  s.hash = std::make_unique<Sha256>();
}

namespace {

// The bytes [from, to) of s on the disk (their writeback began earlier).
bool flushed(const Segment &s, off_t at, uint64_t from, uint64_t to) {
  return to <= from ||
         ::sync_file_range(s.fd.get(), at, static_cast<off_t>(to - from),
                           SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE |
                               SYNC_FILE_RANGE_WAIT_AFTER) == 0;
}

}  // namespace

void Target::save_pending(Segment &s) {
  if (!s.pending_state.empty() && s.pending > s.saved &&
      flushed(s, data_at(s, s.saved), s.saved, s.pending)) {
    Sha256 at_pending;
    if (at_pending.restore(s.pending_state, s.pending)) {
      receive::save_state(partial_.get(), s.partial, s.pending, s.size, *s.checksum, at_pending,
                          shown(kPartial, s) + "%state");
      s.saved = s.pending;
    }
  }
}

bool Target::save_state(Segment &s, bool stopping) noexcept {
  if (!s.fd || !s.hash || !s.checksum || s.complete || s.failed) return true;
  try {
    if (!stopping) return checkpoint(s, s.hash->state(), s.hashed);
    wait_saved();
    save_pending(s);
    // A short run has no checkpoint behind it: its few bytes are flushed
    // now.
    if (s.pending_state.empty() && s.hashed > s.saved &&
        flushed(s, data_at(s, s.saved), s.saved, s.hashed)) {
      receive::save_state(partial_.get(), s.partial, s.hashed, s.size, *s.checksum, *s.hash,
                          shown(kPartial, s) + "%state");
      s.saved = s.hashed;
    }
    return true;
  } catch (...) {
    return false;
  }
}

bool Target::checkpoint(Segment &s, std::string state, uint64_t at) noexcept {
  if (!s.fd || !s.hash || !s.checksum || s.complete || s.failed || at <= s.pending ||
      at > s.hashed)
    return true;
  try {
    StateSaver::Job job;
    job.fd = Fd(::fcntl(s.fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!job.fd) return false;
    job.write_at = data_at(s, s.pending);
    job.write_count = at - s.pending;
    if (!s.pending_state.empty() && s.pending > s.saved) {
      job.save = true;
      job.flush_at = data_at(s, s.saved);
      job.flush_count = s.pending - s.saved;
      job.state = std::move(s.pending_state);
      job.covered = s.pending;
      job.partial = s.partial;
      job.size = s.size;
      job.checksum = *s.checksum;
      job.shown = shown(kPartial, s) + "%state";
      // As good as saved: nothing here saves it again.
      s.saved = s.pending;
    }
    s.pending_state = std::move(state);
    s.pending = at;
    if (!saver_) saver_ = std::make_unique<StateSaver>(partial_.get());
    saver_->add(std::move(job));
    return true;
  } catch (...) {
    return false;
  }
}

void Target::wait_saved() noexcept {
  if (saver_) saver_->wait();
}

void Target::tidy() noexcept {
  wait_saved();
  (void)::unlinkat(dir_fd_.get(), kPartial, AT_REMOVEDIR);
}

void Target::release(Segment &s) {
  s.fd.reset();
  s.hash.reset();
}

bool Target::finish(Segment &s, std::string &why) {
  // Its state is dropped below: none may be saved after that.
  if (s.pending > 0) wait_saved();
  const std::string part = data_shown(s);
  // Not open yet when the segment held all its bytes before this run wrote
  // anything (a partial file complete when the last run stopped, or an
  // empty segment).
  open_partial(s);
  // A file this run made holds what it wrote, with the mode it was made
  // with; one found on disk is looked at.
  struct stat st {};
  uint64_t held = s.offset;
  if (!s.created) {
    if (::fstat(s.fd.get(), &st) != 0) fail_errno("cannot read the status of", part);
    // A part received whole holds what its record says, in a file of the
    // whole file's size.
    if (!s.into) held = static_cast<uint64_t>(st.st_size);
  }
  why.clear();
  if (held != s.size || (s.into && static_cast<uint64_t>(st.st_size) != s.into->size)) {
    why = part + " holds " + std::to_string(held) + " bytes" + (s.into ? " of " + label(s) : "") +
          ", not " + std::to_string(s.size);
  } else if (s.checksum) {
    const Digest got = s.hash->finish();
    if (got != *s.checksum) why = mismatch(s, got);
  }
  if (s.into) return finish_part(s, why);
  // A state is on disk only for a file found there or one checkpointed.
  if (!s.created || s.saved > 0 || s.pending > 0) drop_state(partial_.get(), s.partial);
  if (!why.empty()) {
    release(s);
    remove_at(partial_.get(), s.partial, part);
    s.offset = 0;
    return false;
  }
  // Never wider than asked for: the "mode" bits, or 0644 (and the umask at
  // creation); never setuid, setgid or sticky.
  const mode_t allowed = create_mode(s);
  if (!s.created && (st.st_mode & 07777) != (st.st_mode & allowed) &&
      ::fchmod(s.fd.get(), st.st_mode & allowed) != 0)
    fail_errno("cannot set the mode of", part);
  apply_mtime(s.fd.get(), s, part);
  release(s);
  std::string leaf;
  Fd parent_held;
  const int parent = parent_dir(s.name, true, leaf, parent_held);
  if (::renameat(partial_.get(), s.partial.c_str(), parent, leaf.c_str()) != 0)
    fail_errno("cannot move into place", part);
  s.complete = true;
  return true;
}

// A verified part stays where it is, its digest state too: a run stopped
// before the last part verifies it again from that state, not from its
// first byte. The file takes its mode, time and place once every part is
// there (join.h). One that does not match is fetched again into its place.
bool Target::finish_part(Segment &s, std::string &why) {
  release(s);
  if (!why.empty()) {
    drop_state(partial_.get(), s.partial);
    s.offset = 0;
    note_held(s);
    return false;
  }
  s.complete = true;
  return true;
}

bool Target::link_unnamed(const Segment &s, int fd, int dir, const std::string &leaf) {
  // An unnamed file is named through its entry in /proc: linking the
  // descriptor itself takes a privilege a receiver need not have.
  char self[40];
  std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
  if (::linkat(AT_FDCWD, self, dir, leaf.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
  if (errno == ENOENT) {
    // No /proc here: files are named as they are made from now on.
    unnamed_ = false;
    return false;
  }
  if (errno != EEXIST) fail_errno("cannot move into place", shown({}, s));
  // Something took the name since the survey: replaced, as a move does,
  // through a name in the partial area.
  const std::string part = shown(kPartial, s);
  if (::linkat(AT_FDCWD, self, partial_.get(), s.partial.c_str(), AT_SYMLINK_FOLLOW) != 0)
    fail_errno("cannot move into place", part);
  if (::renameat(partial_.get(), s.partial.c_str(), dir, leaf.c_str()) != 0)
    fail_errno("cannot move into place", part);
  return true;
}

bool Target::verify_whole(const Segment &s, const uint8_t *data, size_t count,
                          std::string &why) const {
  why.clear();
  if (count != s.size) {
    why = label(s) + ": " + std::to_string(count) + " bytes arrived, not " + std::to_string(s.size);
    return false;
  }
  if (s.checksum) {
    Sha256 hash;
    hash.update(data, count);
    const Digest got = hash.finish();
    if (got != *s.checksum) {
      why = mismatch(s, got);
      return false;
    }
  }
  return true;
}

void Target::place(const Segment &s, const uint8_t *data, size_t count) {
  const mode_t mode = create_mode(s);
  std::string leaf;
  Fd held;
  const int dir = parent_dir(s.name, true, leaf, held);
  if (unnamed_) {
    Fd fd(::openat(dir, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (fd) {
      const std::string done = shown({}, s);
      write_new(fd.get(), data, count, done);
      apply_mtime(fd.get(), s, done);
      if (link_unnamed(s, fd.get(), dir, leaf)) return;
    } else if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) {
      unnamed_ = false;  // the file system makes none
    } else {
      fail_errno("cannot create a file in the directory of", shown({}, s));
    }
  }
  // In the partial area under its own name, then moved: a run stopped in
  // between leaves a prefix there, as for a segment of many pieces.
  const std::string part = shown(kPartial, s);
  Fd fd(::openat(partial_.get(), s.partial.c_str(),
                 O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) fail_errno("cannot open", part);
  write_new(fd.get(), data, count, part);
  apply_mtime(fd.get(), s, part);
  fd.reset();
  if (::renameat(partial_.get(), s.partial.c_str(), dir, leaf.c_str()) != 0)
    fail_errno("cannot move into place", part);
}

}  // namespace tolva::receive
