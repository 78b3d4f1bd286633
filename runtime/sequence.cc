// runtime/sequence.cc - growing and shrinking the element array of a
// sequence record.
#include <zel/memory.h>
#include <zel/types.h>

#include <cstdint>
#include <cstring>

#include "runtime/internal.h"

extern "C" {

ZEL_API void rt_seq_add(rt_seq *seq, const void *element, uint32_t size) {
  auto *bytes = static_cast<unsigned char *>(seq->buffer);
  if (seq->length >= seq->maximum) {
    if (seq->length == UINT32_MAX) zel::rt::raise_system("ZEL::NoMemory", "out of memory");
    // Doubling keeps appending n elements O(n) overall; property lists are
    // built one entry at a time.
    const uint32_t grown = seq->length < 4                ? 4
                           : seq->length > UINT32_MAX / 2 ? UINT32_MAX
                                                          : seq->length * 2;
    // An element taken from this very buffer must survive the move.
    const auto *src = static_cast<const unsigned char *>(element);
    const std::size_t used = static_cast<std::size_t>(seq->length) * size;
    const bool inside = bytes != nullptr && src >= bytes && src < bytes + used;
    const std::size_t src_offset = inside ? static_cast<std::size_t>(src - bytes) : 0;
    bytes = static_cast<unsigned char *>(
        rt_realloc(seq->buffer, static_cast<std::size_t>(grown) * size));
    seq->buffer = bytes;
    seq->maximum = grown;
    if (inside) element = bytes + src_offset;
  }
  if (size != 0) {
    std::memmove(bytes + static_cast<std::size_t>(seq->length) * size, element, size);
  }
  ++seq->length;
}

ZEL_API void *rt_seq_remove(rt_seq *seq, uint32_t index, uint32_t size) {
  if (seq == nullptr || index >= seq->length || seq->buffer == nullptr) return nullptr;
  auto *bytes = static_cast<unsigned char *>(seq->buffer);
  void *removed = rt_malloc(size);
  unsigned char *slot = bytes + static_cast<std::size_t>(index) * size;
  if (size != 0) std::memcpy(removed, slot, size);
  const std::size_t tail = static_cast<std::size_t>(seq->length - index - 1) * size;
  if (tail != 0) std::memmove(slot, slot + size, tail);
  --seq->length;
  return removed;
}

ZEL_API void rt_seq_free_buffer(rt_seq *seq) {
  if (seq == nullptr) return;
  rt_free(seq->buffer);
  seq->buffer = nullptr;
  seq->maximum = 0;
  seq->length = 0;
}

}  // extern "C"
