// runtime/memory.cc - the runtime's allocator: the C library's, made to raise
// instead of returning NULL, with a per-thread cache of small freed blocks
// in front of it (runtime/memory_cache.cc).
#include <zel/memory.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include <malloc.h>

#include "runtime/internal.h"
#include "runtime/memory_cache.h"

namespace {

[[noreturn, gnu::cold, gnu::noinline]] void out_of_memory() { zel::rt::raise_system("ZEL::NoMemory", "out of memory"); }

// No allocator can satisfy more than PTRDIFF_MAX bytes; refusing those here
// keeps the behaviour the same under allocators that abort on them.
bool too_large(std::size_t size) { return size > static_cast<std::size_t>(PTRDIFF_MAX); }

}  // namespace

extern "C" {

// Every decoded string and any value passes through here: the common case
// is one comparison on the way in and one on the way out.
ZEL_API void *rt_malloc(size_t size) {
  if (void *cached = zel::rt::cache::take(size)) [[likely]] {
    return cached;
  }
  if (too_large(size)) [[unlikely]] out_of_memory();
  void *block = std::malloc(size == 0 ? 1 : size);
  if (block == nullptr) [[unlikely]] out_of_memory();
  return block;
}

ZEL_API void *rt_calloc(size_t count, size_t size) {
  std::size_t total = 0;
  if (__builtin_mul_overflow(count, size, &total) || too_large(total)) [[unlikely]] out_of_memory();
  if (void *cached = zel::rt::cache::take(total)) {
    return std::memset(cached, 0, total);
  }
  // A zero product still gives a block, as rt_malloc(0) does.
  void *block = total == 0 ? std::calloc(1, 1) : std::calloc(count, size);
  if (block == nullptr) [[unlikely]] out_of_memory();
  return block;
}

ZEL_API void *rt_realloc(void *block, size_t size) {
  if (too_large(size)) [[unlikely]] out_of_memory();
  void *grown = std::realloc(block, size == 0 ? 1 : size);
  if (grown == nullptr) [[unlikely]] out_of_memory();
  return grown;
}

ZEL_API void rt_free(void *block) {
  if (block != nullptr && !zel::rt::cache::keep(block)) {
    std::free(block);
  }
}

ZEL_API char *rt_strdup(const char *text) {
  if (text == nullptr) return nullptr;
  const std::size_t size = std::strlen(text) + 1;
  auto *copy = static_cast<char *>(rt_malloc(size));
  std::memcpy(copy, text, size);
  return copy;
}

ZEL_API void *rt_malloc_aligned(size_t alignment, size_t size) {
  if (alignment < sizeof(void *)) alignment = sizeof(void *);
  if ((alignment & (alignment - 1)) != 0 || too_large(size)) [[unlikely]] out_of_memory();
  void *block = nullptr;
  // posix_memalign blocks are released by free(3), so rt_free takes them.
  if (::posix_memalign(&block, alignment, size == 0 ? 1 : size) != 0) [[unlikely]] out_of_memory();
  return block;
}

// The allocator records every block's size; asking it is the only way to
// know how large a block a caller hands over really is.
ZEL_API size_t rt_block_size(const void *block) {
  return block == nullptr ? 0 : ::malloc_usable_size(const_cast<void *>(block));
}

}  // extern "C"
