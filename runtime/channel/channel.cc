// runtime/channel/channel.cc - the endpoint method's channel to its gateway.
//
// One channel per process, opened on first use. Reading a distribution is a
// stream of blocks the gateway sends ahead of the method, within a window of
// blocks the runtime grants: the method's next call finishes the block it
// holds, and the runtime gives the gateway one more credit for it. Frames
// that arrive while the method waits for something else (a reply to a
// write-back, the TOC) are kept in order; the window bounds them.
#include <zel/channel.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <zel/memory.h>
#include <zel/os.h>

#include "runtime/channel/results.h"
#include "runtime/channel/wire.h"

using zel::wire::Fault;
using zel::wire::Header;
using zel::wire::Link;
namespace wire = zel::wire;
namespace res = zel::channel;

struct rt_channel {
  std::unique_ptr<Link> link;
  int32_t session = 0;
  uint32_t block_size = 0;  // the gateway's, from its welcome
  uint32_t window = 1;

  enum class Transfer { none, active, ended };
  Transfer transfer = Transfer::none;
  bool holding = false;      // the method holds a block of this transfer
  uint32_t unreported = 0;   // finished blocks not yet credited
  struct Queued {
    uint8_t *block;          // nullptr: the transfer's end
    uint32_t count;
  };
  std::deque<Queued> queue;  // frames of the transfer read ahead of their turn
  int32_t deferred = 0;      // a failure to report after the block handed out last

};

namespace {

rt_channel g_channel;

int32_t result_of(Fault f) {
  switch (f) {
    case Fault::none: return 0;
    case Fault::closed: return res::kClosed;
    case Fault::timeout: return res::kTimeout;
    case Fault::protocol: return res::kProtocol;
    case Fault::io: return res::kIo;
  }
  return res::kIo;
}

void drop_queue(rt_channel &ch) {
  for (const rt_channel::Queued &q : ch.queue) rt_free(q.block);
  ch.queue.clear();
}

void shut(rt_channel &ch) {
  drop_queue(ch);
  ch.link.reset();
  ch.session = 0;
  ch.block_size = 0;
  ch.transfer = rt_channel::Transfer::none;
  ch.holding = false;
  ch.unreported = 0;
}

// Closes the channel after a fault and gives its result.
int32_t failed(rt_channel &ch, Fault f) {
  const int32_t r = result_of(f == Fault::none ? Fault::protocol : f);
  shut(ch);
  return r;
}

// What the gateway may send ahead of a method when no window is set.
constexpr uint32_t kDefaultWindowBytes = 256u << 10;

int32_t setting(const char *name, int32_t lo, int32_t hi, int32_t fallback) {
  const char *text = os_getenv(name);
  if (text == nullptr || *text == '\0') return fallback;
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return fallback;
  return static_cast<int32_t>(v);
}

int inherited_fd() {
  const char *text = os_getenv("ZEL_GATEWAY_FD");
  if (text == nullptr || *text == '\0') return -1;
  char *end = nullptr;
  errno = 0;
  const long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < 0 || v > INT_MAX) return -1;
  const int fd = static_cast<int>(v);
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) return -1;
  // Taken once: closing the channel closes the descriptor, and its number
  // may later name an unrelated file of the method's.
  ::unsetenv("ZEL_GATEWAY_FD");
  // Programs the method starts must not hold the gateway's session open.
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

int connect_socket(const char *path, int timeout_ms) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return -1;
  std::strcpy(addr.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int64_t deadline = wire::now_ms() + timeout_ms;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) return fd;
    // A full backlog clears as the gateway accepts; anything else is final.
    if ((errno != EAGAIN && errno != EINTR) || wire::now_ms() >= deadline) break;
    ::usleep(2000);
  }
  ::close(fd);
  return -1;
}

