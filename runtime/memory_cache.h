// runtime/memory_cache.h - the per-thread cache of small freed blocks
// behind rt_malloc and rt_free (runtime/memory_cache.cc). take and keep
// are here, inline, so that the allocator's common case is no call of its
// own; making, emptying and switching the cache off stay in the .cc.
#ifndef ZEL_RUNTIME_MEMORY_CACHE_H
#define ZEL_RUNTIME_MEMORY_CACHE_H

#include <malloc.h>

#include <cstddef>
#include <cstdint>

namespace zel::rt::cache {
namespace detail {

// Usable sizes 24, 40, ..., 1,032 (the C library's small chunks on 64-bit,
// up to the largest its own per-thread cache keeps): class i holds blocks
// of at least 16 * i + 8 bytes. A 1 KiB text with its NUL is in the last.
constexpr std::size_t kClasses = 65;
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
static_assert(kLargest == 1032 && class_for_request(1025) == kClasses - 1);

// The thread's cache: nullptr before its first use, gone() after its end
// (or always, with the cache off). initial-exec: one load, no call;
// constinit: no test for a thread-local initialiser on every use.
[[gnu::tls_model("initial-exec")]] extern constinit thread_local Cache *t_cache;

inline Cache *gone() { return reinterpret_cast<Cache *>(std::uintptr_t{1}); }

// Makes the thread's cache on its first use; nullptr when there is none.
Cache *make();

inline Cache *current() {
  Cache *c = t_cache;
  if (c == nullptr || c == gone()) [[unlikely]] {
    c = make();
  }
  return c;
}

}  // namespace detail

// A cached block of at least size bytes, or nullptr when the cache has
// none (or is off): the caller then asks the C library.
inline void *take(std::size_t size) {
  using namespace detail;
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

// Keeps block, one the C library allocated (from any thread), for a later
// take on this thread; false when it is not kept and the caller must free
// it.
inline bool keep(void *block) {
  using namespace detail;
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

#endif  // ZEL_RUNTIME_MEMORY_CACHE_H
