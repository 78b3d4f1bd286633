// tests/live_blocks.h - counts the runtime-allocator blocks that are still
// live, so that a test can see an operation release everything it made
// even outside the sanitizer build.
//
// The library calls rt_malloc and friends through the dynamic linker, so the
// definitions below, in the test program, stand in front of the runtime's
// and forward to it. Include this header from exactly one file of a test
// program.
#ifndef TOLVA_TESTS_LIVE_BLOCKS_H
#define TOLVA_TESTS_LIVE_BLOCKS_H

#include <dlfcn.h>

#include <cstddef>
#include <unordered_set>

#include <zel/export.h>

namespace live_blocks {

inline bool recording = false;

inline std::unordered_set<void *> &blocks() {
  static std::unordered_set<void *> set;
  return set;
}

inline void *seen(void *block) {
  if (recording && block != nullptr) {
    // The set's own nodes come from operator new, not from these functions.
    blocks().insert(block);
  }
  return block;
}

template <class Fn>
Fn real(const char *name) {
  return reinterpret_cast<Fn>(dlsym(RTLD_NEXT, name));
}

// Records from construction on; live() is the number of blocks allocated
// since then and not yet released.
class Scope {
 public:
  Scope() {
    blocks().clear();
    recording = true;
  }
  Scope(const Scope &) = delete;
  Scope &operator=(const Scope &) = delete;
  ~Scope() {
    recording = false;
    blocks().clear();
  }
  std::size_t live() const { return blocks().size(); }
};

}  // namespace live_blocks

extern "C" {

ZEL_API void *rt_malloc(size_t size) {
  static const auto fn = live_blocks::real<void *(*)(size_t)>("rt_malloc");
  return live_blocks::seen(fn(size));
}

ZEL_API void *rt_calloc(size_t count, size_t size) {
  static const auto fn =
      live_blocks::real<void *(*)(size_t, size_t)>("rt_calloc");
  return live_blocks::seen(fn(count, size));
}

ZEL_API void *rt_realloc(void *block, size_t size) {
  static const auto fn =
      live_blocks::real<void *(*)(void *, size_t)>("rt_realloc");
  void *moved = fn(block, size);
  if (live_blocks::recording && block != nullptr) {
    live_blocks::blocks().erase(block);
  }
  return live_blocks::seen(moved);
}

ZEL_API char *rt_strdup(const char *text) {
  static const auto fn = live_blocks::real<char *(*)(const char *)>("rt_strdup");
  return static_cast<char *>(live_blocks::seen(fn(text)));
}

ZEL_API void rt_free(void *block) {
  static const auto fn = live_blocks::real<void (*)(void *)>("rt_free");
  if (live_blocks::recording && block != nullptr) {
    live_blocks::blocks().erase(block);
  }
  fn(block);
}

}  // extern "C"

#endif  // TOLVA_TESTS_LIVE_BLOCKS_H
