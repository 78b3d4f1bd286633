/*
 * zel/memory.h - the runtime's allocator.
 *
 * Every block that the runtime or the library hands out for release, and
 * every block that either of them releases, comes from these functions.
 * They are thin wrappers over the C library's allocator, so a block from
 * rt_malloc may also be released with free(3), but code should not rely on it.
 *
 * Out of memory: rt_malloc, rt_calloc, rt_realloc and rt_strdup never return
 * NULL for a non-zero request. When the C library refuses, they raise the
 * runtime's system error "ZEL::NoMemory" (see <zel/except.h>), which unwinds
 * to the nearest try frame like any other raise.
 *
 * Thread-safety: all functions may be called from any thread.
 */
#ifndef ZEL_MEMORY_H
#define ZEL_MEMORY_H

#include <stddef.h>

#include "export.h"

ZEL_BEGIN_DECLS

/* A block of size bytes (size 0 gives a valid block of at least one byte). */
ZEL_API void *rt_malloc(size_t size);
/* A zeroed block of count * size bytes; an overflowing product raises. */
ZEL_API void *rt_calloc(size_t count, size_t size);
/* Resizes block (NULL acts as rt_malloc); the old block is gone afterwards. */
ZEL_API void *rt_realloc(void *block, size_t size);
/* Releases block; NULL is ignored. */
ZEL_API void rt_free(void *block);
/* A heap copy of text; NULL gives NULL. */
ZEL_API char *rt_strdup(const char *text);

/*
 * A block of size bytes whose address is a multiple of alignment (a power
 * of two; smaller values than a pointer's size are raised to it). Released
 * with rt_free like any other block. A bad alignment or a refused request
 * raises "ZEL::NoMemory".
 */
ZEL_API void *rt_malloc_aligned(size_t alignment, size_t size);
/*
 * The number of bytes usable in block, a block these functions handed out:
 * at least what was asked for, possibly more. NULL gives 0. A pointer that
 * did not come from them is not a block: the result is undefined.
 */
ZEL_API size_t rt_block_size(const void *block);

ZEL_END_DECLS

#endif /* ZEL_MEMORY_H */
