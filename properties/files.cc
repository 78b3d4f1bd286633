// properties/files.cc - property lists in files, with and without a leading
// length.
//
// Each operation runs in a try frame of its own and registers what it makes
// (encoded bytes, read buffers, open files, a temporary) the moment it has
// it, so an error passing through releases everything and reaches the
// caller unchanged.
//
// Saves never truncate the target. They encode first, write a temporary
// next to the target and rename it over the target, so a failed encoding, a
// failed write or a crash leaves the old file whole. Loads take the size
// and the bytes from the one file they opened, so a save renaming a new
// version into place meanwhile never makes them fail: they read the version
// they opened. Whether the temporary and its directory are flushed to disk
// before and after the rename is set by TOLVA_SYNC_SAVES (see should_sync).

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <tolva/fs.h>
#include <tolva/properties.h>
#include <tolva/types.h>
#include <zel/except.h>
#include <zel/memory.h>
#include <zel/os.h>

#include "frame/raise.h"
#include "fs/file.h"
#include "fs/io.h"
#include "properties/load_at.h"

namespace {

const rt_typecode *const kPropertiesTc =
    &TC_ZEL_Tolva2__sequence_Property_Properties;

constexpr uint32_t kLengthSize = 4;

// Registers release(block) with the innermost frame, which every caller here
// has just opened. Should the registration itself run out of memory, the
// runtime releases the block at once before raising, so nothing escapes.
void hold(void *block, rt_release_fn release) { rt_ex_delegate(block, release); }

void release_file(void *block) { file_delete(static_cast<file *>(block)); }

struct Encoded {
  uint8_t *bytes;
  uint32_t count;
};

Encoded encode_held(const Properties *list) {
  Encoded encoded{nullptr, 0};
  properties_encode(kPropertiesTc, list, &encoded.bytes, &encoded.count);
  hold(encoded.bytes, &rt_free);
  return encoded;
}

// The length field is little-endian on every host, written and read byte
// by byte, so files move between machines of either byte order.
void write_with_length(file *f, const Encoded &encoded) {
  const uint32_t n = encoded.count;
  const uint8_t field[kLengthSize] = {
      static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8),
      static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 24)};
  file_write(f, field, kLengthSize);
  file_write(f, encoded.bytes, encoded.count);
}

uint32_t length_of(const uint8_t (&field)[kLengthSize]) {
  return static_cast<uint32_t>(field[0]) |
         static_cast<uint32_t>(field[1]) << 8 |
         static_cast<uint32_t>(field[2]) << 16 |
         static_cast<uint32_t>(field[3]) << 24;
}

// ---- saving through a temporary --------------------------------------------

// TOLVA_SYNC_SAVES unset, empty or "0": a save survives the crash of the
// process (the rename is atomic) but not necessarily a power cut. Any other
// value: the temporary is flushed before the rename and the directory after
// it, so a save that returned survives a power cut too.
bool should_sync() {
  const char *setting = os_getenv("TOLVA_SYNC_SAVES");
  return setting != nullptr && setting[0] != '\0' &&
         std::string_view(setting) != "0";
}

// Temporaries are ".tolva.<pid>.<tid>.<n>.tmp" in the target's directory,
// opened through a descriptor of that directory: at most 40 bytes, so a
// temporary fits wherever its target does, however long the target's name
// or path. pid and tid keep processes and threads apart (a thread saves one
// file at a time); n counts past names already taken, by a killed process
// that had the same pid or by whoever planted a file or a link there.
// Hidden and ending in ".tmp", they match none of the names that listings
// look for (status files, depot files).
constexpr std::string_view kTemporaryPrefix = ".tolva.";
constexpr std::string_view kTemporarySuffix = ".tmp";
constexpr int kAttempts = 100;

std::string temporary_name(pid_t pid, pid_t tid, int number) {
  std::string name(kTemporaryPrefix);
  name += std::to_string(pid);
  name += '.';
  name += std::to_string(tid);
  name += '.';
  name += std::to_string(number);
  name += kTemporarySuffix;
  return name;
}

