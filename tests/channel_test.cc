// The runtime's gateway channel against a fake peer built on the same framing
// code, over a socketpair whose end the test's Env hands to the runtime as
// its inherited descriptor; the settings come from the test, not from the
// environment.
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <csignal>
#include <fcntl.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <zel/channel.h>
#include <zel/memory.h>

#include "env_var.h"
#include "runtime/channel/env.h"
#include "runtime/channel/results.h"
#include "runtime/channel/wire.h"

namespace {

namespace wire = zel::wire;
namespace res = zel::channel;
using wire::Fault;
using wire::Header;
using wire::Link;
using Bytes = std::vector<uint8_t>;

constexpr int32_t kSession = 77;

Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The gateway side: a thread running a script over its end of the pair.
class Peer {
 public:
  Link *link = nullptr;

  // Reads the hello and answers with a welcome for session.
  void welcome(int32_t session = kSession, int32_t version = wire::kVersion,
               int32_t block_size = 4096) {
    Header h;
    Bytes p;
    ASSERT_EQ(link->next(h, wire::kAnySession, {wire::kHello}), Fault::none);
    ASSERT_EQ(link->payload_vector(p, h.length), Fault::none);
    const int32_t words[2] = {version, block_size};
    auto w = wire::encode_words(words);
    ASSERT_EQ(link->send(wire::kWelcome, session, w->bytes, w->count), Fault::none);
  }
  // The next frame of one of the types, with its payload.
  Header expect(std::initializer_list<uint32_t> types, Bytes *payload = nullptr) {
    Header h;
    Bytes p;
    EXPECT_EQ(link->next(h, kSession, types), Fault::none);
    EXPECT_EQ(link->payload_vector(p, h.length), Fault::none);
    if (payload != nullptr) *payload = std::move(p);
    return h;
  }
  void block(uint8_t status, std::string_view data) {
    ASSERT_EQ(link->send2(wire::kBlock, kSession, &status, 1, data.data(),
                          static_cast<uint32_t>(data.size())),
              Fault::none);
  }
  void end() { ASSERT_EQ(link->send(wire::kEnd, kSession, nullptr, 0), Fault::none); }
  // Stays until the runtime closes its end, taking the credits it sends.
  void linger() {
    Header h;
    Bytes p;
    while (link->next(h, kSession, {wire::kCredit}) == Fault::none &&
           link->payload_vector(p, h.length) == Fault::none) {
    }
  }
  void reply(int32_t result) {
    const int32_t words[2] = {0, result};
    auto w = wire::encode_words(words);
    ASSERT_EQ(link->send(wire::kReply, kSession, w->bytes, w->count), Fault::none);
  }
  // Raw bytes, for frames the framing code would refuse to send. The runtime
  // may have closed its end already; what it saw is checked on its side.
  void raw(const Bytes &b) const {
    (void)::send(link->fd(), b.data(), b.size(), MSG_NOSIGNAL);
  }
  static Bytes header(uint32_t type, int32_t session, uint32_t length) {
    Bytes b(wire::kHeaderSize);
    wire::encode_header(Header{type, session, length}, b.data());
    return b;
  }
};

// The real system under settings the test gives. The descriptor is handed
// out once, as an inherited one is: a channel opened again after a failure
// finds no gateway.
class SettingsEnv final : public zel::channel::Env {
 public:
  zel::channel::Settings given;

  zel::channel::Settings settings() override {
    zel::channel::Settings s = given;
    given.fd = -1;
    return s;
  }
  int connect(const std::string &path, int timeout_ms) override {
    return real_.connect(path, timeout_ms);
  }
  int32_t process_id() override { return real_.process_id(); }
  wire::Io receive(int fd, ::iovec *iov, int count) override { return real_.receive(fd, iov, count); }
  wire::Io send(int fd, const ::iovec *iov, int count) override { return real_.send(fd, iov, count); }
  wire::Ready wait(int fd, short events, int timeout_ms) override {
    return real_.wait(fd, events, timeout_ms);
  }
  int64_t now_ms() override { return real_.now_ms(); }
  void close(int fd) override { real_.close(fd); }

 private:
  zel::channel::Env &real_ = *rt_channel_test_system_env();
};

class Channel : public ::testing::Test {
 protected:
  void SetUp() override { rt_channel_test_set_env(&env_); }
  void TearDown() override {
    if (rt_session_id() != 0) rt_iom_close(rt_ipc_handle());
    if (thread_.joinable()) thread_.join();
    rt_channel_test_set_env(nullptr);
  }
  zel::channel::Settings &settings() { return env_.given; }
  // Starts the peer's script on a new pair; the runtime gets the other end.
  void run_peer(std::function<void(Peer &)> script, int timeout_ms = 2000) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    settings().fd = sv[0];
    settings().timeout_ms = timeout_ms;
    thread_ = std::thread([fd = sv[1], script = std::move(script)] {
      Link link(fd, 5000);
      Peer peer;
      peer.link = &link;
      script(peer);
    });
  }
  // Closes the runtime's end (which ends a lingering peer) and waits.
  void join(bool close_runtime_end = true) {
    if (close_runtime_end && rt_session_id() != 0) rt_iom_close(rt_ipc_handle());
    thread_.join();
  }

  // rt_dist_recv's block as status and data; frees it.
  static int32_t recv(std::string *data, const rt_OctetList *toc = nullptr, uint8_t *status = nullptr) {
    void *buffer = nullptr;
    const int32_t n = rt_dist_recv(&buffer, toc);
    if (n != 0) {
      EXPECT_NE(buffer, nullptr);  // a block is stored after a failure too
      auto *b = static_cast<uint8_t *>(buffer);
      if (status != nullptr) *status = b[0];
      if (n > 0 && data != nullptr) data->assign(reinterpret_cast<char *>(b) + 1, n - 1);
      if (n < 0) {
        EXPECT_EQ(b[0], static_cast<uint8_t>(-n));
      }
      rt_free(buffer);
    }
    return n;
  }

 private:
  SettingsEnv env_;
  std::thread thread_;
};

// A UNIX socket listening at path (replacing what was there) with the given
// backlog, or -1; its address in *bound when given.
int listen_at(const std::string &path, int backlog, sockaddr_un *bound = nullptr) {
  ::unlink(path.c_str());
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return -1;
  std::strcpy(addr.sun_path, path.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(fd, backlog) != 0) {
    ::close(fd);
    return -1;
  }
  if (bound != nullptr) *bound = addr;
  return fd;
}

