// frame/sequence.cc - helpers over the shared sequence record.

#include <tolva/frame.h>
#include <zel/memory.h>
#include <zel/types.h>

#include <cstdint>
#include <cstring>
#include <memory>

#include "frame/raise.h"

// Resets and frees sequence records and swaps single elements, with a nonzero maximum marking a
// buffer that seq_free must release too.
void seq_init(rt_seq *seq) { *seq = rt_seq{}; }

void seq_free(rt_seq *seq) {
  if (seq == nullptr) {
    return;
  }
  if (seq->maximum != 0) {
    rt_free(seq->buffer);
  }
  rt_free(seq);
}

void *seq_replace(rt_seq *seq, const void *element, uint32_t index, uint32_t size) {
  const uint32_t length = seq != nullptr ? seq->length : 0;
  if (index >= length) {
    tolva::raise(39, index, length);
  }
  auto *slot = static_cast<unsigned char *>(seq->buffer) + static_cast<std::size_t>(index) * size;
  // Allocating before either copy leaves the slot untouched if rt_malloc throws. The former bytes
  // go to the caller, who then owns the block.
  void *former = rt_malloc(size);
  std::memcpy(former, slot, size);
  std::memcpy(slot, element, size);
  return former;
}
