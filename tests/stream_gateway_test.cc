// Gateway kinds against the runtime's channel, over a gateway kept in
// memory: each test says what the gateway answers and sees what the stream
// sent, frame by frame.
#include <cstdint>
#include <cstring>
#include <deque>
#include <filesystem>
#include <memory>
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
#include "scripted_gateway.h"
#include "stream_fixture.h"

namespace {

using test_gateway::ScriptedGateway;

struct Sent {
  int32_t type;
  int32_t count;
  int32_t session;
  bool operator==(const Sent &) const = default;
};

// One answer to a receive: a block (status byte and data), the end of the
// data, a signal cutting the wait, or the gateway hanging up.
struct Answer {
  enum { kBlock, kEnd, kInterrupt, kHangUp } what;
  std::string bytes;
};

constexpr int32_t kSession = 7;
constexpr uint32_t kStart = 5, kBlockFrame = 6, kEndFrame = 7, kData = 11,
                   kMethodStatus = 20, kReply = 21, kEndOfData = 23;

// A gateway that streams the answers when a transfer starts and replies to
// each write-back frame. Sent holds the write-back frames and, as {21, 0,
// kSession}, each reply; a frame sent while a reply is still unread (the
// stream did not wait for it) shows as {-1, type, 0}.
struct FakeGateway {
  ScriptedGateway env;
  std::deque<Answer> answers;
  std::vector<uint32_t> toc_sizes;  // per start: the encoded TOC's length
  std::deque<int32_t> replies;      // results of the replies, 0 when none left
  std::vector<Sent> sent;
  std::string data;                 // the bytes of every data block sent
  bool signal_before_reply = false; // a signal cuts the wait for each reply

  FakeGateway() {
    env.session = kSession;
    env.on_frame = [this](const ScriptedGateway::Frame &f) { answer(f); };
  }

  void answer(const ScriptedGateway::Frame &f) {
    if (f.type == kStart) {
      toc_sizes.push_back(test_gateway::get32(f.payload, 8));
      stream();
      return;
    }
    if (f.type != kMethodStatus && f.type != kData && f.type != kEndOfData) return;
    if (env.unread()) sent.push_back({-1, static_cast<int32_t>(f.type), 0});
    sent.push_back({static_cast<int32_t>(f.type), f.type == kData ? static_cast<int32_t>(f.payload.size()) : 0,
                    f.session});
    if (f.type == kData) data += f.payload;
    if (f.type == kEndOfData) return;
    int32_t result = 0;
    if (!replies.empty()) {
      result = replies.front();
      replies.pop_front();
    }
    if (signal_before_reply) env.interrupt();
    env.push(kReply, test_gateway::words({0, result}));
    sent.push_back({kReply, 0, kSession});
  }
  // Up to the end of the transfer (the end of the answers is one) or the
  // end of the connection.
  void stream() {
    while (!answers.empty()) {
      const Answer a = answers.front();
      answers.pop_front();
      switch (a.what) {
        case Answer::kBlock: env.push(kBlockFrame, a.bytes); break;
        case Answer::kInterrupt: env.interrupt(); break;
        case Answer::kEnd: env.push(kEndFrame, ""); return;
        case Answer::kHangUp: env.hang_up(); return;
      }
    }
    env.push(kEndFrame, "");
  }
};

}  // namespace

namespace {

using namespace stream_test;

class GatewayTest : public StreamTest {
 protected:
  void SetUp() override {
    StreamTest::SetUp();
    Fresh();
  }
  void TearDown() override {
    rt_channel_test_set_env(nullptr);
    StreamTest::TearDown();
  }
  // A new gateway; the channel is closed, so its next use reaches this one.
  void Fresh() {
    rt_channel_test_set_env(nullptr);
    gateway_ = std::make_unique<FakeGateway>();
    fake = gateway_.get();
    rt_channel_test_set_env(&fake->env);
  }
  Stream Open(uint8_t kind, uint8_t progress = 2) {
    Key key = MakeKey(kind, progress, "g1");
    return Stream(net_stream_open(key.get()));
  }
  static Answer Block(uint8_t status, const std::string &data) {
    return {Answer::kBlock, std::string(1, static_cast<char>(status)) + data};
  }