TEST_F(Channel, StreamsBlocksAndPassesTheTocOnlyWhenStarting) {
  const Bytes toc = bytes_of("encoded toc");
  Bytes started, credit;
  settings().window = 2;
  run_peer([&](Peer &p) {
    p.welcome();
    p.expect({wire::kStart}, &started);
    // Two blocks go out at once (the window); the third only after a credit.
    p.block(1, "ab");
    p.block(1, "cd");
    p.expect({wire::kCredit}, &credit);
    p.block(5, "");
    p.end();
    p.linger();
  });
  EXPECT_EQ(rt_session_id(), 0);
  rt_OctetList list{static_cast<uint32_t>(toc.size()), static_cast<uint32_t>(toc.size()),
                    const_cast<uint8_t *>(toc.data())};
  std::string data;
  uint8_t status = 0;
  ASSERT_EQ(recv(&data, &list), 3);
  EXPECT_EQ(data, "ab");
  EXPECT_EQ(rt_session_id(), kSession);
  ASSERT_EQ(recv(&data), 3);
  EXPECT_EQ(data, "cd");
  ASSERT_EQ(recv(&data, nullptr, &status), 1);  // an error reply is a block too
  EXPECT_EQ(status, 5);
  EXPECT_EQ(recv(&data), 0);
  EXPECT_EQ(recv(&data), 0);  // stays at the end
  join();
  uint32_t window = 0;
  Bytes got;
  ASSERT_TRUE(wire::decode_start(started.data(), static_cast<uint32_t>(started.size()), window, got));
  EXPECT_EQ(window, 2u);
  EXPECT_EQ(got, toc);
  int32_t n = 0;
  EXPECT_TRUE(wire::decode_words(credit.data(), static_cast<uint32_t>(credit.size()), std::span(&n, 1)));
  EXPECT_EQ(n, 1);
}

// Blocks of 8 MiB and more: the gateway may be one block ahead, so the
// method credits every block it finishes and a killed method loses one.
TEST_F(Channel, TheDefaultWindowOfTheLargestBlocksIsOneBlock) {
  Bytes started;
  int credits = 0;
  run_peer([&](Peer &p) {
    p.welcome(kSession, wire::kVersion, wire::kMaxBlock);
    p.expect({wire::kStart}, &started);
    for (const char *data : {"a", "b", "c"}) {
      if (*data != 'a') {
        p.expect({wire::kCredit});
        ++credits;
      }
      p.block(1, data);
    }
    p.expect({wire::kCredit});
    ++credits;
    p.end();
    p.linger();
  });
  std::string got, all;
  while (recv(&got) > 0) all += got;
  join();
  EXPECT_EQ(all, "abc");
  EXPECT_EQ(credits, 3);
  uint32_t window = 0;
  Bytes toc;
  ASSERT_TRUE(wire::decode_start(started.data(), static_cast<uint32_t>(started.size()), window, toc));
  EXPECT_EQ(window, 1u);
  EXPECT_TRUE(toc.empty());
}

// Without a setting the window is 8 MiB of blocks, at least one and at most
// 1024; a setting replaces it.
TEST_F(Channel, TheDefaultWindowFollowsTheBlockSize) {
  struct Case {
    int32_t block_size;
    uint32_t setting;  // 0: none
    uint32_t window;
  };
  const Case cases[] = {{16384, 0, 512}, {65536, 0, 128}, {1 << 20, 0, 8},
                        {3 << 20, 0, 2},  {9 << 20, 0, 1},  {4096, 0, 1024},
                        {100, 0, 1024},   {16384, 1, 1},    {16384, 5, 5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.block_size);
    settings().window = c.setting;
    Bytes started;
    run_peer([&](Peer &p) {
      p.welcome(kSession, wire::kVersion, c.block_size);
      p.expect({wire::kStart}, &started);
      p.end();
      p.linger();
    });
    std::string got;
    EXPECT_EQ(recv(&got), 0);
    join();
    uint32_t window = 0;
    Bytes toc;
    ASSERT_TRUE(
        wire::decode_start(started.data(), static_cast<uint32_t>(started.size()), window, toc));
    EXPECT_EQ(window, c.window);
  }
}

TEST_F(Channel, WriteBackAndTocRequestKeepBlocksThatArriveFirst) {
  Bytes data, toc_request;
  run_peer([&](Peer &p) {
    p.welcome();
    p.expect({wire::kStart});
    p.block(1, "first");
    p.expect({wire::kTocRequest});
    p.block(1, "second");  // sent ahead, before the answer
    const std::string toc = "the toc";
    ASSERT_EQ(p.link->send(wire::kToc, kSession, toc.data(), 7), Fault::none);
    p.expect({wire::kMethodStatus});
    p.reply(1000);
    p.expect({wire::kData}, &data);
    p.reply(4);
    p.expect({wire::kEndOfData});
    p.end();
    p.linger();
  });
  std::string got;
  ASSERT_EQ(recv(&got), 6);
  rt_OctetList toc{};
  ASSERT_EQ(rt_dist_toc(&toc), 0);
  EXPECT_EQ(std::string(static_cast<char *>(toc.buffer), toc.length), "the toc");
  rt_free(toc.buffer);

  rt_channel *ch = rt_ipc_handle();
  const rt_method_status status{};
  rt_reply reply{};
  ASSERT_EQ(rt_send_method_status(ch, RT_MSG_METHOD_STATUS, &status), 0);
  ASSERT_EQ(rt_recv_struct(ch, RT_MSG_REPLY, &reply), 0);
  EXPECT_EQ(reply.result, 1000);
  ASSERT_EQ(rt_send_protected(ch, "wxyz", 4, RT_MSG_DATA, rt_session_id()), 0);
  ASSERT_EQ(rt_recv_struct(ch, RT_MSG_REPLY, &reply), 0);
  EXPECT_EQ(reply.result, 4);
  ASSERT_EQ(rt_send_protected(ch, nullptr, 0, RT_MSG_END_OF_DATA, rt_session_id()), 0);
  ASSERT_EQ(recv(&got), 7);
  EXPECT_EQ(got, "second");
  EXPECT_EQ(recv(&got), 0);
  join();
  EXPECT_EQ(data, bytes_of("wxyz"));
}

TEST_F(Channel, ANewTocCancelsTheTransferUnderway) {
  Bytes second;
  run_peer([&](Peer &p) {
    p.welcome();
    p.expect({wire::kStart});
    p.block(1, "old1");
    p.block(1, "old2");
    p.expect({wire::kCancel});
    p.end();
    p.expect({wire::kStart}, &second);
    p.block(1, "new");
    p.end();
    p.linger();
  });
  std::string got;
  ASSERT_EQ(recv(&got), 5);
  const uint8_t t = 'T';
  rt_OctetList toc{1, 1, const_cast<uint8_t *>(&t)};
  ASSERT_EQ(recv(&got, &toc), 4);
  EXPECT_EQ(got, "new");
  EXPECT_EQ(recv(&got), 0);
  join();
  uint32_t window = 0;
  Bytes octets;
  ASSERT_TRUE(wire::decode_start(second.data(), static_cast<uint32_t>(second.size()), window, octets));
  EXPECT_EQ(octets, Bytes{'T'});
}

