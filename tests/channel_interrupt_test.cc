// Write-back and TOC calls that a signal or the cancel hook cuts short, over
// a gateway kept in memory: the call returns -125, nothing of the session is
// lost or left behind, and the next call goes on.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <zel/channel.h>
#include <zel/memory.h>

#include "scripted_gateway.h"

namespace {

using test_gateway::ScriptedGateway;
using test_gateway::words;
using Frame = ScriptedGateway::Frame;

constexpr uint32_t kHello = 1, kTocRequest = 3, kToc = 4, kStart = 5, kBlock = 6, kEnd = 7,
                   kData = 11, kMethodStatus = 20, kReply = 21, kEndOfData = 23,
                   kSignatureRequest = 24, kSignature = 25;

int cancel_now = 0;
int cancel_hook(void *) { return cancel_now; }

class Interrupted : public ::testing::Test {
 protected:
  void SetUp() override {
    cancel_now = 0;
    rt_channel_test_set_env(&gw);
  }
  void TearDown() override {
    rt_channel_set_cancel(nullptr, nullptr);
    rt_channel_test_set_env(nullptr);
  }
  // The cancel hook, answering cancel_now.
  static void Hook() { rt_channel_set_cancel(&cancel_hook, nullptr); }

  // The types the runtime sent after its hello.
  std::vector<uint32_t> Sent() const {
    std::vector<uint32_t> types;
    for (const Frame &f : gw.received)
      if (f.type != kHello) types.push_back(f.type);
    return types;
  }
  static int32_t SendData(std::string_view bytes) {
    return rt_send_protected(rt_ipc_handle(), bytes.data(), static_cast<int32_t>(bytes.size()),
                             RT_MSG_DATA, rt_session_id());
  }
  static int32_t Announce() {
    const rt_method_status status{};
    return rt_send_method_status(rt_ipc_handle(), RT_MSG_METHOD_STATUS, &status);
  }
  // rt_recv_struct's return and the reply's result.
  static std::pair<int32_t, int32_t> Reply() {
    rt_reply reply{};
    const int32_t n = rt_recv_struct(rt_ipc_handle(), RT_MSG_REPLY, &reply);
    return {n, reply.result};
  }
  static std::string Toc(int32_t *result) {
    rt_OctetList toc{};
    *result = rt_dist_toc(&toc);
    std::string bytes(static_cast<char *>(toc.buffer), toc.length);
    rt_free(toc.buffer);
    return bytes;
  }

