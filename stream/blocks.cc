// stream/blocks.cc - the library's own part of a stream record and the
// blocks that reads hand out.
//
// A fresh zeroed block per read would cost, at page-cache speed, more than
// a tenth of the time. Blocks given back through
// net_stream_free_buffer are kept (a few, all of the read size) and handed
// out again; a block the caller releases with rt_free instead is simply
// gone, the pool never refers to a block it has handed out.

#include <cstdint>

#include <zel/memory.h>

#include "stream/block_place.h"
#include "stream/core.h"

namespace tolva::stream {

Extras &extras_of(net_stream *s) {
  if (s->reserved == nullptr) {
    auto *x = static_cast<Extras *>(rt_calloc(1, sizeof(Extras)));
    s->reserved = x;
  }
  return *static_cast<Extras *>(s->reserved);
}

void extras_release(net_stream *s) {
  forget_block_places(s);
  auto *x = static_cast<Extras *>(s->reserved);
  if (x == nullptr) {
    return;
  }
  s->reserved = nullptr;
  resume_index_release(x->resume_index);
  for (int32_t i = 0; i < x->pool_count; ++i) {
    rt_free(x->pool[i]);
  }
  rt_free(x);
}

char *block_take(net_stream *s, int32_t size) {
  Extras &x = extras_of(s);
  if (x.pool_count > 0) {
    if (x.pool_block_size == size) {
      return x.pool[--x.pool_count];
    }
    // The read size changed (a write begin set another one): the pooled
    // blocks are too small or wasteful now.
    while (x.pool_count > 0) {
      rt_free(x.pool[--x.pool_count]);
    }
  }
  return static_cast<char *>(rt_malloc_aligned(kBlockAlignment, static_cast<size_t>(size)));
}

void block_give_back(net_stream *s, char *block) {
  if (block == nullptr) {
    return;
  }
  Extras &x = extras_of(s);
  const int32_t size = read_block_size(s);
  if (x.pool_count == 0) {
    x.pool_block_size = size;
  }
  // Only blocks of the current read size, and at most a few: a caller that
  // holds many blocks and gives them back at once does not grow the pool.
  if (x.pool_count < kPoolCapacity && x.pool_block_size == size &&
      rt_block_size(block) >= static_cast<size_t>(size)) {
    x.pool[x.pool_count++] = block;
    return;
  }
  rt_free(block);
}

}  // namespace tolva::stream
