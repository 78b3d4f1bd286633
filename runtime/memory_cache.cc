// runtime/memory_cache.cc - a per-thread cache of small freed blocks.
//
// Decoding makes two or three small blocks per list entry and releasing the
// list gives them all back, so the runtime's allocator sees long runs of
// frees followed by long runs of mallocs of the same few sizes. The C
// library's own per-thread cache holds seven blocks of a size; past that
// every block goes through its shared bins, which costs about as much again.
// This cache keeps up to kMaxPerClass freed blocks of each of kClasses size
// classes per thread, as singly linked lists threaded through the blocks
// themselves, and hands them out again last in, first out.
//
// Every cached block is and stays a block of the C library: the cache never
// carves or merges, it only delays free(3). So rt_realloc, rt_block_size
// (malloc_usable_size), blocks of rt_malloc_aligned and blocks passed
// between rt_free and free(3) all keep working, and a block freed on one
// thread simply joins that thread's cache. The class of a block is taken
// from its usable size, which the C library records anyway.
//
// Bounds: kMaxPerClass blocks of a class and kMaxBytes in all per thread;
// whatever does not fit goes to free(3) at once. A thread's cache is
// emptied when the thread ends; frees that come after that (from later
// thread-exit destructors) go straight to free(3).
//
// Off (every call goes to the C library) when ZEL_MALLOC_CACHE is "0" at
// the first allocation of the process, and always under AddressSanitizer,
// which must see every malloc and free to catch a use after free or a
// double free.

#include "runtime/memory_cache.h"

#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#if defined(__SANITIZE_ADDRESS__)
#define ZEL_CACHE_BYPASSED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZEL_CACHE_BYPASSED 1
#endif
#endif

namespace zel::rt::cache::detail {
namespace {

bool switched_off() {
#ifdef ZEL_CACHE_BYPASSED
  return true;
#else
  static const bool off = [] {
    const char *setting = std::getenv("ZEL_MALLOC_CACHE");
    return setting != nullptr && std::strcmp(setting, "0") == 0;
  }();
  return off;
#endif
}

void empty(Cache *c) {
  for (std::size_t i = 0; i < kClasses; ++i) {
    void *block = c->head[i];
    while (block != nullptr) {
      void *next = *static_cast<void **>(block);
      std::free(block);
      block = next;
    }
  }
  std::free(c);
}

// Gives the cache's blocks back to the C library when the thread ends.
struct ThreadEnd {
  Cache *cache = nullptr;
  ~ThreadEnd() {
    t_cache = gone();
    if (cache != nullptr) {
      empty(cache);
    }
  }
};
thread_local ThreadEnd t_end;

}  // namespace

[[gnu::tls_model("initial-exec")]] constinit thread_local Cache *t_cache = nullptr;

[[gnu::noinline]] Cache *make() {
  if (t_cache == gone()) {
    return nullptr;
  }
  if (switched_off()) {
    t_cache = gone();
    return nullptr;
  }
  auto *c = static_cast<Cache *>(std::calloc(1, sizeof(Cache)));
  if (c == nullptr) {
    return nullptr;
  }
  t_end.cache = c;  // registers the thread-exit destructor
  t_cache = c;
  return c;
}

}  // namespace zel::rt::cache::detail
