// Stream keys, opening a stream from a key, and closing the kinds that
// cannot be closed.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolva/status.h>
#include <tolva/stream.h>
#include <zel/memory.h>

#include "stream_fixture.h"

namespace {

using namespace stream_test;

// Builds stream keys as raw octets, opens them, and checks the fields of the stream, its status
// record and the effect of closing. The kind octet selects how a key opens, and with progress on
// the status record lives in memory until closing writes it to disk. A Stream owner closes its
// stream when reset or destroyed, so the tests where closing raises keep a raw pointer and free
// the block themselves.
TEST(StreamKeyTest, FileKeysLayOutTheirOctets) {
  struct Case {
    // Any nonzero progress becomes 1 in the third octet and zero becomes 2, so 7 gives 1 here.
    int32_t progress;
    std::vector<const char *> paths;
    std::vector<uint8_t> octets;
  };
  const std::vector<Case> cases = {
      {1, {"a", "bc"}, {4, 0, 1, 'a', ',', 'b', 'c', 0}},
      {0, {"p"}, {4, 0, 2, 'p', 0}},
      {7, {"", "x"}, {4, 0, 1, ',', 'x', 0}},
  };
  for (const Case &c : cases) {
    // The path count must match the arguments that follow it, so each count needs its own call.
    Key key(c.paths.size() == 1
                ? file_stream_key_new(c.progress, 1, c.paths[0])
                : file_stream_key_new(c.progress, 2, c.paths[0], c.paths[1]));
    // The length includes the final NUL: "a" and "bc" give three octets, four of text and one NUL,
    // 8 in all.
    ASSERT_EQ(key->length, c.octets.size());
    EXPECT_EQ(key->maximum, 0u);
    const auto *octets = static_cast<const uint8_t *>(key->buffer);
    EXPECT_EQ(std::vector<uint8_t>(octets, octets + key->length), c.octets);
  }
  // No paths still gives a terminated, empty text after the three bytes.
  Key empty(file_stream_key_new(1, 0));
  ASSERT_EQ(empty->length, 4u);
  EXPECT_EQ(static_cast<const uint8_t *>(empty->buffer)[2], 1);
  EXPECT_EQ(static_cast<const char *>(empty->buffer)[3], '\0');
}

TEST(StreamKeyTest, DataPointsAtTheTextOnlyForFileKeys) {
  Key file_key = MakeKey(4, 1, "d42,/a");
  Key gateway_key = MakeKey(2, 1, "d42");
  EXPECT_STREQ(stream_key_get_data(file_key.get()), "d42,/a");
  // Compared as an address, two octets into the buffer, because the pointer is not expected to be
  // at the text for this kind.
  EXPECT_EQ(stream_key_get_data(gateway_key.get()),
            static_cast<char *>(gateway_key->buffer) + 2);
  EXPECT_EQ(stream_key_get_data(nullptr), nullptr);
  // Nothing is asserted; the test passes if deleting null simply returns.
  stream_key_delete(nullptr);
}

class OpenTest : public StreamTest {};

TEST_F(OpenTest, EachKindOpensAsItsRecordSays) {
  struct Case {
    uint8_t kind;
    uint8_t progress;
    bool opens;
    int32_t buffer_size;
    // Expected value of the stream's own field, which is not a copy of the key's octet: kind 3 is
    // given 1 and still ends with 0.
    int32_t progress_field;
  };
  const std::vector<Case> cases = {
      {0, 1, false, 0, 0},  {1, 1, false, 0, 0},  {10, 1, false, 0, 0},
      {255, 1, false, 0, 0}, {2, 2, true, 16384, 0}, {3, 1, true, 0, 0},
      {4, 2, true, 16384, 0}, {6, 0, true, 16384, 0}, {7, 2, true, 16384, 0},
      {8, 2, true, 16384, 0}, {9, 2, true, 16384, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("kind " + std::to_string(c.kind));
    Key key = MakeKey(c.kind, c.progress, "d42");
    // Held as a raw pointer because closing kind 3 raises, which an owner's cleanup could not
    // handle.
    net_stream *s = net_stream_open(key.get());
    if (!c.opens) {
      EXPECT_EQ(s, nullptr);
      continue;
    }
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->kind, c.kind);
    EXPECT_EQ(s->preset_value, 180);
    EXPECT_EQ(s->buffer_size, c.buffer_size);
    EXPECT_EQ(s->progress, c.progress_field);
    EXPECT_EQ(s->mstat, nullptr);
    EXPECT_EQ(s->started, 0);
    if (c.kind == 3) {
      EXPECT_THROW(net_stream_close(s), zel::Exception);
      rt_free(s);
    } else {
      net_stream_close(s);
    }
  }
  EXPECT_EQ(net_stream_open(nullptr), nullptr);
  // A zeroed key has a null buffer and length 0, so there is no kind octet to read.
  StreamKey empty{};
  EXPECT_EQ(net_stream_open(&empty), nullptr);
  EXPECT_FALSE(stdfs::exists(work_ / "mstat" / "d42.mds"));
}

TEST_F(OpenTest, ProgressKeysMakeAStatusRecordAndNoFile) {
  struct Case {
    uint8_t kind;
    std::string text;
    std::string depot_dir;     // "" for none
    // Shows whether opening cut the key's text in place. Kinds 9 and 7 have their comma
    // overwritten with NUL, while kind 4 keeps its commas. The explicit lengths are needed to keep
    // the embedded NULs: "d42,/depot" is 10 characters plus its terminator, hence 11.
    std::string text_after;    // the key text once opened
  };
  const std::vector<Case> cases = {
      {2, "d42", "", std::string("d42\0", 4)},
      {9, "d42,/depot", "/depot", std::string("d42\0/depot\0", 11)},
      {7, "d42,", "", std::string("d42\0\0", 5)},
      {4, "d42,/data/a,/data/b", "", std::string("d42,/data/a,/data/b\0", 20)},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text);
    Key key = MakeKey(c.kind, 1, c.text);
    Stream s(net_stream_open(key.get()));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->progress, 1);
    ASSERT_NE(s->mstat, nullptr);
    Properties *values = mstat_get_properties(s->mstat);
    EXPECT_STREQ(properties_get_string(values, "msid"), "d42");
    EXPECT_EQ(properties_get_boolean(values, "err"), 0);
    EXPECT_EQ(properties_get_boolean(values, "close"), 0);
    EXPECT_EQ(KeyText(key.get()), c.text_after);
    if (c.kind == 4) {
      EXPECT_STREQ(s->name, "d42");
      // A comma in a file key starts the path list, so it must not produce a depot directory.
      EXPECT_EQ(s->depot_dir, nullptr);
    } else if (c.depot_dir.empty() && c.text.find(',') == std::string::npos) {
      EXPECT_EQ(s->depot_dir, nullptr);
    } else {
      // A comma with nothing after it, as in "d42,", gives an empty directory, which is distinct
      // from the null of a text without a comma.
      ASSERT_NE(s->depot_dir, nullptr);
      EXPECT_EQ(std::string(s->depot_dir), c.depot_dir);
    }
    // Opening creates the record in memory only.
    EXPECT_FALSE(stdfs::exists(StatusPath("d42")));
    // Closing saves the record, even though nothing was saved before.
    s.reset();
    auto saved = Status("d42");
    ASSERT_TRUE(saved.has_value());
    EXPECT_EQ(properties_get_boolean(saved->get(), "close"), 1);
    EXPECT_EQ(properties_get_boolean(saved->get(), "err"), 0);
    // The cases share the id d42, so a file left here would break the check for no file in the
    // next case.
    stdfs::remove(StatusPath("d42"));
  }
}

