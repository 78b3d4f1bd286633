// Gateway kinds against a channel that stands in for the runtime's: the
// channel functions defined here come before libzelrt's for the library,
// so each test says what the gateway sends and sees what the stream sent.
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <tolva/properties.h>
#include <tolva/status.h>
#include <tolva/stream.h>
#include <tolva/types.h>
#include <zel/channel.h>
#include <zel/memory.h>

#include "live_blocks.h"
#include "stream_fixture.h"

namespace {

struct Sent {
  int32_t type;
  int32_t count;
  int32_t session;
  bool operator==(const Sent &) const = default;
};

// One answer of rt_dist_recv: a block (status byte and data), the end of
// the data, or a failure of the channel.
struct Answer {
  enum { kBlock, kEnd, kFailure } what;
  std::string bytes;
  int32_t result = 0;
};

struct FakeChannel {
  std::deque<Answer> answers;
  std::vector<bool> toc_given;      // per rt_dist_recv: was a TOC passed
  std::vector<uint32_t> toc_sizes;
  std::deque<int32_t> replies;      // results of rt_recv_struct, 0 when none left
  std::vector<Sent> sent;
  std::string data;                 // the bytes of every data block sent
  std::vector<void *> closed;
};

FakeChannel fake;
constexpr int32_t kSession = 7;

rt_channel *handle() { return reinterpret_cast<rt_channel *>(&fake); }

}  // namespace

extern "C" {

ZEL_API int32_t rt_dist_recv(void **buffer, const rt_OctetList *encoded_toc) {
  fake.toc_given.push_back(encoded_toc != nullptr);
  if (encoded_toc != nullptr) fake.toc_sizes.push_back(encoded_toc->length);
  if (fake.answers.empty()) return 0;
  const Answer a = fake.answers.front();
  fake.answers.pop_front();
  if (a.what == Answer::kEnd) return 0;
  if (a.what == Answer::kFailure) {
    auto *block = static_cast<uint8_t *>(rt_malloc(1));
    block[0] = static_cast<uint8_t>(-a.result);
    *buffer = block;
    return a.result;
  }
  auto *block = static_cast<char *>(rt_malloc(a.bytes.size()));
  std::memcpy(block, a.bytes.data(), a.bytes.size());
  *buffer = block;
  return static_cast<int32_t>(a.bytes.size());
}

ZEL_API rt_channel *rt_ipc_handle(void) { return handle(); }
ZEL_API int32_t rt_session_id(void) { return kSession; }

ZEL_API int32_t rt_send_method_status(rt_channel *channel, int32_t type,
                                      const rt_method_status *status) {
  EXPECT_EQ(channel, handle());
  for (const int32_t word : status->words) EXPECT_EQ(word, 0);
  fake.sent.push_back({type, 0, 0});
  return 0;
}

ZEL_API int32_t rt_recv_struct(rt_channel *channel, int32_t type, rt_reply *reply) {
  EXPECT_EQ(channel, handle());
  EXPECT_EQ(type, RT_MSG_REPLY);
  reply->tag = 0;
  reply->result = 0;
  if (!fake.replies.empty()) {
    reply->result = fake.replies.front();
    fake.replies.pop_front();
  }
  fake.sent.push_back({21, 0, 0});  // marks where the stream waited for a reply
  return 0;
}

ZEL_API int32_t rt_send_protected(rt_channel *channel, const void *bytes, int32_t count,
                                  int32_t type, int32_t session) {
  EXPECT_EQ(channel, handle());
  fake.sent.push_back({type, count, session});
  if (count > 0) fake.data.append(static_cast<const char *>(bytes), static_cast<std::size_t>(count));
  return 0;
}

ZEL_API int32_t rt_iom_close(void *channel) {
  fake.closed.push_back(channel);
  return 0;
}

}  // extern "C"

namespace {

using namespace stream_test;

class GatewayTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    fake = FakeChannel{};
  }
  Stream Open(uint8_t kind, uint8_t progress = 2) {
    Key key = MakeKey(kind, progress, "g1");
    return Stream(net_stream_open(key.get()));
  }
  static Answer Block(uint8_t status, const std::string &data) {
    return {Answer::kBlock, std::string(1, static_cast<char>(status)) + data};
  }
};

