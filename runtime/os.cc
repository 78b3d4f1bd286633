// runtime/os.cc - the portability layer over POSIX.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include <dirent.h>

#include <zel/os.h>

// Wraps environment lookup and directory listing in C functions that signal failure by their
// return values, so no exception crosses the boundary. A listing runs from os_opendir through
// repeated os_readdir calls to os_closedir, which frees the record. The returned entry lives
// inside that record: the next successful read overwrites it, and closing ends its lifetime.
struct os_dir {
  DIR *handle;
  os_dirent entry;
};

extern "C" {

ZEL_API const char *os_getenv(const char *name) {
  if (name == nullptr) return nullptr;
  return std::getenv(name);
}

ZEL_API os_dir *os_opendir(const char *path) {
  if (path == nullptr) {
    errno = EINVAL;
    return nullptr;
  }
  DIR *handle = ::opendir(path);
  if (handle == nullptr) return nullptr;
  try {
    auto dir = std::make_unique<os_dir>();
    dir->handle = handle;
    return dir.release();
  } catch (const std::bad_alloc &) {
    ::closedir(handle);
    errno = ENOMEM;
    return nullptr;
  }
}

ZEL_API os_dirent *os_readdir(os_dir *dir) {
  if (dir == nullptr) return nullptr;
  for (;;) {
    const struct dirent *entry = ::readdir(dir->handle);
    if (entry == nullptr) return nullptr;
    const char *name = entry->d_name;
    if (std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) continue;
    std::size_t length = std::strlen(name);
    // A longer name is cut to its first OS_NAME_MAX bytes, which puts the terminator at index
    // OS_NAME_MAX at the latest.
    if (length > OS_NAME_MAX) length = OS_NAME_MAX;
    std::memcpy(dir->entry.name, name, length);
    dir->entry.name[length] = '\0';
    return &dir->entry;
  }
}

ZEL_API int os_closedir(os_dir *dir) {
  if (dir == nullptr) return 0;
  // Ownership is taken before closing, so the record is freed even when closedir fails and -1 is
  // returned.
  std::unique_ptr<os_dir> owned(dir);
  return ::closedir(owned->handle) == 0 ? 0 : -1;
}

ZEL_API const char *os_tmpdir(void) {
  const char *dir = std::getenv("TMPDIR");
  return (dir != nullptr && *dir != '\0') ? dir : "/tmp";
}

}  // extern "C"
