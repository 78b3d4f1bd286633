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
// failed write or a crash leaves the old file whole; at worst a stale
// temporary "<path>.tmp.<pid>.<n>" of a killed process is left behind.
// Whether the temporary and its directory are flushed to disk before and
// after the rename is set by TOLVA_SYNC_SAVES (see should_sync).

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include <tolva/fs.h>
#include <tolva/properties.h>
#include <tolva/types.h>
#include <zel/except.h>
#include <zel/memory.h>
#include <zel/os.h>

#include "frame/raise.h"
#include "fs/file.h"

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

// The temporary of one save. It is removed when the frame ends unless the
// rename made it the target. Allocated before the file is created, so that
// from the moment the file exists nothing can fail before it is registered.
struct Temporary {
  char *path;
  int32_t exists;
};

void release_temporary(void *block) {
  auto *temporary = static_cast<Temporary *>(block);
  if (temporary->exists != 0) {
    ::unlink(temporary->path);
  }
  rt_free(temporary->path);
  rt_free(temporary);
}

std::string temporary_name(std::string_view path, uint32_t number) {
  std::string name(path);
  name += ".tmp.";
  name += std::to_string(::getpid());
  name += '.';
  name += std::to_string(number);
  return name;
}

struct Target {
  Temporary *temporary;
  file *f;
};

// Creates the temporary for path. A failure is reported as the failure to
// create path itself (message 12 with errno), which is what the caller
// asked for; every later message about the record names path as well.
Target create_temporary(const char *path) {
  if (path == nullptr) {
    tolva::raise(12, path, EFAULT);
  }
  // The pid keeps processes apart, the counter the saves of one process
  // (threads included). A name can still be taken by the temporary of a
  // killed process that had our pid, which O_EXCL leaves alone: the next
  // number is tried instead.
  static std::atomic<uint32_t> counter{0};
  constexpr int kAttempts = 100;
  auto *temporary =
      static_cast<Temporary *>(rt_calloc(1, sizeof(Temporary)));
  hold(temporary, &release_temporary);
  for (int attempt = 1;; ++attempt) {
    const uint32_t number = counter.fetch_add(1, std::memory_order_relaxed);
    char *name = rt_strdup(temporary_name(path, number).c_str());
    rt_free(temporary->path);
    temporary->path = name;
    int error = 0;
    // O_CLOEXEC: the descriptor is ours alone and must not outlive an exec
    // in another thread.
    file *f = tolva::fs::try_create_as(
        temporary->path, O_WRONLY | O_CREAT | O_EXCL | O_TRUNC | O_CLOEXEC,
        0600, path, &error);
    if (f != nullptr) {
      temporary->exists = 1;
      hold(f, &release_file);
      return {temporary, f};
    }
    if (error != EEXIST || attempt == kAttempts) {
      tolva::raise(12, path, error);
    }
  }
}

void sync_directory_of(std::string_view path) {
  const auto slash = path.rfind('/');
  std::string directory;
  if (slash == std::string_view::npos) {
    directory = ".";
  } else if (slash == 0) {
    directory = "/";
  } else {
    directory = path.substr(0, slash);
  }
  const int descriptor =
      ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (descriptor == -1) {
    return;
  }
  // The new content is in place whatever this gives; some file systems
  // refuse to flush a directory, and that must not fail a save that is done.
  ::fsync(descriptor);
  ::close(descriptor);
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
  if (::rename(target.temporary->path, path) != 0) {
    tolva::raise(122, path);
  }
  target.temporary->exists = 0;
  if (sync) {
    sync_directory_of(path);
  }
}

}  // namespace

// ---- reading and writing open files ----------------------------------------

TOLVA_API void properties_write(const Properties *list, file *f) {
  zel::TryFrame frame;
  write_with_length(f, encode_held(list));
}

TOLVA_API void properties_read(Properties *list, file *f) {
  zel::TryFrame frame;
  uint8_t field[kLengthSize] = {};
  if (file_read(f, field, kLengthSize) < static_cast<int32_t>(kLengthSize)) {
    tolva::raise(19, f->path, kLengthSize, errno);
  }
  const uint32_t length = length_of(field);
  // The size is checked before anything is allocated: a damaged or hostile
  // length field must not make us allocate more than the file holds.
  const int32_t size = file_get_size(f->path);
  if (static_cast<int64_t>(size) != static_cast<int64_t>(length) + kLengthSize) {
    tolva::raise(19, f->path, length, errno);
  }
  void *bytes = rt_malloc(length);
  hold(bytes, &rt_free);
  const int32_t got = file_read(f, bytes, length);
  if (got < 0 || static_cast<uint32_t>(got) != length) {
    tolva::raise(19, f->path, length, errno);
  }
  properties_decode(kPropertiesTc, bytes, length, list);
}

TOLVA_API void properties_read_without_len(Properties *list, file *f) {
  zel::TryFrame frame;
  if (f == nullptr) {
    tolva::raise(18);
  }
  const int32_t size = file_get_size(f->path);
  void *bytes = rt_malloc(static_cast<size_t>(size));
  hold(bytes, &rt_free);
  // Only the bytes actually read are decoded: after a short read (the file
  // shrank under us) the rest of the buffer holds nothing to decode, and
  // the codec then reports the truncation.
  const int32_t got = file_read(f, bytes, static_cast<uint32_t>(size));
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
  file *f = file_open(path, O_RDONLY);
  hold(f, &release_file);
  properties_read(list, f);
}

TOLVA_API void properties_load_without_len(Properties *list,
                                           const char *path) {
  zel::TryFrame frame;
  file *f = file_open(path, O_RDONLY);
  hold(f, &release_file);
  properties_read_without_len(list, f);
}
