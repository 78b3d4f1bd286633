// runtime/memory_cache.h - the per-thread cache of small freed blocks
// behind rt_malloc and rt_free (runtime/memory_cache.cc).
#ifndef ZEL_RUNTIME_MEMORY_CACHE_H
#define ZEL_RUNTIME_MEMORY_CACHE_H

#include <cstddef>

namespace zel::rt::cache {

// A cached block of at least size bytes, or nullptr when the cache has
// none (or is off): the caller then asks the C library.
void *take(std::size_t size);
// Keeps block, one the C library allocated (from any thread), for a later
// take on this thread; false when it is not kept and the caller must free
// it.
bool keep(void *block);

}  // namespace zel::rt::cache

#endif  // ZEL_RUNTIME_MEMORY_CACHE_H
