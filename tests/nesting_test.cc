// How deep property lists nest: RT_CODEC_MAX_DEPTH levels as a user counts
// them (a list is level 1, a list in one of its entries level 2), the same
// in both directions, at the limit and one past it.
#include <gtest/gtest.h>
#include <tolva/tolva.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "list_helpers.h"

namespace {

const rt_typecode *const kList = &TC_ZEL_Tolva2__sequence_Property_Properties;

// A list `levels` deep: each level holds its inner list under "inner", the
// innermost holds {"size": long 1}.
HeapList nested(int levels) {
  HeapList list(properties_new());
  properties_put_long_dup(list.get(), "size", 1);
  for (int level = 1; level < levels; ++level) {
    HeapList outer(properties_new());
    properties_put_properties_dup(outer.get(), "inner", list.get());
    list = std::move(outer);
  }
  return list;
}

struct Encoded {
  std::vector<uint8_t> bytes;
  int32_t error;
};

// Encodes with the codec's own entry point; headroom lets the encoder go
// levels past the limit, to make input the decoder must refuse.
Encoded encode(const Properties *list, int32_t headroom = 0) {
  std::unique_ptr<rt_buffer, decltype(&rt_buffer_free)> buf(rt_encode_buffer_new(),
                                                             &rt_buffer_free);
  buf->value_depth = -headroom;
  const int32_t error = rt_marshal_item(buf.get(), kList, const_cast<Properties *>(list));
  return {std::vector<uint8_t>(buf->bytes, buf->bytes + buf->count), error};
}

void expect_codec_error(int32_t message, int32_t code, const std::function<void()> &fn) {
  try {
    fn();
    ADD_FAILURE() << "message " << message << " was not raised";
  } catch (const zel::Exception &e) {
    EXPECT_EQ(e.number(), message) << e.what();
    EXPECT_EQ(e.arguments(), std::vector<std::string>{std::to_string(code)});
  }
}

TEST(Nesting, ListsAtTheLimitCodeBothWays) {
  for (const int levels : {1, 2, RT_CODEC_MAX_DEPTH}) {
    SCOPED_TRACE(levels);
    const HeapList list = nested(levels);
    uint8_t *bytes = nullptr;
    uint32_t count = 0;
    properties_encode(kList, list.get(), &bytes, &count);
    std::unique_ptr<uint8_t, decltype(&rt_free)> owned(bytes, &rt_free);
    HeapList back(properties_new());
    properties_decode(kList, bytes, count, back.get());
    rt_env env = RT_ENV_INIT;
    EXPECT_TRUE(rt_t_generic_equal(kList, &env, list.get(), back.get()));
    rt_env_clear(&env);
    // And the copy and release walks follow it all the way down.
    HeapList copy(properties_clone(back.get()));
    const Properties *innermost = copy.get();
    for (int level = 1; level < levels; ++level)
      innermost = properties_get_properties(innermost, "inner");
    EXPECT_EQ(properties_get_long(innermost, "size"), 1);
  }
}

TEST(Nesting, OneLevelPastTheLimitIsRefusedBothWays) {
  const HeapList list = nested(RT_CODEC_MAX_DEPTH + 1);
  expect_codec_error(34, RT_CODEC_TOO_DEEP, [&] {
    uint8_t *bytes = nullptr;
    uint32_t count = 0;
    properties_encode(kList, list.get(), &bytes, &count);
    rt_free(bytes);
  });
  EXPECT_EQ(encode(list.get()).error, RT_CODEC_TOO_DEEP);

  // What an encoder without the limit would write does not decode.
  const Encoded past = encode(list.get(), 1);
  ASSERT_EQ(past.error, RT_CODEC_OK);
  HeapList back(properties_new());
  expect_codec_error(35, RT_CODEC_TOO_DEEP, [&] {
    properties_decode(kList, past.bytes.data(), static_cast<uint32_t>(past.bytes.size()),
                      back.get());
  });
  EXPECT_EQ(back->length, 0u);
}

TEST(Nesting, AListOfListsIsALevelPerList) {
  // A properties_list entry holds lists whose entries are one level down,
  // as a properties entry's are.
  HeapList inner = nested(RT_CODEC_MAX_DEPTH - 1);
  HeapListList lists(properties_list_new());
  rt_seq_add(lists.get(), inner.get(), sizeof(Properties));
  // The sequence now holds the list's contents; only the record is left.
  rt_free(inner.release());
  HeapList top(properties_new());
  properties_put_properties_list_dup(top.get(), "lists", lists.get());
  EXPECT_EQ(encode(top.get()).error, RT_CODEC_OK);

  HeapList deeper(properties_new());
  properties_put_properties_dup(deeper.get(), "inner", top.get());
  EXPECT_EQ(encode(deeper.get()).error, RT_CODEC_TOO_DEEP);
}

}  // namespace