TEST_F(OpenTest, FileStreamTakesItsNameFirst) {
  Stream s(file_stream_open("d42,/data/a,,/data/b"));
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->kind, 4);
  EXPECT_EQ(s->buffer_size, 16384);
  // Opening from a text leaves this at 0, whereas net_stream_open sets 180.
  EXPECT_EQ(s->preset_value, 0);
  EXPECT_STREQ(s->name, "d42");
  auto *list = static_cast<file_list *>(s->source);
  ASSERT_NE(list, nullptr);
  // The cursor starts just past the comma after the name, and the empty item between the two
  // commas is still in the list.
  EXPECT_STREQ(list->cursor, "/data/a,,/data/b");
  EXPECT_EQ(list->current_file, nullptr);
}

TEST_F(OpenTest, ProgressWithoutAStatusRecordActsAsNoProgress) {
  // What a stream is left with when its status record could not be made.
  const std::string path = Data("a", Pattern(20000));
  Stream s(file_stream_open(("d42," + path).c_str()));
  // Set by hand to get progress switched on while mstat stays null; reads, error reports and
  // closing must all cope with that pair.
  s->progress = 1;
  s->toc_list = MakeToc({{path, 20000, 0}});
  EXPECT_EQ(ReadOnce(s.get()).count, 16384);
  EXPECT_EQ(ReadOnce(s.get()).count, 20000 - 16384);
  net_stream_set_status(s.get(), "failed");
  s.reset();
  EXPECT_FALSE(stdfs::exists(work_ / "mstat" / "d42.mds"));
  // An empty log shows that no save was even tried and failed.
  EXPECT_EQ(Log(), "");
}