// The pid of a temporary's name; 0 for any other name.
pid_t temporary_owner(std::string_view name) {
  const std::size_t fixed = kTemporaryPrefix.size() + kTemporarySuffix.size();
  if (name.size() <= fixed ||
      name.substr(0, kTemporaryPrefix.size()) != kTemporaryPrefix ||
      name.substr(name.size() - kTemporarySuffix.size()) != kTemporarySuffix) {
    return 0;
  }
  std::string_view rest = name.substr(kTemporaryPrefix.size(), name.size() - fixed);
  // pid, tid and number, separated by dots.
  pid_t numbers[3] = {};
  for (int i = 0; i < 3; ++i) {
    if (i > 0) {
      if (rest.empty() || rest.front() != '.') return 0;
      rest.remove_prefix(1);
    }
    const char *first = rest.data();
    const auto [end, error] = std::from_chars(first, first + rest.size(), numbers[i]);
    if (error != std::errc() || end == first || numbers[i] < 0) return 0;
    rest.remove_prefix(static_cast<std::size_t>(end - first));
  }
  return rest.empty() && numbers[1] > 0 ? numbers[0] : 0;
}

// Temporaries of saves that were killed are removed by a later save into
// the same directory. Reading a directory costs time in proportion to its
// entries (about 0.5 ms for 1,000), and status files are saved often, so a
// process sweeps a directory on its first save there and then at most once
// every kSweepInterval. A temporary is removed only when its process is
// gone; our own pid's and a live process's are left to them.
constexpr auto kSweepInterval = std::chrono::seconds(10);
constexpr std::size_t kSweepsKept = 16;

struct Sweep {
  dev_t device;
  ino_t inode;
  std::chrono::steady_clock::time_point when;
};

bool sweep_due(int directory_fd) {
  struct stat status {};
  if (::fstat(directory_fd, &status) != 0) {
    return false;
  }
  static std::mutex mutex;
  static std::vector<Sweep> sweeps;
  static pid_t owner = 0;
  const auto now = std::chrono::steady_clock::now();
  const std::lock_guard<std::mutex> lock(mutex);
  // A forked child has swept nothing yet, whatever its parent did.
  if (owner != ::getpid()) {
    owner = ::getpid();
    sweeps.clear();
  }
  for (Sweep &sweep : sweeps) {
    if (sweep.device == status.st_dev && sweep.inode == status.st_ino) {
      if (now - sweep.when < kSweepInterval) {
        return false;
      }
      sweep.when = now;
      return true;
    }
  }
  if (sweeps.size() == kSweepsKept) {
    sweeps.erase(std::min_element(
        sweeps.begin(), sweeps.end(),
        [](const Sweep &a, const Sweep &b) { return a.when < b.when; }));
  }
  sweeps.push_back({status.st_dev, status.st_ino, now});
  return true;
}

