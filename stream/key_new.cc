// stream/key_new.cc - keys of any kind, as the framework hands them out.

#include <cstring>

#include <tolva/stream.h>
#include <zel/memory.h>

TOLVA_API StreamKey *stream_key_new(int32_t kind, int32_t progress, const char *text) {
  if (kind < STREAM_KIND_IOM || kind > STREAM_KIND_DEPOT_DIR) {
    return nullptr;
  }
  const std::size_t count = text != nullptr ? std::strlen(text) : 0;
  // kind, reserved 0, the progress flag, then the text and its NUL.
  const std::size_t length = 3 + count + 1;
  auto *key = static_cast<StreamKey *>(rt_calloc(1, sizeof(StreamKey)));
  auto *octets = static_cast<uint8_t *>(rt_calloc(length, 1));
  octets[0] = static_cast<uint8_t>(kind);
  octets[2] = progress != 0 ? 1 : 2;
  if (count > 0) {
    std::memcpy(octets + 3, text, count);
  }
  key->buffer = octets;
  key->length = static_cast<uint32_t>(length);
  return key;
}