  FakeGateway *fake = nullptr;

 private:
  std::unique_ptr<FakeGateway> gateway_;
};

TEST_F(GatewayTest, OnlyStatusOneIsData) {
  const std::string data = Pattern(99);
  fake->answers = {Block(1, data),        Block(5, "xyz"),     Block(0, "no"),
                  Block(200, ""),        Block(127, ""),      Block(1, ""),
                  Block(1, "after"),     {Answer::kHangUp, ""},
                  Block(1, "again"),     {Answer::kEnd, ""}};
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
  // The TOC goes with the first receive only, encoded; the transfer started
  // again after the gateway hung up carries none.
  ASSERT_EQ(fake->toc_sizes.size(), 2u);
  EXPECT_GT(fake->toc_sizes[0], 0u);
  EXPECT_EQ(fake->toc_sizes[1], 0u);
  EXPECT_EQ(fake->env.connections, 2);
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
      {"an interrupted wait", {Answer::kInterrupt, ""}, -125, 0},
      {"a closed channel", {Answer::kHangUp, ""}, -121, 1},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(StatusPath("g1"));
    Fresh();
    fake->answers = {Block(1, Pattern(6000)), Block(1, Pattern(6000)), c.answer,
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
  fake->answers = {Block(1, "one"), Block(1, "two"), Block(1, "three")};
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
  fake->replies = {1000};
  ASSERT_EQ(net_stream_write_begin(s.get()), 0);
  EXPECT_EQ(s->buffer_size, 1000);
  const std::string bytes = Pattern(2500);
  EXPECT_EQ(net_stream_write(s.get(), bytes.data(), 2500), 2500);
  EXPECT_EQ(net_stream_write_end(s.get()), 0);
  EXPECT_EQ(fake->sent, (std::vector<Sent>{{20, 0, kSession},
                                          {21, 0, kSession},
                                          {11, 1000, kSession},
                                          {21, 0, kSession},
                                          {11, 1000, kSession},
                                          {21, 0, kSession},
                                          {11, 500, kSession},
                                          {21, 0, kSession},
                                          {23, 0, kSession}}));
  EXPECT_EQ(fake->data, bytes);
  EXPECT_EQ(s->write_buffer, nullptr);

  // An end with nothing pending sends only end of data.
  fake->sent.clear();
  EXPECT_EQ(net_stream_write_end(s.get()), 0);
  EXPECT_EQ(fake->sent, (std::vector<Sent>{{23, 0, kSession}}));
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
       {{20, 0, kSession}, {21, 0, kSession}, {23, 0, kSession}}},
      {"a block size of 0", {0}, -256, -1, 0,
       {{20, 0, kSession}, {21, 0, kSession}, {23, 0, kSession}}},
      {"a negative block size is an error code", {-70000}, -70000, -1, 0,
       {{20, 0, kSession}, {21, 0, kSession}, {23, 0, kSession}}},
      {"a block size beyond any frame", {1 << 30}, -256, -1, 0,
       {{20, 0, kSession}, {21, 0, kSession}, {23, 0, kSession}}},
      {"-3 to a data block", {1000, -3}, 0, -3, 0,
       {{20, 0, kSession}, {21, 0, kSession}, {11, 1000, kSession}, {21, 0, kSession}, {23, 0, kSession}}},
      {"-4 to the last block", {1000, 0, -4}, 0, 1500, -4,
       {{20, 0, kSession}, {21, 0, kSession}, {11, 1000, kSession}, {21, 0, kSession}, {11, 500, kSession},
        {21, 0, kSession}, {23, 0, kSession}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    fake->replies = c.replies;
    Stream s = Open(3);
    EXPECT_EQ(net_stream_write_begin(s.get()), c.begin);
    if (c.begin < 0) {
      EXPECT_EQ(s->write_buffer, nullptr);
    }
    const std::string bytes = Pattern(1500);
    EXPECT_EQ(net_stream_write(s.get(), bytes.data(), 1500), c.write);
    EXPECT_EQ(net_stream_write_end(s.get()), c.end);
    EXPECT_EQ(fake->sent, c.sent);
    // Kind 3 cannot be closed; its record is released here.
    net_stream *raw = s.release();
    EXPECT_THROW(net_stream_close(raw), zel::Exception);
    rt_free(raw->write_buffer);
    rt_free(raw);
  }
}

// A signal while a block waits for its reply ends the output, as a refusal
// does; the reply still comes and is read before the end of data goes out,
// so the session stays in step and the stream reads on over it.
TEST_F(GatewayTest, ASignalDuringAWriteEndsTheOutputInStep) {
  Stream s = Open(2);
  fake->replies = {1000, 0};
  ASSERT_EQ(net_stream_write_begin(s.get()), 0);
  fake->signal_before_reply = true;
  const std::string bytes = Pattern(1000);
  EXPECT_EQ(net_stream_write(s.get(), bytes.data(), 1000), RT_CHANNEL_INTERRUPTED);
  EXPECT_EQ(net_stream_write_end(s.get()), 0);
  EXPECT_EQ(fake->sent, (std::vector<Sent>{{20, 0, kSession},
                                           {21, 0, kSession},
                                           {11, 1000, kSession},
                                           {21, 0, kSession},
                                           {23, 0, kSession}}));
  EXPECT_FALSE(fake->env.unread());
  fake->answers = {Block(1, "ok")};
  EXPECT_EQ(ReadOnce(s.get()).count, 2);
  EXPECT_EQ(fake->env.connections, 1) << "the same session throughout";
}

TEST_F(GatewayTest, ASecondBeginGetsABufferOfItsBlockSize) {
  Stream s = Open(2);
  fake->replies = {100, 4000};
  ASSERT_EQ(net_stream_write_begin(s.get()), 0);
  EXPECT_EQ(net_stream_write(s.get(), "abc", 3), 3);
  ASSERT_EQ(net_stream_write_begin(s.get()), 0);
  EXPECT_EQ(s->buffer_size, 4000);
  EXPECT_EQ(s->fill, 0) << "the unended output's bytes are not carried over";
  const std::string bytes = Pattern(4000);
  EXPECT_EQ(net_stream_write(s.get(), bytes.data(), 4000), 4000);
  EXPECT_EQ(fake->data, bytes);
  EXPECT_EQ(fake->sent.back(), (Sent{21, 0, kSession}));
  EXPECT_EQ(fake->sent[fake->sent.size() - 2], (Sent{11, 4000, kSession}));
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
       {{20, 0, kSession}, {21, 0, kSession}, {11, 40000, kSession}, {21, 0, kSession}, {23, 0, kSession}}},
      {"offset 100 of 300 bytes", small, 100, Pattern(300, 3).substr(100),
       {{20, 0, kSession}, {21, 0, kSession}, {11, 200, kSession}, {21, 0, kSession}, {23, 0, kSession}}},
      {"an empty file", empty, 0, "", {{20, 0, kSession}, {21, 0, kSession}, {23, 0, kSession}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    Fresh();
    fake->replies = {65536};
    Stream s = Open(3);
    EXPECT_EQ(net_stream_send_file(s.get(), c.path.c_str(), c.offset), 0);
    EXPECT_EQ(fake->data, c.data);
    EXPECT_EQ(fake->sent, c.sent);
    net_stream *raw = s.release();
    EXPECT_THROW(net_stream_close(raw), zel::Exception);
    rt_free(raw);
  }
}

TEST_F(GatewayTest, KindOneClosesItsChannel) {
  auto *s = static_cast<net_stream *>(rt_calloc(1, sizeof(net_stream)));
  s->kind = STREAM_KIND_IOM;
  s->source = rt_ipc_handle();
  ASSERT_NE(s->source, nullptr);
  net_stream_close(s);
  EXPECT_EQ(fake->env.closed, (std::vector<int>{100}));
  EXPECT_EQ(rt_session_id(), 0) << "the channel is closed";
}

}  // namespace
