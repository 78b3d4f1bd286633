// frame/generic_equal.cc - equality of two values by their encodings.
//
// Two values are equal here when they encode to the same bytes. That is
// stricter than the runtime's deep equality where it matters to the callers:
// property lists with the same entries in another order differ.

#include <tolva/frame.h>
#include <zel/codec.h>
#include <zel/except.h>

#include <cstdint>
#include <cstring>
#include <memory>

namespace {

struct BufferFree {
  void operator()(rt_buffer *buf) const noexcept { rt_buffer_free(buf); }
};
using BufferOwner = std::unique_ptr<rt_buffer, BufferFree>;

// The encoding of value, or the codec's error in buf.
BufferOwner encode(const rt_typecode *tc, const void *value) {
  BufferOwner buf(rt_encode_buffer_new());
  // Encoding only reads the value; the codec's signature serves both ways.
  rt_marshal_item(buf.get(), tc, const_cast<void *>(value));
  return buf;
}

void record_error(rt_env *env, int32_t code) {
  if (env != nullptr) {
    rt_raise_in_env(env, nullptr, -1, "Marshalling error (%1$d)", code);
  }
}

}  // namespace

uint8_t pxo_generic_equal(const rt_typecode *tc, rt_env *env, const void *a, const void *b) {
  if (env != nullptr) {
    env->kind = RT_ENV_NONE;
  }
  if (a == b) {
    return 1;
  }
  try {
    BufferOwner first = encode(tc, a);
    BufferOwner second = encode(tc, b);
    if (first->error != RT_CODEC_OK) {
      record_error(env, first->error);
      return 0;
    }
    if (second->error != RT_CODEC_OK) {
      record_error(env, second->error);
      return 0;
    }
    return first->count == second->count &&
                   std::memcmp(first->bytes, second->bytes, first->count) == 0
               ? 1
               : 0;
  } catch (const zel::Exception &e) {
    // Out of memory while encoding: this operation reports, never raises.
    if (env != nullptr) {
      rt_raise_in_env(env, nullptr, -1, "%1$s", e.what());
    }
    return 0;
  }
}
