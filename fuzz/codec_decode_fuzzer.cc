// Decodes arbitrary bytes as a property list and as a lone any. Whatever
// decodes must survive a second trip through the codec unchanged.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <tolva/types.h>
#include <zel/codec.h>
#include <zel/except.h>
#include <zel/memory.h>
#include <zel/types.h>

namespace {

struct Buffer {
  rt_buffer *b;
  ~Buffer() { rt_buffer_free(b); }
};

// A zeroed value of tc's size, released with what it owns.
struct Value {
  const rt_typecode *tc;
  std::vector<uint8_t> block;
  explicit Value(const rt_typecode *t)
      : tc(t), block(static_cast<std::size_t>(rt_tc_complete(t)->value_size), 0) {}
  ~Value() { rt_free_generic(block.data(), tc); }
  void *get() { return block.data(); }
};

int32_t decode(const uint8_t *data, std::size_t size, const rt_typecode *tc, Value &out) {
  Buffer in{rt_decode_buffer_new(data, static_cast<uint32_t>(size))};
  return rt_marshal_item(in.b, tc, out.get());
}

void check(const uint8_t *data, std::size_t size, const rt_typecode *tc) {
  Value first(tc);
  if (decode(data, size, tc, first) != RT_CODEC_OK) {
    // A failed decode leaves nothing behind.
    for (uint8_t byte : first.block) {
      if (byte != 0) std::abort();
    }
    return;
  }
  Buffer out{rt_encode_buffer_new()};
  if (rt_marshal_item(out.b, tc, first.get()) != RT_CODEC_OK) std::abort();
  Value second(tc);
  if (decode(out.b->bytes, out.b->count, tc, second) != RT_CODEC_OK) std::abort();
  rt_env env = RT_ENV_INIT;
  if (rt_t_generic_equal(tc, &env, first.get(), second.get()) != 1) std::abort();
  rt_env_clear(&env);
  // The second encoding is the first one again.
  Buffer again{rt_encode_buffer_new()};
  if (rt_marshal_item(again.b, tc, second.get()) != RT_CODEC_OK) std::abort();
  if (again.b->count != out.b->count ||
      std::memcmp(again.b->bytes, out.b->bytes, out.b->count) != 0) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  tolva_init();
  if (size > UINT32_MAX) return 0;
  check(data, size, &TC_ZEL_Tolva2__sequence_Property_Properties);
  check(data, size, &TC_any);
  return 0;
}