void sweep_dead_temporaries(int directory_fd) {
  if (!sweep_due(directory_fd)) {
    return;
  }
  // A description of its own: the directory's descriptor stays ours.
  const int listing =
      ::openat(directory_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (listing == -1) {
    return;
  }
  DIR *entries = ::fdopendir(listing);
  if (entries == nullptr) {
    ::close(listing);
    return;
  }
  const pid_t self = ::getpid();
  while (const dirent *entry = ::readdir(entries)) {
    const pid_t owner = temporary_owner(entry->d_name);
    if (owner == 0 || owner == self) {
      continue;
    }
    // EPERM means a live process of another user: not ours to judge.
    if (::kill(owner, 0) == -1 && errno == ESRCH) {
      ::unlinkat(directory_fd, entry->d_name, 0);
    }
  }
  ::closedir(entries);
}

// The temporary of one save. It is removed when the frame ends unless the
// rename made it the target. Allocated before the file is created, so that
// from the moment the file exists nothing can fail before it is registered.
struct Temporary {
  int directory_fd;
  int32_t exists;
  char name[64];
  char *base;  // the target's name in the directory
};

void release_temporary(void *block) {
  auto *temporary = static_cast<Temporary *>(block);
  if (temporary->exists != 0) {
    ::unlinkat(temporary->directory_fd, temporary->name, 0);
  }
  if (temporary->directory_fd != -1) {
    ::close(temporary->directory_fd);
  }
  rt_free(temporary->base);
  rt_free(temporary);
}

struct Target {
  Temporary *temporary;
  file *f;
};

// Creates the temporary for path, exclusively and never through a link. A
// failure is reported as the failure to create path itself (message 12
// with errno), which is what the caller asked for; every later message
// about the record names path as well.
Target create_temporary(const char *path) {
  if (path == nullptr) {
    tolva::raise(12, path, EFAULT);
  }
  const std::string_view text(path);
  const auto slash = text.rfind('/');
  const std::string_view base =
      slash == std::string_view::npos ? text : text.substr(slash + 1);
  if (base.empty()) {
    tolva::raise(12, path, text.empty() ? ENOENT : EISDIR);
  }
  std::string directory;
  if (slash == std::string_view::npos) {
    directory = ".";
  } else if (slash == 0) {
    directory = "/";
  } else {
    directory = text.substr(0, slash);
  }
  auto *temporary =
      static_cast<Temporary *>(rt_calloc(1, sizeof(Temporary)));
  temporary->directory_fd = -1;
  hold(temporary, &release_temporary);
  temporary->base = rt_strdup(std::string(base).c_str());
  temporary->directory_fd =
      ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (temporary->directory_fd == -1) {
    tolva::raise(12, path, errno);
  }
  sweep_dead_temporaries(temporary->directory_fd);
  const pid_t pid = ::getpid();
  const pid_t tid = ::gettid();
  for (int number = 0;; ++number) {
    const std::string name = temporary_name(pid, tid, number);
    std::snprintf(temporary->name, sizeof temporary->name, "%s", name.c_str());
    int error = 0;
    // O_EXCL: a name already there (a file, or a link planted to make us
    // write elsewhere) is never opened; O_NOFOLLOW says the same twice.
    // O_CLOEXEC: the descriptor must not outlive an exec in another thread.
    file *f = tolva::fs::try_create_at(
        temporary->directory_fd, temporary->name,
        O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600, path,
        &error);
    if (f != nullptr) {
      temporary->exists = 1;
      hold(f, &release_file);
      return {temporary, f};
    }
    if (error != EEXIST || number + 1 == kAttempts) {
      tolva::raise(12, path, error);
    }
  }
}

// Makes the written temporary the target.
void commit(const Target &target, const char *path, uint32_t written,
            bool sync) {
  if (sync && ::fsync(target.f->descriptor) != 0) {
    tolva::raise(21, path, written);
  }
  // Closing first: a write error reported only at close must stop the
  // rename, not follow it.
  file_close(target.f);
  Temporary *temporary = target.temporary;
  if (::renameat(temporary->directory_fd, temporary->name,
                 temporary->directory_fd, temporary->base) != 0) {
    tolva::raise(122, path);
  }
  temporary->exists = 0;
  if (sync) {
    // The new content is in place whatever this gives; some file systems
    // refuse to flush a directory, and that must not fail a save that is
    // done.
    ::fsync(temporary->directory_fd);
  }
}

}  // namespace

// ---- reading and writing open files ----------------------------------------

TOLVA_API void properties_write(const Properties *list, file *f) {
  zel::TryFrame frame;
  write_with_length(f, encode_held(list));
}

// Codes of message 19 when no call failed: the file ended before the bytes
// its layout promised (ENODATA), or its size is not the one its length
// field gives (EBADMSG). errno would hold whatever an earlier call left.
constexpr int kEndedEarly = ENODATA;
constexpr int kNotItsLength = EBADMSG;

using tolva::props::kLargestListFile;

