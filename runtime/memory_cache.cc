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

namespace zel::rt::cache {
namespace {

// Usable sizes 24, 40, ..., 16 * kClasses + 8 (the C library's small
// chunks on 64-bit): class i holds blocks of at least 16 * i + 8 bytes.
constexpr std::size_t kClasses = 64;
constexpr std::size_t kLargest = 16 * (kClasses - 1) + 8;
constexpr uint32_t kMaxPerClass = 4096;
constexpr std::size_t kMaxBytes = std::size_t{4} << 20;

struct Cache {
  void *head[kClasses];
  uint32_t count[kClasses];
  std::size_t bytes;
};

// Which class a request of size bytes takes from: the smallest whose blocks
// are all large enough.
constexpr std::size_t class_for_request(std::size_t size) {
  return size <= 24 ? 1 : (size - 8 + 15) / 16;
}
// Which class a block of usable size bytes joins: the largest whose
// guarantee it meets. 0 when it is too small to be worth keeping.
constexpr std::size_t class_for_block(std::size_t usable) { return usable < 24 ? 0 : (usable - 8) / 16; }
constexpr std::size_t class_bytes(std::size_t index) { return 16 * index + 8; }

static_assert(class_bytes(class_for_request(24)) >= 24);
static_assert(class_bytes(class_for_request(25)) >= 25);
static_assert(class_bytes(class_for_request(kLargest)) >= kLargest);
static_assert(class_for_block(40) == class_for_request(40));

// The thread's cache: nullptr before its first use, gone() after its end
// (or always, with the cache off). initial-exec: one load, no call.
[[gnu::tls_model("initial-exec")]] thread_local Cache *t_cache = nullptr;

Cache *gone() { return reinterpret_cast<Cache *>(std::uintptr_t{1}); }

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

inline Cache *current() {
  Cache *c = t_cache;
  if (c == nullptr || c == gone()) [[unlikely]] {
    c = make();
  }
  return c;
}

}  // namespace

void *take(std::size_t size) {
  if (size > kLargest) {
    return nullptr;
  }
  Cache *c = current();
  if (c == nullptr) {
    return nullptr;
  }
  const std::size_t i = class_for_request(size);
  void *block = c->head[i];
  if (block == nullptr) {
    return nullptr;
  }
  c->head[i] = *static_cast<void **>(block);
  --c->count[i];
  c->bytes -= class_bytes(i);
  return block;
}

bool keep(void *block) {
  Cache *c = current();
  if (c == nullptr) {
    return false;
  }
  const std::size_t usable = ::malloc_usable_size(block);
  const std::size_t i = class_for_block(usable);
  if (i == 0 || usable > kLargest + 15 || c->count[i] >= kMaxPerClass ||
      c->bytes + class_bytes(i) > kMaxBytes) {
    return false;
  }
  *static_cast<void **>(block) = c->head[i];
  c->head[i] = block;
  ++c->count[i];
  c->bytes += class_bytes(i);
  return true;
}

}  // namespace zel::rt::cache
