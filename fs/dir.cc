// fs/dir.cc - directories: enumeration by wildcard pattern, creation, and
// the directory test.
//
// The enumerator matches upper-cased names against the upper-cased pattern,
// which makes matching blind to case. Names on this platform are
// case-sensitive, though, so an upper-cased name may not open its entry:
// each accepted entry's name is also kept as the directory stores it.

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include <tolva/fs.h>
#include <zel/log.h>
#include <zel/memory.h>
#include <zel/os.h>

#include "frame/raise.h"

namespace tolva::fs {
namespace {

// Owner only: what the library keeps in its directories (status files,
// received data) concerns the endpoint method's user alone.
constexpr mode_t kDirectoryMode = 0700;

struct DirFree {
  void operator()(dir *d) const noexcept {
    pathname_delete(d->path);
    rt_free(d);
  }
};

struct EnumFree {
  void operator()(dir_entry_enum *e) const noexcept {
    if (e->handle != nullptr) {
      os_closedir(e->handle);
    }
    rt_free(e->pattern);
    rt_free(e->current_name);
    rt_free(e->stored_name);
    rt_free(e);
  }
};
using EnumOwner = std::unique_ptr<dir_entry_enum, EnumFree>;

std::size_t component_capacity() {
  return static_cast<std::size_t>(pathname_max_component_length());
}

}  // namespace
}  // namespace tolva::fs

TOLVA_API dir *dir_new(const char *path) {
  std::unique_ptr<dir, tolva::fs::DirFree> record(
      static_cast<dir *>(rt_calloc(1, sizeof(dir))));
  record->path = pathname_clone(path);
  return record.release();
}

TOLVA_API void dir_delete(dir *d) {
  if (d != nullptr) {
    tolva::fs::DirFree()(d);
  }
}

TOLVA_API pathname dir_get_pathname(const dir *d) { return d->path; }

TOLVA_API dir_entry_enum *dir_entries(const dir *d, const char *pattern) {
  return dir_entry_enum_new(d, pattern);
}

TOLVA_API dir_entry_enum *dir_entry_enum_new(const dir *d,
                                             const char *pattern) {
  tolva::fs::EnumOwner e(
      static_cast<dir_entry_enum *>(rt_calloc(1, sizeof(dir_entry_enum))));
  e->handle = os_opendir(d != nullptr ? d->path : nullptr);
  if (e->handle == nullptr) {
    return nullptr;
  }
  e->pattern = rt_strdup(pattern);
  rt_strupper(e->pattern);
  const std::size_t capacity = tolva::fs::component_capacity();
  e->current_name = static_cast<char *>(rt_calloc(capacity, 1));
  e->stored_name = static_cast<char *>(rt_calloc(capacity, 1));
  return e.release();
}

TOLVA_API int dir_entry_enum_has_more_elements(dir_entry_enum *e) {
  if (e == nullptr) {
    return 0;
  }
  const std::size_t capacity = tolva::fs::component_capacity();
  while (os_dirent *entry = os_readdir(e->handle)) {
    char *name = entry->name;
    const std::size_t length = ::strnlen(name, sizeof entry->name);
    // A name that the component buffers cannot hold whole is passed over:
    // cut short it would name another entry.
    if (length >= capacity || length == sizeof entry->name) {
      continue;
    }
    // The entry is ours to change until the next read; keep the stored
    // spelling before upper-casing it in place.
    std::array<char, sizeof entry->name> stored{};
    std::memcpy(stored.data(), name, length);
    rt_strupper(name);
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
      continue;
    }
    if (match(e->pattern, name) != 0) {
      continue;
    }
    std::memcpy(e->current_name, name, length + 1);
    std::memcpy(e->stored_name, stored.data(), length + 1);
    return 1;
  }
  return 0;
}

TOLVA_API char *dir_entry_enum_next_element(dir_entry_enum *e) {
  return e != nullptr ? e->current_name : nullptr;
}

TOLVA_API const char *dir_entry_enum_stored_name(const dir_entry_enum *e) {
  return e != nullptr ? e->stored_name : nullptr;
}

TOLVA_API void dir_entry_enum_delete(dir_entry_enum *e) {
  if (e != nullptr) {
    tolva::fs::EnumFree()(e);
  }
}

TOLVA_API void dir_create_directory(const char *path) {
  if (path == nullptr) {
    tolva::raise(9);
  }
  if (::mkdir(path, tolva::fs::kDirectoryMode) != 0) {
    tolva::raise(10, path);
  }
}

TOLVA_API int dir_is_directory(const char *path) {
  if (path == nullptr) {
    tolva::raise(32);
  }
  // Trailing separators go (a lone "/" stays), as pathname_remove_separator
  // does, but on a copy of any length: the answer is yes or no, never a
  // refusal because the path is long.
  std::string_view text(path);
  while (text.size() > 1 && text.back() == '/') {
    text.remove_suffix(1);
  }
  const std::string copy(text);
  struct stat status {};
  if (::stat(copy.c_str(), &status) != 0) {
    return 0;
  }
  return (status.st_mode & S_IFMT) == S_IFDIR ? 1 : 0;
}