// With a window of 1 or 2 the read after "ab" sends a credit, which may find
// nobody to take it; with the default window (1024 blocks of 4096) no credit
// is due yet and "cd" is still in the socket.
TEST_F(Channel, BlocksThatArrivedBeforeTheGatewayLeftAreDelivered) {
  for (const uint32_t window : {1u, 2u, 0u}) {
    SCOPED_TRACE("window " + std::to_string(window));
    settings().window = window;
    run_peer([](Peer &p) {
      p.welcome();
      p.expect({wire::kStart});
      p.block(1, "ab");
      p.block(1, "cd");
    });  // and closes
    std::string got;
    ASSERT_EQ(recv(&got), 3);
    join(false);
    ASSERT_EQ(recv(&got), 3);
    EXPECT_EQ(got, "cd");
    EXPECT_EQ(recv(&got), res::kClosed);
  }
}

// A gateway that sends its last blocks and its end within the window and
// leaves at once: the credits the method sends for them fail, and every
// block still arrives, then the end (0). A gateway that leaves without its
// end: every block it sent, then -121. Every window, leaving at every point;
// where the whole transfer fits in the window the method reads on only once
// the gateway is gone, so its credits certainly fail.
TEST_F(Channel, EveryBlockSentBeforeTheGatewayLeftIsDelivered) {
  for (const uint32_t window : {1u, 4u, 16u, 64u}) {
    settings().window = window;
    for (uint32_t total = 0; total <= 2 * window + 1; ++total) {
      for (const bool sends_end : {true, false}) {
        SCOPED_TRACE("window " + std::to_string(window) + ", " + std::to_string(total) +
                     " blocks, end " + (sends_end ? "sent" : "not sent"));
        run_peer([&](Peer &p) {
          p.welcome();
          p.expect({wire::kStart});
          uint32_t credited = 0;
          for (uint32_t sent = 0; sent < total; ++sent) {
            while (sent - credited >= window) {
              Bytes credit;
              p.expect({wire::kCredit}, &credit);
              int32_t n = 0;
              ASSERT_TRUE(wire::decode_words(credit.data(), static_cast<uint32_t>(credit.size()),
                                             std::span(&n, 1)));
              credited += static_cast<uint32_t>(n);
            }
            p.block(1, "block " + std::to_string(sent));
          }
          if (sends_end) p.end();
        });  // and closes
        // The first read sends the start; when the transfer fits in the
        // window, the gateway is gone before the second.
        const bool gone_first = total <= window;
        std::string got;
        uint32_t received = 0;
        int32_t n;
        while ((n = recv(&got)) > 0) {
          EXPECT_EQ(got, "block " + std::to_string(received));
          if (++received == 1 && gone_first) join(false);
        }
        if (received == 0 || !gone_first) join(false);
        EXPECT_EQ(received, total);
        EXPECT_EQ(n, sends_end ? 0 : res::kClosed);
        if (rt_session_id() != 0) rt_iom_close(rt_ipc_handle());
      }
    }
  }
}