// Opens path for a load: a FIFO or device never makes the open wait, and
// anything but a regular file is refused as a file that cannot be opened.
file *open_for_load(const char *path) {
  int error = 0;
  file *f = tolva::fs::try_open_regular(path, 0, &error);
  if (f == nullptr) {
    tolva::raise(11, path);
  }
  return f;
}

TOLVA_API void properties_read(Properties *list, file *f) {
  zel::TryFrame frame;
  if (f == nullptr) {
    tolva::raise(18);
  }
  uint8_t field[kLengthSize] = {};
  if (tolva::fs::read_fully(f, field, kLengthSize) < kLengthSize) {
    tolva::raise(19, f->path, kLengthSize, kEndedEarly);
  }
  const uint32_t length = length_of(field);
  // The size is checked before anything is allocated: a damaged or hostile
  // length field must not make us allocate more than the file holds.
  const int32_t size = tolva::fs::size_of(f);
  if (static_cast<int64_t>(size) != static_cast<int64_t>(length) + kLengthSize) {
    tolva::raise(19, f->path, length, kNotItsLength);
  }
  if (size > kLargestListFile) {
    tolva::raise(19, f->path, length, EFBIG);
  }
  void *bytes = rt_malloc(length);
  hold(bytes, &rt_free);
  if (tolva::fs::read_fully(f, bytes, length) != length) {
    tolva::raise(19, f->path, length, kEndedEarly);
  }
  properties_decode(kPropertiesTc, bytes, length, list);
}

TOLVA_API void properties_read_without_len(Properties *list, file *f) {
  zel::TryFrame frame;
  if (f == nullptr) {
    tolva::raise(18);
  }
  const int32_t size = tolva::fs::size_of(f);
  if (size > kLargestListFile) {
    tolva::raise(19, f->path, size, EFBIG);
  }
  void *bytes = rt_malloc(static_cast<size_t>(size));
  hold(bytes, &rt_free);
  // Only the bytes actually read are decoded: should the file shrink under
  // us (rewritten in place rather than replaced), the rest of the buffer
  // holds nothing to decode, and the codec then reports the truncation.
  const std::size_t got =
      tolva::fs::read_fully(f, bytes, static_cast<std::size_t>(size));
  properties_decode(kPropertiesTc, bytes, static_cast<uint32_t>(got), list);
}

// ---- files by path ------------------------------------------------------------

TOLVA_API void properties_save(const Properties *list, const char *path) {
  zel::TryFrame frame;
  const bool sync = should_sync();
  const Encoded encoded = encode_held(list);
  const Target target = create_temporary(path);
  write_with_length(target.f, encoded);
  commit(target, path, encoded.count + kLengthSize, sync);
}

TOLVA_API void properties_save_without_len(const Properties *list,
                                           const char *path) {
  zel::TryFrame frame;
  const bool sync = should_sync();
  const Encoded encoded = encode_held(list);
  const Target target = create_temporary(path);
  file_write(target.f, encoded.bytes, encoded.count);
  commit(target, path, encoded.count, sync);
}

TOLVA_API void properties_load(Properties *list, const char *path) {
  zel::TryFrame frame;
  file *f = open_for_load(path);
  hold(f, &release_file);
  properties_read(list, f);
}

TOLVA_API void properties_load_without_len(Properties *list,
                                           const char *path) {
  zel::TryFrame frame;
  file *f = open_for_load(path);
  hold(f, &release_file);
  properties_read_without_len(list, f);
}

TOLVA_API void properties_load_either(Properties *list, const char *path) {
  zel::TryFrame frame;
  file *f = open_for_load(path);
  hold(f, &release_file);
  uint8_t field[kLengthSize] = {};
  const int32_t size = tolva::fs::size_of(f);
  const bool with_length = tolva::fs::read_fully(f, field, kLengthSize) == kLengthSize &&
                           static_cast<int64_t>(length_of(field)) + kLengthSize == size;
  file_seek(f, 0);
  if (with_length) {
    properties_read(list, f);
  } else {
    properties_read_without_len(list, f);
  }
}