TEST_F(GatewayTest, OnlyStatusOneIsData) {
  const std::string data = Pattern(99);
  fake.answers = {Block(1, data),        Block(5, "xyz"),     Block(0, "no"),
                  Block(200, ""),        Block(127, ""),      Block(1, ""),
                  Block(1, "after"),     {Answer::kFailure, "", -121},
                  Block(1, "again"),     {Answer::kEnd, "", 0}};
  Stream s = Open(2);
  s->toc_list = MakeToc({{"a", 10, 0}});
  const std::vector<Got> expected = {{99, data}, {-5, ""},     {-256, ""}, {-200, ""},
                                     {-127, ""}, {5, "after"}, {-121, ""}, {5, "again"},
                                     {0, ""},    {0, ""}};
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const Got got = ReadOnce(s.get());
    EXPECT_EQ(got.count, expected[i].count) << "read " << i;
    EXPECT_EQ(got.bytes, expected[i].bytes) << "read " << i;
  }
  // The TOC goes with the first receive only, encoded.
  ASSERT_GE(fake.toc_given.size(), 2u);
  EXPECT_TRUE(fake.toc_given[0]);
  for (std::size_t i = 1; i < fake.toc_given.size(); ++i) EXPECT_FALSE(fake.toc_given[i]);
  ASSERT_EQ(fake.toc_sizes.size(), 1u);
  EXPECT_GT(fake.toc_sizes[0], 0u);
}