bool open_channel(rt_channel &ch) {
  const int32_t timeout = setting("ZEL_GATEWAY_TIMEOUT", 1, 86400000, 30000);
  int fd = inherited_fd();
  if (fd < 0) {
    const char *path = os_getenv("ZEL_GATEWAY_SOCKET");
    if (path == nullptr || *path == '\0') return false;
    fd = connect_socket(path, timeout);
    if (fd < 0) return false;
  }
  ch.link = std::make_unique<Link>(fd, timeout);
  const int32_t hello[2] = {static_cast<int32_t>(wire::kVersion),
                            static_cast<int32_t>(::getpid())};
  wire::EncodeBuffer payload = wire::encode_words(hello);
  Header h;
  int32_t welcome[2] = {0, 0};
  std::vector<uint8_t> bytes;
  if (ch.link->send(wire::kHello, 0, payload->bytes, payload->count) != Fault::none ||
      ch.link->next(h, wire::kAnySession, {wire::kWelcome}) != Fault::none ||
      ch.link->payload_vector(bytes, h.length) != Fault::none ||
      !wire::decode_words(bytes.data(), h.length, welcome) ||
      welcome[0] != static_cast<int32_t>(wire::kVersion) || h.session == 0) {
    shut(ch);
    return false;
  }
  ch.session = h.session;
  ch.block_size = static_cast<uint32_t>(welcome[1]);
  // A new connection carries no transfer, whatever state the last one left
  // (a failure reported after its last block keeps the transfer "active" only
  // until that report).
  ch.transfer = rt_channel::Transfer::none;
  // By default the gateway may be about kDefaultWindowBytes ahead, and never
  // less than a block: small blocks then stream without a wait per block,
  // and large ones keep a killed method's loss to the block it was handling.
  const uint32_t by_bytes =
      ch.block_size > 0 ? std::clamp<uint32_t>(kDefaultWindowBytes / ch.block_size, 1, 1024) : 1;
  ch.window = static_cast<uint32_t>(
      setting("ZEL_GATEWAY_WINDOW", 1, 1024, static_cast<int32_t>(by_bytes)));
  return true;
}

bool usable(const rt_channel *handle) {
  return handle == &g_channel && g_channel.link != nullptr;
}

// Reads the next frame of an active transfer into the queue. Returns the
// fault, if any.
Fault read_transfer_frame(rt_channel &ch, const Header &h) {
  if (h.type == wire::kEnd) {
    ch.queue.push_back({nullptr, 0});
    return Fault::none;
  }
  auto *block = static_cast<uint8_t *>(rt_malloc(h.length));
  if (Fault f = ch.link->payload(block, h.length); f != Fault::none) {
    rt_free(block);
    return f;
  }
  ch.queue.push_back({block, h.length});
  return Fault::none;
}

// Waits for a frame of type want, keeping the transfer's frames that come
// first. A transfer's frames are limited by its window plus its end, so
// anything beyond that is a peer out of step.
Fault await(rt_channel &ch, uint32_t want, Header &h) {
  for (;;) {
    const bool in_transfer = ch.transfer == rt_channel::Transfer::active &&
                             (ch.queue.empty() || ch.queue.back().block != nullptr);
    Fault f = in_transfer ? ch.link->next(h, ch.session, {want, wire::kBlock, wire::kEnd})
                          : ch.link->next(h, ch.session, {want});
    if (f != Fault::none) return f;
    if (h.type == want) return Fault::none;
    if (ch.queue.size() > ch.window) return Fault::protocol;
    if ((f = read_transfer_frame(ch, h)) != Fault::none) return f;
  }
}

// Blocks finished per credit.
uint32_t credit_batch(const rt_channel &ch) { return ch.window > 1 ? ch.window / 2 : 1; }

// Whether finishing the held block sends a credit.
bool credit_due(const rt_channel &ch) {
  return ch.holding && ch.unreported + 1 >= credit_batch(ch);
}

// Sends a credit for the block the method finished, when it is due.
Fault finish_held_block(rt_channel &ch) {
  if (!ch.holding) return Fault::none;
  ch.holding = false;
  if (++ch.unreported < credit_batch(ch)) return Fault::none;
  const int32_t n = static_cast<int32_t>(ch.unreported);
  ch.unreported = 0;
  wire::EncodeBuffer payload = wire::encode_words(std::span<const int32_t>(&n, 1));
  return ch.link->send(wire::kCredit, ch.session, payload->bytes, payload->count);
}

// Abandons an active transfer: the gateway answers the cancel with the
// transfer's end, after the blocks it had already sent.
Fault cancel_transfer(rt_channel &ch) {
  if (ch.transfer != rt_channel::Transfer::active) return Fault::none;
  const bool ended = !ch.queue.empty() && ch.queue.back().block == nullptr;
  drop_queue(ch);
  ch.holding = false;
  ch.unreported = 0;
  ch.transfer = rt_channel::Transfer::none;
  if (ended) return Fault::none;
  if (Fault f = ch.link->send(wire::kCancel, ch.session, nullptr, 0); f != Fault::none) return f;
  Header h;
  for (uint32_t frames = 0;; ++frames) {
    if (frames > ch.window + 1) return Fault::protocol;
    if (Fault f = ch.link->next(h, ch.session, {wire::kBlock, wire::kEnd}); f != Fault::none)
      return f;
    if (h.type == wire::kEnd) return Fault::none;
    if (Fault f = ch.link->skip(h.length); f != Fault::none) return f;
  }
}