// Sends SIGUSR1 to the thread that made it until stop() is called.
class SignalRain {
 public:
  explicit SignalRain(int flags) : target_(::pthread_self()) {
    struct sigaction sa{};
    sa.sa_handler = [](int) {};
    sa.sa_flags = flags;
    ::sigemptyset(&sa.sa_mask);
    ::sigaction(SIGUSR1, &sa, &old_);
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        ::pthread_kill(target_, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  ~SignalRain() {
    stop();
    ::sigaction(SIGUSR1, &old_, nullptr);
  }

 private:
  pthread_t target_;
  struct sigaction old_{};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A stalled gateway, a signal: the wait returns -125 at once and the channel
// stays open; the next call goes on where the last one stopped, between
// frames or inside a block's payload, with or without SA_RESTART.
TEST_F(Channel, ASignalInterruptsAWaitAndTheReadResumes) {
  for (const int flags : {0, SA_RESTART}) {
    SCOPED_TRACE(flags);
    std::promise<void> go_half, go_rest;
    run_peer(
        [&, half = go_half.get_future().share(), rest = go_rest.get_future().share()](Peer &p) {
          p.welcome();
          p.expect({wire::kStart});
          half.wait();
          Bytes frame = Peer::header(wire::kBlock, kSession, 6);
          const Bytes part = {1, 'a', 'b'};
          frame.insert(frame.end(), part.begin(), part.end());
          p.raw(frame);
          rest.wait();
          p.raw(bytes_of("cde"));
          p.end();
          p.linger();
        },
        5000);
    std::string got;
    const auto t0 = std::chrono::steady_clock::now();
    {
      SignalRain rain(flags);
      EXPECT_EQ(recv(&got), res::kInterrupted);  // nothing arrived yet
    }
    EXPECT_EQ(rt_session_id(), kSession);
    go_half.set_value();
    {
      SignalRain rain(flags);
      EXPECT_EQ(recv(&got), res::kInterrupted);  // inside the payload
    }
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
    go_rest.set_value();
    ASSERT_EQ(recv(&got), 6);
    EXPECT_EQ(got, "abcde");
    EXPECT_EQ(recv(&got), 0);
    join();
  }
}

// The cancel hook decides: one that says "go on" lets signals pass (a method
// whose children send SIGCHLD keeps its reads), one that says "stop" stops
// a wait no signal interrupts.
TEST_F(Channel, TheCancelHookDecidesWhetherAWaitStops) {
  static std::atomic<bool> cancel{false};
  rt_channel_set_cancel([](void *) { return cancel.load() ? 1 : 0; }, nullptr);
  std::promise<void> go;
  run_peer(
      [&, ready = go.get_future().share()](Peer &p) {
        p.welcome();
        p.expect({wire::kStart});
        ready.wait();
        p.block(1, "late");
        p.end();
        p.linger();
      },
      5000);
  std::string got;
  std::thread canceller([] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel = true;
  });
  EXPECT_EQ(recv(&got), res::kInterrupted);
  canceller.join();
  cancel = false;
  std::thread sender([&go] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    go.set_value();
  });
  {
    SignalRain rain(0);
    EXPECT_EQ(recv(&got), 5);  // the signals came and went; the block came
    EXPECT_EQ(got, "late");
  }
  sender.join();
  EXPECT_EQ(recv(&got), 0);
  rt_channel_set_cancel(nullptr, nullptr);
  join();
}

// The timeout is an idle limit: a block that trickles in over three times
// the limit, a byte at a time, arrives. The low-speed limit fails it.
TEST_F(Channel, TheTimeoutLimitsIdlenessAndTheLowSpeedLimitASlowGateway) {
  struct Case {
    uint32_t low_speed_limit;  // bytes per 300 ms; 0: none
    int32_t result;
  };
  for (const Case &c : {Case{0, 27}, Case{100, res::kTimeout}}) {
    SCOPED_TRACE(c.result);
    settings().low_speed_bytes = c.low_speed_limit;
    settings().low_speed_ms = 300;
    run_peer(
        [](Peer &p) {
          p.welcome();
          p.expect({wire::kStart});
          Bytes frame = Peer::header(wire::kBlock, kSession, 27);
          frame.push_back(1);
          for (char letter = 'a'; letter <= 'z'; ++letter) frame.push_back(static_cast<uint8_t>(letter));
          for (uint8_t byte : frame) {
            p.raw(Bytes{byte});
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
          }
          p.raw(Peer::header(wire::kEnd, kSession, 0));  // the runtime may have gone
          p.linger();
        },
        300);
    std::string got;
    EXPECT_EQ(recv(&got), c.result);
    if (c.result > 0) {
      EXPECT_EQ(got, "abcdefghijklmnopqrstuvwxyz");
      EXPECT_EQ(recv(&got), 0);
    }
    join();
  }
}

// Empty data blocks carry no progress: a gateway that sends nothing else
// fails the read at the idle limit, however fast it sends them.
TEST_F(Channel, ARunOfEmptyDataBlocksCountsAgainstTheIdleLimit) {
  settings().window = 8;
  run_peer(
      [](Peer &p) {
        p.welcome();
        p.expect({wire::kStart});
        p.block(1, "x");
        const uint8_t status = 1;
        Header h;
        Bytes credit;
        for (uint32_t sent = 1, credited = 0;; ++sent) {
          while (sent - credited >= 8) {
            if (p.link->next(h, kSession, {wire::kCredit}) != Fault::none ||
                p.link->payload_vector(credit, h.length) != Fault::none)
              return;  // the runtime gave up
            credited += 4;
          }
          if (p.link->send(wire::kBlock, kSession, &status, 1) != Fault::none) return;
        }
      },
      300);
  std::string got;
  ASSERT_EQ(recv(&got), 2);
  const auto t0 = std::chrono::steady_clock::now();
  int32_t n;
  int empties = 0;
  while ((n = recv(&got)) == 1) ++empties;
  EXPECT_EQ(n, res::kTimeout);
  EXPECT_GT(empties, 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  join();
}

// A gateway whose backlog is full: the connect gives up at the timeout
// instead of waiting for an accept that never comes.
TEST_F(Channel, ConnectGivesUpAtTheTimeoutWhenTheBacklogIsFull) {
  const std::string path = ::testing::TempDir() + "/full_backlog_" + std::to_string(::getpid());
  sockaddr_un addr{};
  const int listener = listen_at(path, 0, &addr);
  ASSERT_GE(listener, 0);
  std::vector<int> queued;
  for (int i = 0; i < 64; ++i) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
      ::close(fd);
      break;
    }
    queued.push_back(fd);
  }
  ASSERT_LT(queued.size(), 64u) << "the backlog never filled";
  settings().socket = path;
  settings().timeout_ms = 300;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(rt_ipc_handle(), nullptr);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  for (int fd : queued) ::close(fd);
  ::close(listener);
  ::unlink(path.c_str());
}