// Only the channel failing marks the status file's "err": an error reply is
// the gateway's answer (the stream stays usable), an interrupted wait is
// resumed by the next read.
TEST_F(GatewayTest, ProgressCountsDataBytesAndRecordsFailures) {
  struct Case {
    const char *what;
    Answer answer;
    int32_t count;
    int32_t err;
  };
  const Case cases[] = {
      {"an error reply", Block(9, ""), -9, 0},
      {"an interrupted wait", {Answer::kFailure, "", RT_CHANNEL_INTERRUPTED}, -125, 0},
      {"a closed channel", {Answer::kFailure, "", RT_CHANNEL_CLOSED}, -121, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(StatusPath("g1"));
    fake = FakeChannel{};
    fake.answers = {Block(1, Pattern(6000)), Block(1, Pattern(6000)), c.answer,
                    Block(1, "more")};
    Stream s = Open(2, 1);
    s->toc_list = MakeToc({{"a", 50000, 0}});
    EXPECT_EQ(ReadOnce(s.get()).count, 6000);
    EXPECT_FALSE(Status("g1"));
    EXPECT_EQ(ReadOnce(s.get()).count, 6000);
    auto counted = Status("g1");
    ASSERT_TRUE(counted);
    EXPECT_STREQ(properties_get_string(counted->get(), "c_len"), "12000\n");
    EXPECT_EQ(properties_get_boolean(counted->get(), "err"), 0);
    EXPECT_EQ(ReadOnce(s.get()).count, c.count);
    auto after = Status("g1");
    ASSERT_TRUE(after);
    EXPECT_EQ(properties_get_boolean(after->get(), "err"), c.err);
    EXPECT_EQ(ReadOnce(s.get()).count, 4) << "the stream reads on";
  }
}

// One rule for every kind: blocks go back through net_stream_free_buffer,
// and those still held when the stream closes go with it. A block given
// back twice is left alone the second time.
TEST_F(GatewayTest, BlocksStillHeldAreReleasedByClose) {
  fake.answers = {Block(1, "one"), Block(1, "two"), Block(1, "three")};
  live_blocks::Scope scope;
  Stream s = Open(2);
  char *first = nullptr, *second = nullptr, *third = nullptr;
  ASSERT_EQ(net_stream_read(s.get(), &first), 3);
  ASSERT_EQ(net_stream_read(s.get(), &second), 3);
  ASSERT_EQ(net_stream_read(s.get(), &third), 5);
  EXPECT_EQ(std::string(third, 5), "three");
  net_stream_free_buffer(s.get(), second);
  net_stream_free_buffer(s.get(), second);
  s.reset();
  EXPECT_EQ(scope.live(), 0u);
}

TEST_F(GatewayTest, WritesGoOutInAnnouncedBlocks) {
  Stream s = Open(2);
  fake.replies = {1000};
  ASSERT_EQ(net_stream_write_begin(s.get()), 0);
  EXPECT_EQ(s->buffer_size, 1000);
  const std::string bytes = Pattern(2500);
  EXPECT_EQ(net_stream_write(s.get(), bytes.data(), 2500), 2500);
  EXPECT_EQ(net_stream_write_end(s.get()), 0);
  EXPECT_EQ(fake.sent, (std::vector<Sent>{{20, 0, 0},
                                          {21, 0, 0},
                                          {11, 1000, kSession},
                                          {21, 0, 0},
                                          {11, 1000, kSession},
                                          {21, 0, 0},
                                          {11, 500, kSession},
                                          {21, 0, 0},
                                          {23, 0, kSession}}));
  EXPECT_EQ(fake.data, bytes);
  EXPECT_EQ(s->write_buffer, nullptr);

  // An end with nothing pending sends only end of data.
  fake.sent.clear();
  EXPECT_EQ(net_stream_write_end(s.get()), 0);
  EXPECT_EQ(fake.sent, (std::vector<Sent>{{23, 0, kSession}}));
}

// A refusal sends end of data once: at once, and not again at the end.
TEST_F(GatewayTest, RefusedRepliesEndTheOutput) {
  struct Case {
    std::string what;
    std::deque<int32_t> replies;
    int32_t begin, write, end;
    std::vector<Sent> sent;
  };
  const std::vector<Case> cases = {
      {"-2 to the announcement", {-2}, -2, -1, 0,
       {{20, 0, 0}, {21, 0, 0}, {23, 0, kSession}}},
      {"a block size of 0", {0}, -256, -1, 0,
       {{20, 0, 0}, {21, 0, 0}, {23, 0, kSession}}},
      {"a negative block size is an error code", {-70000}, -70000, -1, 0,
       {{20, 0, 0}, {21, 0, 0}, {23, 0, kSession}}},
      {"a block size beyond any frame", {1 << 30}, -256, -1, 0,
       {{20, 0, 0}, {21, 0, 0}, {23, 0, kSession}}},
      {"-3 to a data block", {1000, -3}, 0, -3, 0,
       {{20, 0, 0}, {21, 0, 0}, {11, 1000, kSession}, {21, 0, 0}, {23, 0, kSession}}},
      {"-4 to the last block", {1000, 0, -4}, 0, 1500, -4,
       {{20, 0, 0}, {21, 0, 0}, {11, 1000, kSession}, {21, 0, 0}, {11, 500, kSession},
        {21, 0, 0}, {23, 0, kSession}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakeChannel{};
    fake.replies = c.replies;
    Stream s = Open(3);
    EXPECT_EQ(net_stream_write_begin(s.get()), c.begin);
    if (c.begin < 0) {
      EXPECT_EQ(s->write_buffer, nullptr);
    }
    const std::string bytes = Pattern(1500);
    EXPECT_EQ(net_stream_write(s.get(), bytes.data(), 1500), c.write);
    EXPECT_EQ(net_stream_write_end(s.get()), c.end);
    EXPECT_EQ(fake.sent, c.sent);
    // Kind 3 cannot be closed; its record is released here.
    net_stream *raw = s.release();
    EXPECT_THROW(net_stream_close(raw), zel::Exception);
    rt_free(raw->write_buffer);
    rt_free(raw);
  }
}

TEST_F(GatewayTest, ASecondBeginGetsABufferOfItsBlockSize) {
  Stream s = Open(2);
  fake.replies = {100, 4000};
  ASSERT_EQ(net_stream_write_begin(s.get()), 0);
  EXPECT_EQ(net_stream_write(s.get(), "abc", 3), 3);
  ASSERT_EQ(net_stream_write_begin(s.get()), 0);
  EXPECT_EQ(s->buffer_size, 4000);
  EXPECT_EQ(s->fill, 0) << "the unended output's bytes are not carried over";
  const std::string bytes = Pattern(4000);
  EXPECT_EQ(net_stream_write(s.get(), bytes.data(), 4000), 4000);
  EXPECT_EQ(fake.data, bytes);
  EXPECT_EQ(fake.sent.back(), (Sent{21, 0, 0}));
  EXPECT_EQ(fake.sent[fake.sent.size() - 2], (Sent{11, 4000, kSession}));
}

TEST_F(GatewayTest, FilesAreSent) {
  const std::string bytes = Pattern(40000, 2);
  const std::string big = Data("big", bytes);
  const std::string small = Data("small", Pattern(300, 3));
  const std::string empty = Data("empty", "");
  struct Case {
    std::string what;
    std::string path;
    int32_t offset;
    std::string data;
    std::vector<Sent> sent;
  };
  const std::vector<Case> cases = {
      // A stream that never began a write has block size 0: the file is
      // still read, in 16384-byte chunks.
      {"a kind 3 stream's first send", big, 0, bytes,
       {{20, 0, 0}, {21, 0, 0}, {11, 40000, kSession}, {21, 0, 0}, {23, 0, kSession}}},
      {"offset 100 of 300 bytes", small, 100, Pattern(300, 3).substr(100),
       {{20, 0, 0}, {21, 0, 0}, {11, 200, kSession}, {21, 0, 0}, {23, 0, kSession}}},
      {"an empty file", empty, 0, "", {{20, 0, 0}, {21, 0, 0}, {23, 0, kSession}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    fake = FakeChannel{};
    fake.replies = {65536};
    Stream s = Open(3);
    EXPECT_EQ(net_stream_send_file(s.get(), c.path.c_str(), c.offset), 0);
    EXPECT_EQ(fake.data, c.data);
    EXPECT_EQ(fake.sent, c.sent);
    net_stream *raw = s.release();
    EXPECT_THROW(net_stream_close(raw), zel::Exception);
    rt_free(raw);
  }
}

TEST_F(GatewayTest, KindOneClosesItsChannel) {
  auto *s = static_cast<net_stream *>(rt_calloc(1, sizeof(net_stream)));
  s->kind = STREAM_KIND_IOM;
  s->source = handle();
  net_stream_close(s);
  EXPECT_EQ(fake.closed, (std::vector<void *>{handle()}));
}

}  // namespace