// Closes the channel after a fault but keeps the first queued frame, which
// the method gets before the failure.
int32_t failed_keeping_front(rt_channel &ch, Fault f) {
  const rt_channel::Queued front = ch.queue.front();
  ch.queue.pop_front();
  const int32_t r = failed(ch, f);
  ch.queue.push_back(front);
  ch.transfer = rt_channel::Transfer::active;
  return r;
}

// A one-byte block whose status is the result's magnitude, so that a caller
// that looks at the first byte sees an error and the same number.
int32_t recv_failure(void **buffer, int32_t result) {
  auto *block = static_cast<uint8_t *>(rt_malloc(1));
  block[0] = static_cast<uint8_t>(-result);
  *buffer = block;
  return result;
}

}  // namespace

extern "C" {

ZEL_API rt_channel *rt_ipc_handle(void) {
  if (g_channel.link != nullptr) return &g_channel;
  return open_channel(g_channel) ? &g_channel : nullptr;
}

ZEL_API int32_t rt_session_id(void) { return g_channel.link != nullptr ? g_channel.session : 0; }

ZEL_API int32_t rt_iom_close(void *handle) {
  if (handle == &g_channel) shut(g_channel);
  return 0;
}

ZEL_API int32_t rt_dist_recv(void **buffer, const rt_OctetList *toc) {
  if (buffer == nullptr) return res::kInvalid;
  *buffer = nullptr;
  if (g_channel.deferred != 0) {
    const int32_t r = g_channel.deferred;
    g_channel.deferred = 0;
    return recv_failure(buffer, r);
  }
  rt_channel *handle = rt_ipc_handle();
  if (handle == nullptr) return recv_failure(buffer, res::kNoChannel);
  rt_channel &ch = *handle;
  if (toc != nullptr && (toc->length > wire::kMaxBlock || (toc->length > 0 && toc->buffer == nullptr)))
    return recv_failure(buffer, res::kInvalid);

  Fault f = Fault::none;
  if (toc != nullptr || ch.transfer == rt_channel::Transfer::none) {
    if ((f = cancel_transfer(ch)) != Fault::none) return recv_failure(buffer, failed(ch, f));
    const uint32_t n = toc != nullptr ? toc->length : 0;
    wire::EncodeBuffer start =
        wire::encode_start(ch.window, n > 0 ? static_cast<const uint8_t *>(toc->buffer) : nullptr, n);
    if ((f = ch.link->send(wire::kStart, ch.session, start->bytes, start->count)) != Fault::none)
      return recv_failure(buffer, failed(ch, f));
    ch.transfer = rt_channel::Transfer::active;
  } else if (ch.transfer == rt_channel::Transfer::ended) {
    return 0;  // the data stays exhausted until a new TOC starts a transfer
  } else {
    // What has arrived is taken before a credit goes out: a gateway that
    // sent its last block and closed makes the credit fail, and that block
    // still belongs to the method. Without a credit the look is not needed,
    // and not made: it would cost a system call per block.
    if (ch.queue.empty() && credit_due(ch) && ch.link->readable_now()) {
      Header h;
      if ((f = ch.link->next(h, ch.session, {wire::kBlock, wire::kEnd})) != Fault::none ||
          (f = read_transfer_frame(ch, h)) != Fault::none)
        return recv_failure(buffer, failed(ch, f));
    }
    if ((f = finish_held_block(ch)) != Fault::none) {
      if (ch.queue.empty()) return recv_failure(buffer, failed(ch, f));
      ch.deferred = failed_keeping_front(ch, f);
    }
  }

  if (ch.queue.empty()) {
    Header h;
    if ((f = ch.link->next(h, ch.session, {wire::kBlock, wire::kEnd})) != Fault::none ||
        (f = read_transfer_frame(ch, h)) != Fault::none)
      return recv_failure(buffer, failed(ch, f));
  }
  const rt_channel::Queued q = ch.queue.front();
  ch.queue.pop_front();
  if (q.block == nullptr) {
    ch.deferred = 0;  // the data was complete; nothing is lost
    ch.transfer = rt_channel::Transfer::ended;
    ch.holding = false;
    ch.unreported = 0;
    return 0;
  }
  ch.holding = true;
  *buffer = q.block;
  return static_cast<int32_t>(q.count);
}

ZEL_API int32_t rt_dist_toc(rt_OctetList *toc) {
  if (toc == nullptr) return res::kInvalid;
  *toc = rt_OctetList{0, 0, nullptr};
  rt_channel *handle = rt_ipc_handle();
  if (handle == nullptr) return res::kNoChannel;
  rt_channel &ch = *handle;
  Fault f = ch.link->send(wire::kTocRequest, ch.session, nullptr, 0);
  Header h;
  if (f == Fault::none) f = await(ch, wire::kToc, h);
  if (f != Fault::none) return failed(ch, f);
  if (h.length == 0) return res::kInvalid;  // the gateway serves no TOC
  auto *bytes = static_cast<uint8_t *>(rt_malloc(h.length));
  if ((f = ch.link->payload(bytes, h.length)) != Fault::none) {
    rt_free(bytes);
    return failed(ch, f);
  }
  *toc = rt_OctetList{h.length, h.length, bytes};
  return 0;
}

ZEL_API int32_t rt_send_method_status(rt_channel *channel, int32_t type,
                                      const rt_method_status *status) {
  if (!usable(channel)) return res::kNoChannel;
  if (type != RT_MSG_METHOD_STATUS || status == nullptr) return res::kInvalid;
  rt_channel &ch = *channel;
  wire::EncodeBuffer payload = wire::encode_words(status->words);
  const Fault f = ch.link->send(wire::kMethodStatus, ch.session, payload->bytes, payload->count);
  return f == Fault::none ? 0 : failed(ch, f);
}

ZEL_API int32_t rt_recv_struct(rt_channel *channel, int32_t type, rt_reply *reply) {
  if (reply == nullptr) return res::kInvalid;
  const auto fail_with = [reply](int32_t r) {
    reply->result = r;
    return r;
  };
  if (!usable(channel)) return fail_with(res::kNoChannel);
  if (type != RT_MSG_REPLY) return fail_with(res::kInvalid);
  rt_channel &ch = *channel;
  Header h;
  Fault f = await(ch, wire::kReply, h);
  uint8_t bytes[wire::kHeaderSize * 2] = {};
  int32_t words[2] = {0, 0};
  if (f == Fault::none) f = ch.link->payload(bytes, h.length);  // limits: exactly 12
  if (f == Fault::none && !wire::decode_words(bytes, h.length, words)) f = Fault::protocol;
  if (f != Fault::none) return fail_with(failed(ch, f));
  reply->tag = words[0];
  reply->result = words[1];
  return 0;
}

ZEL_API int32_t rt_send_protected(rt_channel *channel, const void *bytes, int32_t count,
                                  int32_t type, int32_t session) {
  if (!usable(channel)) return res::kNoChannel;
  if ((type != RT_MSG_DATA && type != RT_MSG_END_OF_DATA) || count < 0 ||
      static_cast<uint32_t>(count) > wire::kMaxBlock || (count > 0 && bytes == nullptr) ||
      (type == RT_MSG_END_OF_DATA && count != 0))
    return res::kInvalid;
  rt_channel &ch = *channel;
  const Fault f = ch.link->send(static_cast<uint32_t>(type), session, bytes,
                                static_cast<uint32_t>(count));
  return f == Fault::none ? 0 : failed(ch, f);
}

ZEL_API rt_seq *rt_stream_key(void) {
  const char *text = os_getenv("ZEL_STREAM_KEY");
  if (text == nullptr) return nullptr;
  const std::string_view hex(text);
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() / 2 > wire::kMaxBlock) return nullptr;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (char c : hex)
    if (digit(c) < 0) return nullptr;
  const auto n = static_cast<uint32_t>(hex.size() / 2);
  auto *octets = static_cast<uint8_t *>(rt_malloc(n));
  for (uint32_t i = 0; i < n; ++i)
    octets[i] = static_cast<uint8_t>(digit(hex[2 * i]) << 4 | digit(hex[2 * i + 1]));
  auto *key = static_cast<rt_seq *>(rt_malloc(sizeof(rt_seq)));
  *key = rt_seq{n, n, octets};
  return key;
}

}  // extern "C"
