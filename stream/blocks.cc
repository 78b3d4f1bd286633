// stream/blocks.cc - the library's own part of a stream record and the
// blocks that reads hand out.
//
// A fresh zeroed block per read would cost, at page-cache speed, more than
// a tenth of the time. Blocks given back through net_stream_free_buffer are
// kept (a few, all of the read size) and handed out again. Every block a
// read hands out is noted until it comes back, whatever the kind: closing
// the stream releases those still out, so one rule holds for all kinds
// (give blocks back, never rt_free them).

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
  rt_free(x->live);
  rt_free(x);
}

void live_block_add(net_stream *s, char *block) {
  Extras &x = extras_of(s);
  if (x.live_count == x.live_capacity) {
    const int32_t capacity = x.live_capacity == 0 ? 4 : 2 * x.live_capacity;
    x.live = static_cast<char **>(rt_realloc(x.live, sizeof(char *) * static_cast<size_t>(capacity)));
    x.live_capacity = capacity;
  }
  x.live[x.live_count++] = block;
}

bool live_block_remove(net_stream *s, char *block) {
  if (s->reserved == nullptr) {
    return false;
  }
  Extras &x = extras_of(s);
  // The block given back is almost always the one handed out last.
  for (int32_t i = x.live_count - 1; i >= 0; --i) {
    if (x.live[i] == block) {
      x.live[i] = x.live[--x.live_count];
      return true;
    }
  }
  return false;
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
