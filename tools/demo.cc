// tolva-demo: a short tour of what Tolva does, with nothing to set up.
//
// It builds the property list of one segment, codes it the way it travels
// to the gateway and is stored in files, decodes it back, shows that a
// damaged copy is refused, and raises a catalogued error.
#include <cinttypes>
#include <cstdio>
#include <string_view>

#include <tolva/tolva.h>

namespace {

const rt_typecode *const kList = &TC_ZEL_Tolva2__sequence_Property_Properties;

void put(Properties *list, const char *key, const rt_typecode *tc, const void *value) {
  Property entry{rt_strdup(key), rt_any_make(tc, value)};
  rt_seq_add(list, &entry, sizeof entry);
}

void put_string(Properties *list, const char *key, const char *text) {
  put(list, key, &TC_string, &text);
}

// Owns a list for the scope it lives in.
struct List {
  Properties seq{0, 0, nullptr};
  ~List() { rt_free_generic(&seq, kList); }
};

struct Buffer {
  rt_buffer *buf;
  ~Buffer() { rt_buffer_free(buf); }
};

void show_value(const rt_any &any, int depth);

void show_list(const Properties &list, int depth) {
  auto *entries = static_cast<const Property *>(list.buffer);
  for (uint32_t i = 0; i < list.length; ++i) {
    std::printf("%*s%-12s %-28s ", depth * 2, "", entries[i].key,
                entries[i].value.type ? entries[i].value.type->type_id : "(none)");
    show_value(entries[i].value, depth);
  }
}

void show_value(const rt_any &any, int depth) {
  const rt_typecode *tc = any.type;
  if (tc == &TC_string) {
    std::printf("\"%s\"\n", *static_cast<char **>(any.value));
  } else if (tc == &TC_long) {
    std::printf("%" PRId32 "\n", *static_cast<int32_t *>(any.value));
  } else if (tc == &TC_boolean) {
    std::printf("%s\n", *static_cast<uint8_t *>(any.value) ? "true" : "false");
  } else if (tc == &rt_tc_OctetList) {
    auto *seq = static_cast<rt_seq *>(any.value);
    for (uint32_t i = 0; i < seq->length; ++i)
      std::printf("%02x", static_cast<uint8_t *>(seq->buffer)[i]);
    std::printf("\n");
  } else if (tc == kList) {
    std::printf("\n");
    show_list(*static_cast<Properties *>(any.value), depth + 1);
  } else {
    std::printf("(value of kind %" PRId32 ")\n", tc ? tc->tc_kind : 0);
  }
}

void hex_dump(const uint8_t *bytes, uint32_t count, uint32_t limit) {
  for (uint32_t i = 0; i < count && i < limit; ++i)
    std::printf("%02x%s", bytes[i], (i % 16 == 15) ? "\n    " : " ");
  std::printf("%s\n", count > limit ? "..." : "");
}

}  // namespace

int main() {
  tolva_init();

  std::printf("1. A segment's property list\n");
  List seg;
  put_string(&seg.seq, "id", "tolva-demo");
  put_string(&seg.seq, "version", "1.0");
  int32_t size = 16384, offset = 4096;
  put(&seg.seq, "size", &TC_long, &size);
  put(&seg.seq, "offset", &TC_long, &offset);
  uint8_t yes = 1;
  put(&seg.seq, "disposable", &TC_boolean, &yes);
  uint8_t digest[4] = {0xde, 0xad, 0xbe, 0xef};
  rt_seq checksum{4, 4, digest};
  put(&seg.seq, "checksum", &rt_tc_OctetList, &checksum);
  List attrs;
  put_string(&attrs.seq, "owner", "operator");
  put(&seg.seq, "attrs", kList, &attrs.seq);
  show_list(seg.seq, 1);

  std::printf("\n2. Encoded (the form sent to the gateway and kept in files)\n");
  Buffer out{rt_encode_buffer_new()};
  rt_marshal_item(out.buf, kList, &seg.seq);
  std::printf("  %" PRIu32 " bytes, error %" PRId32 ":\n    ", out.buf->count, out.buf->error);
  hex_dump(out.buf->bytes, out.buf->count, 64);

  std::printf("\n3. Decoded again\n");
  List back;
  Buffer in{rt_decode_buffer_new(out.buf->bytes, out.buf->count)};
  rt_marshal_item(in.buf, kList, &back.seq);
  rt_env env = RT_ENV_INIT;
  bool same = t_equal_ZEL_Tolva2__sequence_Property_Properties(&env, &seg.seq, &back.seq);
  std::printf("  %" PRIu32 " entries, equal to the original: %s\n", back.seq.length,
              same ? "yes" : "no");

  std::printf("\n4. A damaged copy (last byte cut off) is refused\n");
  List damaged;
  Buffer cut{rt_decode_buffer_new(out.buf->bytes, out.buf->count - 1)};
  int32_t code = rt_marshal_item(cut.buf, kList, &damaged.seq);
  std::printf("  error %" PRId32 " (%s), %" PRIu32 " entries kept\n", code,
              rt_codec_strerror(code), damaged.seq.length);

  std::printf("\n5. A catalogued error\n");
  try {
    vaMThrow("ZEL_Tolva2::ExSegmentNotFound", Tolva2Catalog[0], 182, Tolva2Catalog[182],
             "tolva-demo", "1.0");
  } catch (const zel::Exception &e) {
    std::printf("  %.*s, message %" PRId32 ": %s", static_cast<int>(e.type_name().size()),
                e.type_name().data(), e.number(), e.what());
  }
  return same && code != 0 ? 0 : 1;
}