// Blocks that arrive while the method waits for the TOC are kept up to what
// the window lets be in flight: in blocks only, that many blocks of the
// announced size; counted in bytes too, the window's bytes or its blocks
// (one error block more either way). One more block is a gateway out of
// step.
TEST_F(Channel, BlocksKeptWhileWaitingAreBoundedByTheWindow) {
  struct Case {
    const char *name;
    int32_t version;
    uint32_t window, window_bytes;
    std::vector<size_t> sizes;  // data bytes of the blocks sent while the method waits
    bool fits;
  };
  const Case cases[] = {
      {"two blocks of the size in a window of two", wire::kVersion, 2, 0, {100, 100}, true},
      {"three blocks of the size in a window of two", wire::kVersion, 2, 0, {100, 100, 100}, false},
      {"bytes within the window", wire::kVersionBytes, 0, 250, {100, 100, 48}, true},
      {"a byte past the window", wire::kVersionBytes, 0, 250, {100, 100, 49}, false},
      {"small blocks within the count", wire::kVersionBytes, 2, 100000, {1, 1, 1}, true},
      {"small blocks past the count", wire::kVersionBytes, 2, 100000, {1, 1, 1, 1}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    settings().window = c.window;
    settings().window_bytes = c.window_bytes;
    run_peer([&c](Peer &p) {
      p.welcome(kSession, c.version, 100);
      p.expect({wire::kStart});
      p.block(1, "first");
      p.expect({wire::kTocRequest});
      for (const size_t n : c.sizes) p.block(1, std::string(n, 'x'));
      p.raw(Peer::header(wire::kToc, kSession, 0));
      p.raw(Peer::header(wire::kEnd, kSession, 0));  // the runtime may have gone
      p.linger();
    });
    std::string got;
    ASSERT_EQ(recv(&got), 6);
    rt_OctetList toc{};
    if (c.fits) {
      EXPECT_EQ(rt_dist_toc(&toc), res::kInvalid);  // no TOC served, the channel stays
      for (const size_t n : c.sizes) EXPECT_EQ(recv(&got), static_cast<int32_t>(n + 1));
      EXPECT_EQ(recv(&got), 0);
    } else {
      EXPECT_EQ(rt_dist_toc(&toc), res::kProtocol);
      EXPECT_EQ(rt_session_id(), 0);
    }
    join();
  }
}

// The start a gateway of each version is sent: to the newest, blocks and
// bytes (by default many blocks and 8 MiB; a window set in blocks alone is
// that many whole blocks; at most 1 GiB); to an older one, blocks alone.
TEST_F(Channel, TheStartGrantsBytesToAGatewayThatCountsThem) {
  struct Case {
    int32_t version, block_size;
    uint32_t window, window_bytes;  // settings; 0: none
    wire::Window granted;
  };
  const Case cases[] = {
      {wire::kVersionBytes, 4096, 0, 0, {4096, 8u << 20}},
      {wire::kVersionBytes, 1 << 20, 0, 0, {4096, 8u << 20}},
      {wire::kVersionBytes, 16384, 1, 0, {1, 16385}},
      {wire::kVersionBytes, 16384, 5, 1000, {5, 1000}},
      {wire::kVersionBytes, 100, 0, 7, {4096, 7}},
      {wire::kVersionBytes, static_cast<int32_t>(wire::kMaxBlock), 1024, 0, {1024, 1u << 30}},
      {wire::kVersionSignature, 4096, 0, 0, {1024, 0}},
      {wire::kVersionSignature, 1 << 20, 0, 5000, {8, 0}},
      {wire::kVersion, 16384, 3, 0, {3, 0}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE("version " + std::to_string(c.version) + ", block size " +
                 std::to_string(c.block_size) + ", window " + std::to_string(c.window) + "/" +
                 std::to_string(c.window_bytes));
    settings().window = c.window;
    settings().window_bytes = c.window_bytes;
    Bytes started;
    run_peer([&](Peer &p) {
      p.welcome(kSession, c.version, c.block_size);
      p.expect({wire::kStart}, &started);
      p.end();
      p.linger();
    });
    std::string got;
    EXPECT_EQ(recv(&got), 0);
    join();
    wire::Window w;
    Bytes toc;
    const bool bytes = c.version >= static_cast<int32_t>(wire::kVersionBytes);
    ASSERT_TRUE(wire::decode_start(started.data(), static_cast<uint32_t>(started.size()), bytes, w, toc));
    EXPECT_EQ(w.blocks, c.granted.blocks);
    EXPECT_EQ(w.bytes, c.granted.bytes);
    EXPECT_TRUE(toc.empty());
  }
}

// A gateway that counts bytes sends a block only while it fits the window
// (one always, when nothing is in flight) and otherwise waits for a credit.
// The method's credits must free the window before the gateway is stuck,
// whatever the window against the block size (below one block, between
// one and two, many), and each must return exactly the bytes of the blocks
// it counts. Half the window's worth of blocks go to a credit, not one.
TEST_F(Channel, ByteCreditsKeepAGatewayWithinItsWindowMoving) {
  constexpr int32_t kBlock = 100;  // the largest block payload is 101
  const size_t sizes[] = {100, 1, 55, 100, 0, 99, 100, 100, 3, 100};
  for (const uint32_t window_bytes : {1u, 60u, 101u, 102u, 150u, 201u, 202u, 1000u, 5000u}) {
    SCOPED_TRACE("window bytes " + std::to_string(window_bytes));
    settings().window = 0;
    settings().window_bytes = window_bytes;
    std::vector<uint32_t> payloads;  // of the blocks sent, in order
    std::vector<std::pair<int32_t, int32_t>> credits;
    std::string sent;
    run_peer([&](Peer &p) {
      p.welcome(kSession, wire::kVersionBytes, kBlock);
      Bytes start;
      p.expect({wire::kStart}, &start);
      wire::Window w;
      Bytes toc;
      ASSERT_TRUE(wire::decode_start(start.data(), static_cast<uint32_t>(start.size()), true, w, toc));
      uint64_t in_flight = 0;
      uint32_t blocks_in_flight = 0;
      for (int round = 0; round < 6; ++round) {
        for (const size_t n : sizes) {
          const uint32_t payload = static_cast<uint32_t>(n + 1);
          while (blocks_in_flight >= w.blocks || (in_flight > 0 && in_flight + payload > w.bytes)) {
            Bytes credit;
            if (p.expect({wire::kCredit}, &credit).type != wire::kCredit) return;
            int32_t words[2] = {0, 0};
            ASSERT_TRUE(wire::decode_words(credit.data(), static_cast<uint32_t>(credit.size()), words));
            credits.emplace_back(words[0], words[1]);
            blocks_in_flight -= static_cast<uint32_t>(words[0]);
            in_flight -= static_cast<uint32_t>(words[1]);
          }
          const std::string data(n, static_cast<char>('a' + payloads.size() % 26));
          p.block(1, data);
          sent += data;
          payloads.push_back(payload);
          in_flight += payload;
          ++blocks_in_flight;
        }
      }
      p.end();
      p.linger();
    });
    std::string got, all;
    int32_t n;
    while ((n = recv(&got)) > 0) all += got;
    EXPECT_EQ(n, 0);
    join();
    EXPECT_EQ(all, sent);
    size_t next = 0;
    for (const auto &[blocks, bytes] : credits) {
      uint64_t expected = 0;
      for (int32_t i = 0; i < blocks && next < payloads.size(); ++i) expected += payloads[next++];
      EXPECT_EQ(static_cast<uint64_t>(bytes), expected);
    }
    if (window_bytes >= 1000) {
      EXPECT_LT(credits.size(), payloads.size() / 4);
    }
  }
}

// Gathered frames go out in one write, before any frame sent after them; a
// frame gathered and dropped never goes; one that does not fit is refused
// before anything is written into the gathered output.
TEST(Link, GatheredFramesGoOutInOrderBeforeTheNextSend) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  Link out(sv[0], 2000), in(sv[1], 2000);
  const auto gather = [&out](std::string_view data) {
    uint8_t *room = out.gather(wire::kBlock, kSession, static_cast<uint32_t>(data.size()));
    ASSERT_NE(room, nullptr);
    std::memcpy(room, data.data(), data.size());
  };
  gather("one");
  gather("dropped");
  out.ungather();
  gather("two");
  EXPECT_EQ(out.gather(wire::kBlock, kSession, static_cast<uint32_t>(wire::kGatherBuffer)), nullptr);
  EXPECT_EQ(out.gathered(), 2 * (wire::kHeaderSize + 3));
  ASSERT_EQ(out.send(wire::kEnd, kSession, nullptr, 0), Fault::none);
  EXPECT_EQ(out.gathered(), 0u);
  gather("three");
  ASSERT_EQ(out.flush(), Fault::none);
  std::vector<std::pair<uint32_t, std::string>> got;
  for (int i = 0; i < 4; ++i) {
    Header h;
    Bytes p;
    ASSERT_EQ(in.next(h, kSession, {wire::kBlock, wire::kEnd}), Fault::none);
    ASSERT_EQ(in.payload_vector(p, h.length), Fault::none);
    got.emplace_back(h.type, std::string(p.begin(), p.end()));
  }
  const std::vector<std::pair<uint32_t, std::string>> expected = {
      {wire::kBlock, "one"}, {wire::kBlock, "two"}, {wire::kEnd, ""}, {wire::kBlock, "three"}};
  EXPECT_EQ(got, expected);
}

// Frames whose bytes arrive in pieces, cut anywhere: inside a header, inside
// a payload (whose rest is read straight into the caller's block together
// with what follows), or with several frames in one piece. The link's buffer
// is smaller than a payload, so the pieces also cross its end.
TEST(Link, ReassemblesFramesCutAnywhere) {
  Bytes big(50000);
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<uint8_t>(i * 7 + i / 251);
  Bytes small = bytes_of("xyz");
  Bytes stream;
  const auto frame = [&stream](const Bytes &payload) {
    const Bytes h = Peer::header(wire::kBlock, kSession, static_cast<uint32_t>(payload.size()));
    stream.insert(stream.end(), h.begin(), h.end());
    stream.insert(stream.end(), payload.begin(), payload.end());
  };
  frame(big);
  frame(small);
  frame(big);
  frame(small);
  const size_t first_end = wire::kHeaderSize + big.size();
  const std::vector<std::vector<size_t>> cuts = {
      {},                                        // all at once
      {5},                                       // inside the first header
      {wire::kHeaderSize},                       // after the first header
      {wire::kHeaderSize + 100},                 // inside the first payload
      {first_end - 1, first_end + 3},            // the payload's last byte, then a piece of the next header
      {first_end + wire::kHeaderSize + 1},       // inside the small payload
      {7, 40, 20000, first_end + 2, stream.size() - 1},
  };
  for (const std::vector<size_t> &cut : cuts) {
    SCOPED_TRACE(testing::PrintToString(cut));
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
    std::thread writer([&] {
      size_t from = 0;
      std::vector<size_t> ends = cut;
      ends.push_back(stream.size());
      for (size_t to : ends) {
        EXPECT_EQ(::send(sv[1], stream.data() + from, to - from, MSG_NOSIGNAL),
                  static_cast<ssize_t>(to - from));
        from = to;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      ::close(sv[1]);
    });
    Link link(sv[0], 2000, 64);
    for (const Bytes *want : {&big, &small, &big, &small}) {
      Header h;
      ASSERT_EQ(link.next(h, kSession, {wire::kBlock}), Fault::none);
      ASSERT_EQ(h.length, want->size());
      Bytes got(h.length);
      ASSERT_EQ(link.payload(got.data(), h.length), Fault::none);
      EXPECT_EQ(got, *want);
    }
    Header h;
    EXPECT_EQ(link.next(h, kSession, {wire::kBlock}), Fault::closed);
    writer.join();
  }
}

// Every bad input: a negative result in bounded time, and the channel is
// closed afterwards.
struct BadInput {
  const char *name;
  std::function<void(Peer &)> after_start;
  int32_t result;
};

class ChannelBadInput : public Channel, public ::testing::WithParamInterface<BadInput> {};

TEST_P(ChannelBadInput, GivesANegativeResultAndClosesTheChannel) {
  const BadInput &c = GetParam();
  run_peer(
      [&](Peer &p) {
        p.welcome();
        p.expect({wire::kStart});
        c.after_start(p);
        // Holds its end open until the runtime lets go, so that silence and
        // not the close is what the runtime sees.
        Header h;
        p.link->set_timeout(3000);
        (void)p.link->next(h, wire::kAnySession, {wire::kCancel});
      },
      300);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(recv(nullptr), c.result);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_EQ(rt_session_id(), 0);
}

const BadInput kBadInputs[] = {
    {"truncated_header", [](Peer &p) { p.raw({6, 0, 0}); ::shutdown(p.link->fd(), SHUT_WR); },
     res::kClosed},
    {"truncated_payload",
     [](Peer &p) {
       Bytes b = Peer::header(wire::kBlock, kSession, 100);
       b.resize(b.size() + 50, 1);
       p.raw(b);
       ::shutdown(p.link->fd(), SHUT_WR);
     },
     res::kClosed},
    // Announces more than the largest block: refused on the header alone (a
    // reader that believed the length would wait for the bytes and time out).
    {"oversize_length", [](Peer &p) { p.raw(Peer::header(wire::kBlock, kSession, wire::kMaxPayload + 1)); },
     res::kProtocol},
    {"huge_length", [](Peer &p) { p.raw(Peer::header(wire::kBlock, kSession, 0xfffffff0u)); },
     res::kProtocol},
    {"empty_block", [](Peer &p) { p.raw(Peer::header(wire::kBlock, kSession, 0)); }, res::kProtocol},
    // The welcome announced 4096-byte blocks: one byte more is refused on the
    // header, before anything is allocated for it.
    {"block_above_announced",
     [](Peer &p) {
       Bytes b = Peer::header(wire::kBlock, kSession, 4096 + 2);
       b.resize(b.size() + 4098, 1);
       p.raw(b);
     },
     res::kProtocol},
    {"end_with_payload", [](Peer &p) { p.raw(Peer::header(wire::kEnd, kSession, 4)); }, res::kProtocol},
    {"other_session", [](Peer &p) { p.raw(Peer::header(wire::kBlock, kSession + 1, 2)); }, res::kProtocol},
    {"unexpected_type", [](Peer &p) { p.reply(0); }, res::kProtocol},
    {"unknown_type", [](Peer &p) { p.raw(Peer::header(99, kSession, 0)); }, res::kProtocol},
    {"closed_peer", [](Peer &p) { ::shutdown(p.link->fd(), SHUT_WR); }, res::kClosed},
    {"silent_peer", [](Peer &) {}, res::kTimeout},
    {"stops_mid_payload",
     [](Peer &p) {
       Bytes b = Peer::header(wire::kBlock, kSession, 10);
       b.push_back(1);
       p.raw(b);
     },
     res::kTimeout},
};

INSTANTIATE_TEST_SUITE_P(Frames, ChannelBadInput, ::testing::ValuesIn(kBadInputs),
                         [](const ::testing::TestParamInfo<BadInput> &param) {
                           return std::string(param.param.name);
                         });

TEST_F(Channel, RepliesThatDoNotFitFailTheWriteBack) {
  // A reply of the wrong length, then (on a new channel) a reply for another
  // session: the result word is negative either way.
  for (int variant = 0; variant < 2; ++variant) {
    run_peer([variant](Peer &p) {
      p.welcome();
      p.expect({wire::kMethodStatus});
      p.raw(variant == 0 ? Peer::header(wire::kReply, kSession, 8)
                         : Peer::header(wire::kReply, kSession + 1, 12));
      p.raw(Bytes(12, 0));
    });
    rt_channel *ch = rt_ipc_handle();
    ASSERT_NE(ch, nullptr);
    const rt_method_status status{};
    rt_reply reply{0, 1};
    ASSERT_EQ(rt_send_method_status(ch, RT_MSG_METHOD_STATUS, &status), 0);
    EXPECT_EQ(rt_recv_struct(ch, RT_MSG_REPLY, &reply), res::kProtocol) << variant;
    EXPECT_EQ(reply.result, res::kProtocol);
    EXPECT_EQ(rt_session_id(), 0);
    // The handle stays a valid argument after the channel closed.
    EXPECT_EQ(rt_send_protected(ch, "x", 1, RT_MSG_DATA, 0), res::kNoChannel);
    join();
  }
}

TEST_F(Channel, AHandshakeThatFailsGivesNoChannel) {
  const std::function<void(Peer &)> scripts[] = {
      [](Peer &p) { p.welcome(0); },                       // no session id
      [](Peer &p) { p.welcome(kSession, 99); },            // another protocol version
      [](Peer &p) { ::shutdown(p.link->fd(), SHUT_WR); },  // gone before the hello
      [](Peer &p) {  // reads the hello, stays silent until the runtime lets go
        Header h;
        Bytes hello;
        ASSERT_EQ(p.link->next(h, wire::kAnySession, {wire::kHello}), Fault::none);
        ASSERT_EQ(p.link->payload_vector(hello, h.length), Fault::none);
        EXPECT_EQ(p.link->next(h, wire::kAnySession, {wire::kCancel}), Fault::closed);
      },
  };
  for (const auto &script : scripts) {
    run_peer(script, 300);
    EXPECT_EQ(rt_ipc_handle(), nullptr);
    EXPECT_EQ(rt_session_id(), 0);
    void *buffer = nullptr;
    EXPECT_EQ(rt_dist_recv(&buffer, nullptr), res::kNoChannel);
    ASSERT_NE(buffer, nullptr);
    rt_free(buffer);
    rt_OctetList toc{};
    EXPECT_EQ(rt_dist_toc(&toc), res::kNoChannel);
    EXPECT_EQ(toc.buffer, nullptr);
    join();
  }
}

TEST_F(Channel, NoGatewayConfigured) {
  EXPECT_EQ(rt_ipc_handle(), nullptr);
  rt_reply reply{0, 7};
  EXPECT_LT(rt_recv_struct(nullptr, RT_MSG_REPLY, &reply), 0);
  EXPECT_LT(reply.result, 0);
  EXPECT_LT(rt_send_method_status(nullptr, RT_MSG_METHOD_STATUS, nullptr), 0);
  EXPECT_EQ(rt_iom_close(nullptr), 0);
}

// The real Env reads the settings from the environment: values within
// their ranges are taken, anything else gives the default.
TEST(ChannelSettings, TheEnvironmentGivesEachSettingWithinItsRange) {
  using zel::channel::Settings;
  using Field = int64_t (*)(const Settings &);
  const Field timeout = [](const Settings &s) -> int64_t { return s.timeout_ms; };
  const Field window = [](const Settings &s) -> int64_t { return s.window; };
  const Field window_bytes = [](const Settings &s) -> int64_t { return s.window_bytes; };
  const Field low_bytes = [](const Settings &s) -> int64_t { return s.low_speed_bytes; };
  const Field low_time = [](const Settings &s) -> int64_t { return s.low_speed_ms; };
  struct Case {
    const char *name;
    const char *value;
    Field field;
    int64_t expected;
  };
  const Case cases[] = {
      {"ZEL_GATEWAY_TIMEOUT", nullptr, timeout, 30000},
      {"ZEL_GATEWAY_TIMEOUT", "250", timeout, 250},
      {"ZEL_GATEWAY_TIMEOUT", "1", timeout, 1},
      {"ZEL_GATEWAY_TIMEOUT", "86400000", timeout, 86400000},
      {"ZEL_GATEWAY_TIMEOUT", "86400001", timeout, 30000},
      {"ZEL_GATEWAY_TIMEOUT", "0", timeout, 30000},
      {"ZEL_GATEWAY_TIMEOUT", "12x", timeout, 30000},
      {"ZEL_GATEWAY_TIMEOUT", "", timeout, 30000},
      {"ZEL_GATEWAY_WINDOW", nullptr, window, 0},
      {"ZEL_GATEWAY_WINDOW", "1", window, 1},
      {"ZEL_GATEWAY_WINDOW", "65536", window, 65536},
      {"ZEL_GATEWAY_WINDOW", "65537", window, 0},
      {"ZEL_GATEWAY_WINDOW", "0", window, 0},
      {"ZEL_GATEWAY_WINDOW", "-3", window, 0},
      {"ZEL_GATEWAY_WINDOW_BYTES", nullptr, window_bytes, 0},
      {"ZEL_GATEWAY_WINDOW_BYTES", "1", window_bytes, 1},
      {"ZEL_GATEWAY_WINDOW_BYTES", "1073741824", window_bytes, 1073741824},
      {"ZEL_GATEWAY_WINDOW_BYTES", "1073741825", window_bytes, 0},
      {"ZEL_GATEWAY_WINDOW_BYTES", "0", window_bytes, 0},
      {"ZEL_GATEWAY_LOW_SPEED_LIMIT", nullptr, low_bytes, 0},
      {"ZEL_GATEWAY_LOW_SPEED_LIMIT", "2147483647", low_bytes, 2147483647},
      {"ZEL_GATEWAY_LOW_SPEED_LIMIT", "2147483648", low_bytes, 0},
      {"ZEL_GATEWAY_LOW_SPEED_TIME", nullptr, low_time, 30000},
      {"ZEL_GATEWAY_LOW_SPEED_TIME", "500", low_time, 500},
      {"ZEL_GATEWAY_LOW_SPEED_TIME", "0", low_time, 30000},
  };
  zel::channel::Env &real = *rt_channel_test_system_env();
  test_env::EnvVar no_fd("ZEL_GATEWAY_FD", nullptr);
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + (c.value != nullptr ? c.value : "(unset)"));
    test_env::EnvVar v(c.name, c.value);
    EXPECT_EQ(c.field(real.settings()), c.expected);
  }
  test_env::EnvVar socket("ZEL_GATEWAY_SOCKET", "/run/gateway.sock");
  const Settings s = real.settings();
  EXPECT_EQ(s.socket, "/run/gateway.sock");
  EXPECT_EQ(s.fd, -1);
}

