// properties/encoding.cc - values to the codec's bytes and back.
//
// Both directions work for any TypeCode, not only for property lists: the
// gateway is handed an encoded list of lists, and tests decode single
// values.

#include <cstdint>
#include <memory>

#include <tolva/properties.h>
#include <zel/codec.h>
#include <zel/memory.h>
#include <zel/types.h>

#include "frame/raise.h"

namespace {

struct BufferDeleter {
  void operator()(rt_buffer *buffer) const noexcept { rt_buffer_free(buffer); }
};
using Buffer = std::unique_ptr<rt_buffer, BufferDeleter>;

}  // namespace

TOLVA_API void properties_encode(const rt_typecode *tc, const void *value,
                                 uint8_t **bytes, uint32_t *count) {
  Buffer buffer(rt_encode_buffer_new());
  // The codec's one entry point codes in both directions, hence the
  // non-const value; an encode buffer only reads it.
  const int32_t error =
      rt_marshal_item(buffer.get(), tc, const_cast<void *>(value));
  if (error != RT_CODEC_OK) {
    tolva::raise(34, error);
  }
  // Freeing only the record leaves the bytes to our caller.
  rt_buffer *done = buffer.release();
  *bytes = done->bytes;
  *count = done->count;
  rt_free(done);
}

TOLVA_API void properties_decode(const rt_typecode *tc, const void *bytes,
                                 uint32_t count, void *value) {
  int32_t error = RT_CODEC_OK;
  {
    Buffer buffer(rt_decode_buffer_new(bytes, count));
    error = rt_marshal_item(buffer.get(), tc, value);
  }
  if (error != RT_CODEC_OK) {
    tolva::raise(35, error);
  }
}