  ScriptedGateway gw;
};

TEST_F(Interrupted, AStoppedReplyWaitLeavesTheReplyToTheNextWait) {
  ASSERT_NE(rt_ipc_handle(), nullptr);
  ASSERT_EQ(SendData("abc"), 0);  // the gateway holds its reply back
  Hook();
  cancel_now = 1;
  EXPECT_EQ(Reply(), (std::pair<int32_t, int32_t>{RT_CHANNEL_INTERRUPTED, RT_CHANNEL_INTERRUPTED}));
  EXPECT_NE(rt_session_id(), 0) << "the channel stays open";
  cancel_now = 0;
  gw.push(kReply, words({0, 4096}));
  EXPECT_EQ(Reply(), (std::pair<int32_t, int32_t>{0, 4096}));
  // In step: the next exchange gets its own reply.
  gw.on_frame = [this](const Frame &f) {
    if (f.type == kData) gw.push(kReply, words({0, -3}));
  };
  ASSERT_EQ(SendData("d"), 0);
  EXPECT_EQ(Reply(), (std::pair<int32_t, int32_t>{0, -3}));
  EXPECT_FALSE(gw.unread());
}

// A reply whose wait was given up arrives late; whatever the method does
// next reads and drops it first instead of taking it for its own answer.
TEST_F(Interrupted, AGivenUpReplyIsReadBeforeTheNextCall) {
  struct Case {
    const char *what;
    std::function<void(ScriptedGateway &)> next;
    uint32_t last_sent;
  };
  const Case cases[] = {
      {"end of data",
       [](ScriptedGateway &) {
         EXPECT_EQ(rt_send_protected(rt_ipc_handle(), nullptr, 0, RT_MSG_END_OF_DATA, rt_session_id()), 0);
       },
       kEndOfData},
      {"a TOC request",
       [](ScriptedGateway &g) {
         g.on_frame = [&g](const Frame &f) {
           if (f.type == kTocRequest) g.push(kToc, "xyz");
         };
         int32_t result = 0;
         EXPECT_EQ(Toc(&result), "xyz");
         EXPECT_EQ(result, 0);
       },
       kTocRequest},
      {"a receive",
       [](ScriptedGateway &g) {
         g.on_frame = [&g](const Frame &f) {
           if (f.type == kStart) {
             g.push(kBlock, "\1ab");
             g.push(kEnd, "");
           }
         };
         void *block = nullptr;
         EXPECT_EQ(rt_dist_recv(&block, nullptr), 3);
         rt_free(block);
       },
       kStart},
      {"another block",
       [](ScriptedGateway &g) {
         g.on_frame = [&g](const Frame &f) {
           if (f.type == kData) g.push(kReply, words({0, 77}));
         };
         ASSERT_EQ(SendData("more"), 0);
         EXPECT_EQ(Reply(), (std::pair<int32_t, int32_t>{0, 77}));
       },
       kData},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rt_channel_set_cancel(nullptr, nullptr);
    gw = ScriptedGateway{};
    rt_channel_test_set_env(&gw);
    ASSERT_NE(rt_ipc_handle(), nullptr);
    ASSERT_EQ(SendData("abc"), 0);
    Hook();
    cancel_now = 1;
    EXPECT_EQ(Reply().first, RT_CHANNEL_INTERRUPTED);
    cancel_now = 0;
    gw.push(kReply, words({0, 4096}));  // late
    c.next(gw);
    EXPECT_NE(rt_session_id(), 0);
    EXPECT_FALSE(gw.unread()) << "the late reply was read";
    ASSERT_FALSE(Sent().empty());
    EXPECT_EQ(Sent().back(), c.last_sent);
  }
}

// A send stops only before its first byte: then nothing went out and no
// reply is owed, so the reply wait returns at once instead of waiting out
// the idle limit. Without a cancel, a send that finds no room waits for it.
TEST_F(Interrupted, ASendStoppedBeforeItsFirstByteSendsNothing) {
  const std::function<int32_t()> sends[] = {[] { return Announce(); }, [] { return SendData("xy"); }};
  for (const auto &send : sends) {
    rt_channel_set_cancel(nullptr, nullptr);
    gw = ScriptedGateway{};
    gw.on_frame = [this](const Frame &f) {
      if (f.type == kMethodStatus || f.type == kData) gw.push(kReply, words({0, 5}));
    };
    rt_channel_test_set_env(&gw);
    ASSERT_NE(rt_ipc_handle(), nullptr);
    Hook();
    cancel_now = 1;
    gw.refuse_sends = 1;
    EXPECT_EQ(send(), RT_CHANNEL_INTERRUPTED);
    EXPECT_TRUE(Sent().empty());
    cancel_now = 0;  // the reply wait is not what stops
    const int64_t before = gw.clock_ms;
    EXPECT_EQ(Reply(), (std::pair<int32_t, int32_t>{RT_CHANNEL_INTERRUPTED, RT_CHANNEL_INTERRUPTED}));
    EXPECT_EQ(gw.clock_ms, before) << "no wait for a reply nobody owes";
    EXPECT_NE(rt_session_id(), 0);

    gw.refuse_sends = 3;
    EXPECT_EQ(send(), 0);
    EXPECT_EQ(Reply(), (std::pair<int32_t, int32_t>{0, 5}));
    EXPECT_EQ(Sent().size(), 1u);
  }
}

// An answer's payload cut by a signal (no hook: the signal stops the wait)
// is read on by the next call: the same function again, or any other call,
// which keeps the answer for it. It is asked for once.
TEST_F(Interrupted, AnAnswerCutShortIsFinishedByTheNextCall) {
  struct Asked {
    const char *what;
    uint32_t request, answer;
    int32_t (*call)(rt_OctetList *);
  };
  const Asked asked[] = {{"the TOC", kTocRequest, kToc, &rt_dist_toc},
                         {"the signed metadata", kSignatureRequest, kSignature, &rt_dist_signature}};
  const std::string bytes(200, 't');
  enum class Next { again, receive, other };
  for (const Asked &a : asked) {
    const Asked &other = &a == &asked[0] ? asked[1] : asked[0];
    for (const Next next : {Next::again, Next::receive, Next::other}) {
      SCOPED_TRACE(std::string(a.what) + (next == Next::again     ? ", asked again"
                                          : next == Next::receive ? ", a receive first"
                                                                  : ", the other request first"));
      gw = ScriptedGateway{};
      gw.version = 2;
      gw.on_frame = [&](const Frame &f) {
        if (f.type == a.request) {
          gw.push_bytes(gw.frame(a.answer, bytes.substr(0, 100), 200));
          gw.interrupt();
          gw.push_bytes(bytes.substr(100));
        }
        if (f.type == other.request) gw.push(other.answer, "other");
        if (f.type == kStart) gw.push(kEnd, "");
      };
      rt_channel_test_set_env(&gw);
      const auto call = [](const Asked &which, int32_t *result) {
        rt_OctetList got{};
        *result = which.call(&got);
        std::string text(static_cast<char *>(got.buffer), got.length);
        rt_free(got.buffer);
        return text;
      };
      int32_t result = 0;
      EXPECT_EQ(call(a, &result), "");
      EXPECT_EQ(result, RT_CHANNEL_INTERRUPTED);
      EXPECT_NE(rt_session_id(), 0);
      std::vector<uint32_t> expected{a.request};
      if (next == Next::receive) {
        void *block = nullptr;
        EXPECT_EQ(rt_dist_recv(&block, nullptr), 0);
        expected.push_back(kStart);
      } else if (next == Next::other) {
        EXPECT_EQ(call(other, &result), "other");
        EXPECT_EQ(result, 0);
        expected.push_back(other.request);
      }
      EXPECT_EQ(call(a, &result), bytes);
      EXPECT_EQ(result, 0);
      EXPECT_EQ(Sent(), expected);
    }
  }
}

}  // namespace