// An inherited descriptor must be a socket; it is taken once (the variable
// goes) and kept from the programs the method starts.
TEST(ChannelSettings, AnInheritedSocketIsTakenOnce) {
  zel::channel::Env &real = *rt_channel_test_system_env();
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  for (const std::string &bad : {std::to_string(pipe_fds[0]), std::string("999999"),
                                std::to_string(sv[0]) + "x", std::string("-1")}) {
    SCOPED_TRACE(bad);
    test_env::EnvVar fd("ZEL_GATEWAY_FD", bad.c_str());
    EXPECT_EQ(real.settings().fd, -1);
    EXPECT_NE(std::getenv("ZEL_GATEWAY_FD"), nullptr) << "a refused value stays";
  }
  {
    test_env::EnvVar fd("ZEL_GATEWAY_FD", std::to_string(sv[0]).c_str());
    EXPECT_EQ(real.settings().fd, sv[0]);
    EXPECT_EQ(std::getenv("ZEL_GATEWAY_FD"), nullptr);
    EXPECT_EQ(real.settings().fd, -1) << "handed out once";
    EXPECT_NE(::fcntl(sv[0], F_GETFD) & FD_CLOEXEC, 0);
  }
  for (int fd : {sv[0], sv[1], pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

TEST(StreamKey, DecodesTheHexOfTheEnvironment) {
  struct Case {
    const char *text;
    std::vector<uint8_t> octets;  // empty: no key
  } cases[] = {
      {"0200014431303000", {2, 0, 1, 'D', '1', '0', '0', 0}},
      {"aBcD", {0xab, 0xcd}},
      {"", {}},
      {"abc", {}},
      {"zz", {}},
      {"12 4", {}},
  };
  for (const Case &c : cases) {
    ::setenv("ZEL_STREAM_KEY", c.text, 1);
    rt_seq *key = rt_stream_key();
    if (c.octets.empty()) {
      EXPECT_EQ(key, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(key, nullptr) << c.text;
    EXPECT_EQ(key->length, c.octets.size());
    EXPECT_EQ(key->maximum, c.octets.size());
    EXPECT_EQ(std::vector<uint8_t>(static_cast<uint8_t *>(key->buffer),
                                   static_cast<uint8_t *>(key->buffer) + key->length),
              c.octets);
    // And back: what a gateway sets is what the method reads.
    char *text = rt_stream_key_text(key);
    ASSERT_NE(text, nullptr);
    std::string lower(c.text);
    for (char &ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    EXPECT_EQ(std::string(text), lower);
    rt_free(text);
    rt_free(key->buffer);
    rt_free(key);
  }
  ::unsetenv("ZEL_STREAM_KEY");
  EXPECT_EQ(rt_stream_key(), nullptr);
  EXPECT_EQ(rt_stream_key_text(nullptr), nullptr);
  const rt_seq empty{};
  EXPECT_EQ(rt_stream_key_text(&empty), nullptr);
}

// ---- signed metadata: version 2 of the protocol ----------------------------

// The hello's version word, read by a peer.
int32_t hello_version(Link &link) {
  Header h;
  Bytes p;
  int32_t words[2] = {0, 0};
  EXPECT_EQ(link.next(h, wire::kAnySession, {wire::kHello}), Fault::none);
  EXPECT_EQ(link.payload_vector(p, h.length), Fault::none);
  EXPECT_TRUE(wire::decode_words(p.data(), h.length, words));
  return words[0];
}

void send_welcome(Link &link, int32_t version) {
  const int32_t words[2] = {version, 4096};
  auto w = wire::encode_words(words);
  ASSERT_EQ(link.send(wire::kWelcome, kSession, w->bytes, w->count), Fault::none);
}

// A gateway that welcomes the newest hello in version 2 answers the
// request with the bytes, or with nothing for an unsigned distribution; the
// channel goes on after it.
TEST_F(Channel, SignatureRequestGetsTheMetadataFromASecondVersionGateway) {
  for (const char *metadata_text : {"TOLVASIG metadata", ""}) {
    const std::string metadata = metadata_text;
    run_peer([&](Peer &p) {
      EXPECT_EQ(hello_version(*p.link), static_cast<int32_t>(wire::kNewestVersion));
      send_welcome(*p.link, static_cast<int32_t>(wire::kVersionSignature));
      p.expect({wire::kSignatureRequest});
      ASSERT_EQ(p.link->send(wire::kSignature, kSession, metadata.data(),
                             static_cast<uint32_t>(metadata.size())),
                Fault::none);
      p.expect({wire::kTocRequest});
      ASSERT_EQ(p.link->send(wire::kToc, kSession, "toc", 3), Fault::none);
      p.linger();
    });
    rt_OctetList got{};
    ASSERT_EQ(rt_dist_signature(&got), 0);
    EXPECT_EQ(std::string(static_cast<char *>(got.buffer), got.length), metadata);
    rt_free(got.buffer);
    rt_OctetList toc{};
    ASSERT_EQ(rt_dist_toc(&toc), 0);
    EXPECT_EQ(toc.length, 3u);
    rt_free(toc.buffer);
    join();
  }
}

// A first-version gateway is never sent the request: the next frame it
// reads is the TOC request.
TEST_F(Channel, AFirstVersionGatewayIsNotAskedForTheSignature) {
  run_peer([&](Peer &p) {
    hello_version(*p.link);
    send_welcome(*p.link, static_cast<int32_t>(wire::kVersion));
    p.expect({wire::kTocRequest});
    ASSERT_EQ(p.link->send(wire::kToc, kSession, "toc", 3), Fault::none);
    p.linger();
  });
  rt_OctetList got{};
  EXPECT_EQ(rt_dist_signature(&got), RT_CHANNEL_UNSUPPORTED);
  EXPECT_EQ(got.buffer, nullptr);
  rt_OctetList toc{};
  ASSERT_EQ(rt_dist_toc(&toc), 0);
  rt_free(toc.buffer);
  EXPECT_EQ(rt_session_id(), kSession);
  join();
}

// A gateway reached by its path that closes after the newest hello (a
// first-version one refuses it) is asked again in the first version.
TEST_F(Channel, AGatewayThatRefusesTheNewestVersionIsAskedAgainInTheFirst) {
  const std::string path = ::testing::TempDir() + "/v1_gateway_" + std::to_string(::getpid());
  const int listener = listen_at(path, 4);
  ASSERT_GE(listener, 0);
  std::vector<int32_t> versions;
  std::thread peer([&] {
    for (int i = 0; i < 2; ++i) {
      Link link(::accept(listener, nullptr, nullptr), 5000);
      const int32_t v = hello_version(link);
      versions.push_back(v);
      if (v != static_cast<int32_t>(wire::kVersion)) continue;  // refused: closed
      send_welcome(link, v);
      Header h;
      EXPECT_EQ(link.next(h, kSession, {wire::kTocRequest}), Fault::closed);
    }
  });
  settings().socket = path;
  settings().timeout_ms = 2000;
  ASSERT_NE(rt_ipc_handle(), nullptr);
  EXPECT_EQ(rt_session_id(), kSession);
  rt_OctetList got{};
  EXPECT_EQ(rt_dist_signature(&got), RT_CHANNEL_UNSUPPORTED);
  rt_iom_close(rt_ipc_handle());
  peer.join();
  EXPECT_EQ(versions, (std::vector<int32_t>{static_cast<int32_t>(wire::kNewestVersion), 1}));
  ::close(listener);
  ::unlink(path.c_str());
}

}  // namespace
