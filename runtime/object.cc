// runtime/object.cc - object references: their wire form (type id and
// tagged profiles) and their "IOR:" text.
#include <cstdint>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <zel/codec.h>
#include <zel/memory.h>
#include <zel/types.h>

#include "runtime/codec_impl.h"
#include "runtime/internal.h"

namespace zel::rt::cdr {
namespace {

// Frees each profile's octets before the array that points to them. Null is accepted, and so is a
// half-decoded reference, because its unfilled entries still hold null buffers.
void release_object(rt_object *obj) {
  if (obj == nullptr) return;
  auto *profiles = static_cast<rt_tagged_profile *>(obj->profiles.buffer);
  for (uint32_t i = 0; i < obj->profiles.length; ++i) rt_free(profiles[i].data.buffer);
  rt_free(profiles);
  rt_free(obj->type_id);
  rt_free(obj);
}

void encode_object(rt_buffer *b, const rt_object *obj) {
  Writer w{b, 0};
  // A null reference goes out as an empty type id and a profile count of zero, the same pair
  // decode_object turns back into null.
  if (obj == nullptr) {
    w.put_string("");
    w.put(uint32_t{0});
    return;
  }
  const uint32_t n = obj->profiles.length;
  if (n > 0 && obj->profiles.buffer == nullptr) {
    set_error(b, RT_CODEC_NULL);
    return;
  }
  if (!w.put_string(obj->type_id) || !w.put(n)) return;
  const auto *profiles = static_cast<const rt_tagged_profile *>(obj->profiles.buffer);
  for (uint32_t i = 0; i < n && w.ok(); ++i) {
    const rt_OctetList &data = profiles[i].data;
    // By now the id, the count and earlier profiles have been put, so on this error the output is
    // incomplete and only the recorded error tells the caller.
    if (data.length > 0 && data.buffer == nullptr) {
      set_error(b, RT_CODEC_NULL);
      return;
    }
    w.put(profiles[i].tag);
    w.put(data.length);
    w.put_bytes(data.buffer, data.length);
  }
}

void decode_object(rt_buffer *b, rt_Object *out) {
  Reader r = top_reader(b);
  std::string_view id;
  uint32_t n = 0;
  if (!r.get_string_view(id) || !r.get(n)) return;
  // A profile takes at least its tag and its octet count.
  if (n > r.left() / 8) {
    // Refused before n sizes an allocation: with 20 bytes left, at most 20 / 8 = 2 profiles can be
    // present, so a count of 3 stops here.
    set_error(b, RT_CODEC_BAD_LENGTH);
    return;
  }
  if (id.empty() && n == 0) {
    *out = nullptr;
    b->position = r.pos;
    return;
  }
  auto *obj = static_cast<rt_object *>(rt_calloc(1, sizeof(rt_object)));
  // Held by the value from here on, so that a failed allocation below still
  // leaves it where the caller's clean-up finds it.
  *out = obj;
  obj->type_id = static_cast<char *>(rt_malloc(id.size() + 1));
  std::memcpy(obj->type_id, id.data(), id.size());
  obj->type_id[id.size()] = '\0';
  if (n > 0) {
    // The entries must start zeroed: if the loop below breaks early, release_object walks all n of
    // them, including those never reached.
    obj->profiles.buffer = rt_calloc(n, sizeof(rt_tagged_profile));
    obj->profiles.maximum = obj->profiles.length = n;
  }
  auto *profiles = static_cast<rt_tagged_profile *>(obj->profiles.buffer);
  for (uint32_t i = 0; i < n; ++i) {
    uint32_t length = 0;
    if (!r.get(profiles[i].tag) || !r.get(length)) break;
    if (length > r.left()) {
      set_error(b, RT_CODEC_BAD_LENGTH);
      break;
    }
    if (length > 0) {
      profiles[i].data.buffer = rt_malloc(length);
      std::memcpy(profiles[i].data.buffer, r.data + r.pos, length);
      profiles[i].data.maximum = profiles[i].data.length = length;
      // The octets were copied straight from the reader's data, so its position has to be moved by
      // hand.
      r.pos += length;
    }
  }
  // Early exits from the loop end up here. Clearing *out after the release keeps the caller from
  // freeing the same reference again.
  if (b->error != RT_CODEC_OK) {
    release_object(obj);
    *out = nullptr;
    return;
  }
  b->position = r.pos;
}

struct BufferFree {
  void operator()(rt_buffer *b) const { rt_buffer_free(b); }
};
using BufferPtr = std::unique_ptr<rt_buffer, BufferFree>;

// Value of one hex digit in either case, so 'b' and 'B' both give 11; -1 for other characters.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace
}  // namespace zel::rt::cdr

using namespace zel::rt::cdr;

extern "C" {

// Encodes or decodes according to the buffer's direction; value points to the reference itself. An
// error already in the buffer is returned at once, with value untouched.
ZEL_API int32_t rt_code_object(rt_buffer *buf, void *value) {
  if (buf == nullptr) return RT_CODEC_NULL;
  if (buf->error != RT_CODEC_OK) return buf->error;
  if (value == nullptr) return set_error(buf, RT_CODEC_NULL);
  DepthGuard depth(buf);
  if (!depth.ok()) return buf->error;
  auto *ref = static_cast<rt_Object *>(value);
  if (buf->direction == RT_ENCODE) {
    encode_object(buf, *ref);
  } else {
    decode_object(buf, ref);
  }
  return buf->error;
}

ZEL_API char *rt_object_to_string(rt_Object object) {
  BufferPtr buf(rt_encode_buffer_new());
  if (rt_code_object(buf.get(), &object) != RT_CODEC_OK) return nullptr;
  static constexpr char kDigits[] = "0123456789abcdef";
  // Prefix, two digits per byte and the NUL: 10 bytes need 4 + 20 + 1 = 25. Widening count first
  // keeps the doubling from wrapping at 32 bits.
  std::size_t size = 4 + std::size_t{buf->count} * 2 + 1;
  auto *text = static_cast<char *>(rt_malloc(size));
  std::memcpy(text, "IOR:", 4);
  char *p = text + 4;
  for (uint32_t i = 0; i < buf->count; ++i) {
    *p++ = kDigits[buf->bytes[i] >> 4];
    *p++ = kDigits[buf->bytes[i] & 0xf];
  }
  *p = '\0';
  return text;
}

// A null reference also parses to RT_CODEC_OK with *object null, so only the return code tells it
// from a failure.
ZEL_API int32_t rt_object_parse(const char *text, rt_Object *object) {
  if (object == nullptr) return RT_CODEC_NULL;
  *object = nullptr;
  if (text == nullptr) return RT_CODEC_NULL;
  std::string_view s(text);
  if (s.substr(0, 4) != "IOR:") return RT_CODEC_BAD_VALUE;
  s.remove_prefix(4);
  if (s.empty()) return RT_CODEC_TRUNCATED;
  // The upper limit keeps the cast to uint32_t below from losing bits.
  if (s.size() % 2 != 0 || s.size() / 2 > UINT32_MAX) return RT_CODEC_BAD_VALUE;
  std::vector<uint8_t> bytes(s.size() / 2);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    int hi = hex_digit(s[2 * i]);
    int lo = hex_digit(s[2 * i + 1]);
    if (hi < 0 || lo < 0) return RT_CODEC_BAD_VALUE;
    // High digit first: "4f" gives 4 << 4 | 15 = 79.
    bytes[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  BufferPtr buf(rt_decode_buffer_new(bytes.data(), static_cast<uint32_t>(bytes.size())));
  rt_Object parsed = nullptr;
  rt_code_object(buf.get(), &parsed);
  int32_t error = buf->error;
  // Bytes left over mean the text was not one reference.
  if (error == RT_CODEC_OK && buf->position != buf->count) error = RT_CODEC_BAD_LENGTH;
  if (error != RT_CODEC_OK) {
    // Needed when decoding succeeded but bytes were left over; after a failed decode parsed is
    // already null.
    release_object(parsed);
    return error;
  }
  *object = parsed;
  return RT_CODEC_OK;
}

// Drops the error code, so null means either bad text or a null reference.
ZEL_API rt_Object rt_object_from_string(const char *text) {
  rt_Object object = nullptr;
  rt_object_parse(text, &object);
  return object;
}

}  // extern "C"