TEST_F(OpenTest, InPlaceKeyNeedsARecordSizedBlock) {
  // An ordinary key record is far too small to become a stream.
  Key small = MakeKey(5, 1, "d42");
  EXPECT_EQ(net_stream_open(small.get()), nullptr);
  EXPECT_EQ(static_cast<uint8_t *>(small->buffer)[0], 5);

  // A caller that allocated a whole record gets it back as the stream.
  auto *block = static_cast<StreamKey *>(rt_malloc(sizeof(net_stream)));
  // The fill pattern makes leftovers visible: a field found null or 0 below must have been written
  // by the open.
  std::memset(static_cast<void *>(block), 0xAB, sizeof(net_stream));
  auto *octets = static_cast<uint8_t *>(rt_calloc(4, 1));
  octets[0] = 5;
  block->maximum = 4;
  block->length = 4;
  block->buffer = octets;
  net_stream *s = net_stream_open(block);
  // The key is converted in place, so s and block are one allocation and must be freed once.
  ASSERT_EQ(static_cast<void *>(s), static_cast<void *>(block));
  EXPECT_EQ(s->kind, 5);
  EXPECT_EQ(s->progress, 4);  // the key's length, unchanged
  EXPECT_EQ(s->source, octets);
  EXPECT_EQ(s->preset_value, 180);
  EXPECT_EQ(s->mstat, nullptr);
  EXPECT_EQ(s->write_buffer, nullptr);
  EXPECT_EQ(s->reserved, nullptr);
  // It is the caller's block: closing refuses it and leaves it whole.
  expect_message(30, "5", [&] { net_stream_close(s); });
  EXPECT_EQ(s->kind, 5);
  net_stream_set_status(s, "ignored");
  // The refused close released nothing, so the octets that source points to are still the test's
  // to free.
  rt_free(octets);
  rt_free(block);
}

TEST_F(OpenTest, KindsThatCannotBeClosedRaise30AndStay) {
  for (const int32_t kind : {3, 5, 0, 10, 1000}) {
    SCOPED_TRACE(kind);
    auto *s = static_cast<net_stream *>(rt_calloc(1, sizeof(net_stream)));
    s->kind = kind;
    // A live buffer shows whether closing raises before it starts releasing things; if it freed
    // the buffer first, the free below would be a second one.
    s->write_buffer = static_cast<uint8_t *>(rt_malloc(8));
    expect_message(30, std::to_string(kind), [&] { net_stream_close(s); });
    EXPECT_NE(s->write_buffer, nullptr);
    rt_free(s->write_buffer);
    rt_free(s);
  }
  net_stream_close(nullptr);
}

TEST_F(OpenTest, KeysWithoutATerminatorAreReadToTheirLength) {
  // A text with no NUL within the key's length must not be read past it.
  auto *key = static_cast<StreamKey *>(rt_calloc(1, sizeof(StreamKey)));
  // Exactly six octets with no room for a NUL, so reading one further would leave the allocation.
  auto *octets = static_cast<uint8_t *>(rt_malloc(6));
  const uint8_t bytes[6] = {4, 0, 1, 'i', 'd', ','};
  std::memcpy(octets, bytes, 6);
  key->buffer = octets;
  key->length = 6;
  // Declared before the stream, so the stream is closed first and the key is released after it,
  // also when an assertion returns early.
  Key owner(key);
  Stream s(net_stream_open(key));
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s->name, "id");
  ASSERT_NE(s->mstat, nullptr);
  EXPECT_STREQ(s->mstat->msid, "id");
}

}  // namespace
