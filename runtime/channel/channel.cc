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
#include <poll.h>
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
  int32_t idle_ms = 0;      // the idle limit

  enum class Transfer { none, active, ended };
  Transfer transfer = Transfer::none;
  bool holding = false;      // the method holds a block of this transfer
  uint32_t unreported = 0;   // finished blocks not yet credited
  struct Queued {
    uint8_t *block;          // nullptr: the transfer's end
    uint32_t count;
  };
  std::deque<Queued> queue;  // frames of the transfer read ahead of their turn
  uint64_t queued_bytes = 0;
  Queued partial{nullptr, 0};  // a block whose payload a signal cut short
  int64_t empty_since_ms = 0;  // when a run of empty data blocks began; 0: none
  bool toc_asked = false;      // a TOC request went out and its answer is still to come
  uint32_t version = 0;        // the protocol version the gateway welcomed
  bool signature_asked = false;  // as toc_asked, for the signed metadata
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
    case Fault::interrupted: return res::kInterrupted;
  }
  return res::kIo;
}

void drop_queue(rt_channel &ch) {
  for (const rt_channel::Queued &q : ch.queue) rt_free(q.block);
  ch.queue.clear();
  ch.queued_bytes = 0;
  rt_free(ch.partial.block);
  ch.partial = {nullptr, 0};
}

void shut(rt_channel &ch) {
  drop_queue(ch);
  ch.link.reset();
  ch.session = 0;
  ch.block_size = 0;
  ch.transfer = rt_channel::Transfer::none;
  ch.holding = false;
  ch.unreported = 0;
  ch.empty_since_ms = 0;
  ch.toc_asked = false;
  ch.version = 0;
  ch.signature_asked = false;
}

// Closes the channel after a fault and gives its result; an interruption
// leaves it open, to be resumed by the next call.
int32_t failed(rt_channel &ch, Fault f) {
  if (f == Fault::interrupted) return res::kInterrupted;
  const int32_t r = result_of(f == Fault::none ? Fault::protocol : f);
  shut(ch);
  return r;
}

// What the gateway may send ahead of a method when no window is set: enough
// that it never waits for a credit on a local link, whatever the block size.
constexpr uint32_t kDefaultWindowBytes = 8u << 20;
constexpr uint32_t kMaxWindow = 1024;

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

// Connects without blocking: a gateway whose backlog is full refuses at once
// (EAGAIN) and is asked again until the deadline; a connect under way is
// waited for within it.
int connect_socket(const char *path, int timeout_ms) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (std::strlen(path) >= sizeof addr.sun_path) return -1;
  std::strcpy(addr.sun_path, path);
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  const int64_t deadline = wire::now_ms() + timeout_ms;
  for (;;) {
    if (::connect(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) == 0) return fd;
    const int64_t left = deadline - wire::now_ms();
    if (errno == EINPROGRESS && left > 0) {
      pollfd p{fd, POLLOUT, 0};
      int error = 0;
      socklen_t size = sizeof error;
      if (::poll(&p, 1, static_cast<int>(left)) == 1 &&
          ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0)
        return fd;
      break;
    }
    if ((errno != EAGAIN && errno != EINTR) || left <= 0) break;
    ::usleep(static_cast<useconds_t>(std::min<int64_t>(left, 2) * 1000));
  }
  ::close(fd);
  return -1;
}

// Sends one frame whole: a signal does not cut a frame the gateway is
// waiting for.
Fault send_frame(Link &link, uint32_t type, int32_t session, const void *payload,
                 uint32_t count) {
  Fault f;
  do {
    f = link.send(type, session, payload, count);
  } while (f == Fault::interrupted);
  return f;
}

// Says hello with protocol version and reads the welcome, which must name
// that version or an older one this side speaks.
Fault handshake(rt_channel &ch, uint32_t version, int32_t welcome[2], Header &h) {
  const int32_t hello[2] = {static_cast<int32_t>(version), static_cast<int32_t>(::getpid())};
  wire::EncodeBuffer payload = wire::encode_words(hello);
  std::vector<uint8_t> bytes;
  Fault f = send_frame(*ch.link, wire::kHello, 0, payload->bytes, payload->count);
  if (f == Fault::none) {
    while ((f = ch.link->next(h, wire::kAnySession, {wire::kWelcome})) == Fault::interrupted) {
    }
  }
  if (f == Fault::none) f = ch.link->payload_vector(bytes, h.length);
  if (f != Fault::none) return f;
  if (!wire::decode_words(bytes.data(), h.length, std::span<int32_t>(welcome, 2)) ||
      welcome[0] < static_cast<int32_t>(wire::kVersion) || welcome[0] > static_cast<int32_t>(version) ||
      h.session == 0 || welcome[1] < 1 || static_cast<uint32_t>(welcome[1]) > wire::kMaxBlock)
    return Fault::protocol;
  return Fault::none;
}

bool open_channel(rt_channel &ch) {
  const int32_t timeout = setting("ZEL_GATEWAY_TIMEOUT", 1, 86400000, 30000);
  int fd = inherited_fd();
  const char *path = nullptr;
  if (fd < 0) {
    path = os_getenv("ZEL_GATEWAY_SOCKET");
    if (path == nullptr || *path == '\0') return false;
  }
  const int32_t low_bytes = setting("ZEL_GATEWAY_LOW_SPEED_LIMIT", 0, INT32_MAX, 0);
  const int32_t low_period = setting("ZEL_GATEWAY_LOW_SPEED_TIME", 1, 86400000, 30000);
  Header h;
  int32_t welcome[2] = {0, 0};
  // The newest version first. A gateway that only speaks the first one
  // closes the connection after its hello; one reached by its path is asked
  // once more in that version.
  Fault f = Fault::closed;
  for (const uint32_t version : {wire::kVersionSignature, wire::kVersion}) {
    if (path != nullptr) fd = connect_socket(path, timeout);
    if (fd < 0) return false;
    ch.link = std::make_unique<Link>(fd, timeout);
    ch.idle_ms = timeout;
    ch.link->set_low_speed(static_cast<uint32_t>(low_bytes), low_period);
    f = handshake(ch, version, welcome, h);
    if (f != Fault::closed || path == nullptr) break;
    ch.link.reset();
  }
  if (f != Fault::none) {
    shut(ch);
    return false;
  }
  ch.session = h.session;
  ch.version = static_cast<uint32_t>(welcome[0]);
  ch.block_size = static_cast<uint32_t>(welcome[1]);
  ch.transfer = rt_channel::Transfer::none;
  // By default the gateway may be kDefaultWindowBytes ahead, and never less
  // than a block: it then never waits a round trip for a credit.
  const uint32_t by_bytes = std::clamp<uint32_t>(kDefaultWindowBytes / ch.block_size, 1, kMaxWindow);
  ch.window = static_cast<uint32_t>(
      setting("ZEL_GATEWAY_WINDOW", 1, kMaxWindow, static_cast<int32_t>(by_bytes)));
  return true;
}

bool usable(const rt_channel *handle) {
  return handle == &g_channel && g_channel.link != nullptr;
}

// Reads the rest of the block begun last (the one a signal cut short) into
// the queue.
Fault finish_partial(rt_channel &ch) {
  rt_channel::Queued &p = ch.partial;
  if (p.block == nullptr) return Fault::none;
  if (Fault f = ch.link->payload(p.block, p.count); f != Fault::none) return f;
  ch.queue.push_back(p);
  ch.queued_bytes += p.count;
  p = {nullptr, 0};
  return Fault::none;
}

// Reads the frame of an active transfer whose header was just read into the
// queue. A block larger than the gateway announced is refused before
// anything is allocated for it.
Fault read_transfer_frame(rt_channel &ch, const Header &h) {
  if (h.type == wire::kEnd) {
    ch.queue.push_back({nullptr, 0});
    return Fault::none;
  }
  if (h.length > ch.block_size + 1) {
    ch.link->fail(Fault::protocol);
    return Fault::protocol;
  }
  ch.partial = {static_cast<uint8_t *>(rt_malloc(h.length)), h.length};
  return finish_partial(ch);
}

bool transfer_open(const rt_channel &ch) {
  return ch.transfer == rt_channel::Transfer::active &&
         (ch.queue.empty() || ch.queue.back().block != nullptr);
}

// Waits for a frame of type want, keeping the transfer's frames that come
// first. What a transfer may have in flight is bounded by its window in
// bytes (blocks of the announced size, their status bytes), so anything
// beyond that is a peer out of step.
Fault await(rt_channel &ch, uint32_t want, Header &h) {
  if (Fault f = finish_partial(ch); f != Fault::none) return f;
  const uint64_t bound = uint64_t{ch.window} * (ch.block_size + 1);
  for (;;) {
    Fault f = transfer_open(ch) ? ch.link->next(h, ch.session, {want, wire::kBlock, wire::kEnd})
                                : ch.link->next(h, ch.session, {want});
    if (f != Fault::none) return f;
    if (h.type == want) return Fault::none;
    if (ch.queued_bytes + h.length > bound) {
      ch.link->fail(Fault::protocol);
      return Fault::protocol;
    }
    if ((f = read_transfer_frame(ch, h)) != Fault::none) return f;
  }
}

// Blocks finished per credit.
uint32_t credit_batch(const rt_channel &ch) { return ch.window > 3 ? ch.window / 2 : 1; }

// Sends a credit for the block the method finished, when it is due. A
// gateway that has gone makes the credit fail; what it sent before it left
// is still read (the link's read side stays usable), so no credit is sent
// again and nothing else changes.
void finish_held_block(rt_channel &ch) {
  if (!ch.holding) return;
  ch.holding = false;
  if (++ch.unreported < credit_batch(ch)) return;
  const int32_t n = static_cast<int32_t>(ch.unreported);
  ch.unreported = 0;
  if (ch.link->write_fault() != Fault::none) return;
  wire::EncodeBuffer payload = wire::encode_words(std::span<const int32_t>(&n, 1));
  (void)send_frame(*ch.link, wire::kCredit, ch.session, payload->bytes, payload->count);
}

// Abandons an active transfer: the gateway answers the cancel with the
// transfer's end, after the blocks it had already sent.
Fault cancel_transfer(rt_channel &ch) {
  if (ch.transfer != rt_channel::Transfer::active) return Fault::none;
  const bool ended = !ch.queue.empty() && ch.queue.back().block == nullptr;
  const bool cut = ch.partial.block != nullptr;
  std::vector<uint8_t> rest(cut ? ch.partial.count : 0);
  if (cut) std::memcpy(rest.data(), ch.partial.block, rest.size());
  drop_queue(ch);
  ch.holding = false;
  ch.unreported = 0;
  ch.transfer = rt_channel::Transfer::none;
  if (ended) return Fault::none;
  Fault f = send_frame(*ch.link, wire::kCancel, ch.session, nullptr, 0);
  // The block a signal cut short is read to its end first.
  if (f == Fault::none && cut) {
    while ((f = ch.link->payload(rest.data(), static_cast<uint32_t>(rest.size()))) ==
           Fault::interrupted) {
    }
  }
  Header h;
  for (uint32_t frames = 0; f == Fault::none; ++frames) {
    if (frames > ch.window + 1) return Fault::protocol;
    while ((f = ch.link->next(h, ch.session, {wire::kBlock, wire::kEnd})) == Fault::interrupted) {
    }
    if (f != Fault::none) return f;
    if (h.type == wire::kEnd) return Fault::none;
    f = ch.link->skip(h.length);
  }
  return f;
}

// A one-byte block whose status is the result's magnitude, so that a caller
// that looks at the first byte sees an error and the same number.
int32_t recv_failure(void **buffer, int32_t result) {
  auto *block = static_cast<uint8_t *>(rt_malloc(1));
  block[0] = static_cast<uint8_t>(-result);
  *buffer = block;
  return result;
}

// An empty data block (status 1, no data) moves nothing forward: a run of
// them lasts no longer than the idle limit.
bool empty_run_too_long(rt_channel &ch, const rt_channel::Queued &q) {
  if (q.count != 1 || q.block[0] != 1) {
    ch.empty_since_ms = 0;
    return false;
  }
  const int64_t now = wire::now_ms();
  if (ch.empty_since_ms == 0) ch.empty_since_ms = now;
  return now - ch.empty_since_ms > ch.idle_ms;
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

ZEL_API void rt_channel_set_cancel(int (*hook)(void *), void *arg) {
  wire::set_cancel_hook(hook, arg);
}

ZEL_API int32_t rt_dist_recv(void **buffer, const rt_OctetList *toc) {
  if (buffer == nullptr) return res::kInvalid;
  *buffer = nullptr;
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
    if ((f = send_frame(*ch.link, wire::kStart, ch.session, start->bytes, start->count)) != Fault::none)
      return recv_failure(buffer, failed(ch, f));
    ch.transfer = rt_channel::Transfer::active;
    ch.empty_since_ms = 0;
  } else if (ch.transfer == rt_channel::Transfer::ended) {
    return 0;  // the data stays exhausted until a new TOC starts a transfer
  } else {
    finish_held_block(ch);
  }

  if (ch.queue.empty()) {
    if (ch.partial.block == nullptr) {
      Header h;
      if ((f = ch.link->next(h, ch.session, {wire::kBlock, wire::kEnd})) == Fault::none)
        f = read_transfer_frame(ch, h);
    } else {
      f = finish_partial(ch);
    }
    if (f != Fault::none) return recv_failure(buffer, failed(ch, f));
  }
  const rt_channel::Queued q = ch.queue.front();
  ch.queue.pop_front();
  ch.queued_bytes -= q.count;
  if (q.block == nullptr) {
    ch.transfer = rt_channel::Transfer::ended;
    ch.holding = false;
    ch.unreported = 0;
    return 0;
  }
  if (empty_run_too_long(ch, q)) {
    rt_free(q.block);
    return recv_failure(buffer, failed(ch, Fault::timeout));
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
  // After an interruption the request is out already: the call waits on.
  Fault f = Fault::none;
  if (!ch.toc_asked) f = send_frame(*ch.link, wire::kTocRequest, ch.session, nullptr, 0);
  ch.toc_asked = f == Fault::none;
  Header h;
  if (f == Fault::none) f = await(ch, wire::kToc, h);
  if (f != Fault::none) return failed(ch, f);
  ch.toc_asked = false;
  if (h.length == 0) return res::kInvalid;  // the gateway serves no TOC
  auto *bytes = static_cast<uint8_t *>(rt_malloc(h.length));
  while ((f = ch.link->payload(bytes, h.length)) == Fault::interrupted) {
  }
  if (f != Fault::none) {
    rt_free(bytes);
    return failed(ch, f);
  }
  *toc = rt_OctetList{h.length, h.length, bytes};
  return 0;
}

ZEL_API int32_t rt_dist_signature(rt_OctetList *metadata) {
  if (metadata == nullptr) return res::kInvalid;
  *metadata = rt_OctetList{0, 0, nullptr};
  rt_channel *handle = rt_ipc_handle();
  if (handle == nullptr) return res::kNoChannel;
  rt_channel &ch = *handle;
  // A gateway that did not welcome the version knows no such request.
  if (ch.version < wire::kVersionSignature) return RT_CHANNEL_UNSUPPORTED;
  Fault f = Fault::none;
  if (!ch.signature_asked)
    f = send_frame(*ch.link, wire::kSignatureRequest, ch.session, nullptr, 0);
  ch.signature_asked = f == Fault::none;
  Header h;
  if (f == Fault::none) f = await(ch, wire::kSignature, h);
  if (f != Fault::none) return failed(ch, f);
  ch.signature_asked = false;
  if (h.length == 0) return 0;  // the distribution is not signed
  auto *bytes = static_cast<uint8_t *>(rt_malloc(h.length));
  while ((f = ch.link->payload(bytes, h.length)) == Fault::interrupted) {
  }
  if (f != Fault::none) {
    rt_free(bytes);
    return failed(ch, f);
  }
  *metadata = rt_OctetList{h.length, h.length, bytes};
  return 0;
}

ZEL_API int32_t rt_send_method_status(rt_channel *channel, int32_t type,
                                      const rt_method_status *status) {
  if (!usable(channel)) return res::kNoChannel;
  if (type != RT_MSG_METHOD_STATUS || status == nullptr) return res::kInvalid;
  rt_channel &ch = *channel;
  wire::EncodeBuffer payload = wire::encode_words(status->words);
  const Fault f = send_frame(*ch.link, wire::kMethodStatus, ch.session, payload->bytes, payload->count);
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
  // A write-back waits for its reply whatever signals come: the reply is
  // part of the exchange and must not be left for the next one to find.
  Fault f;
  while ((f = await(ch, wire::kReply, h)) == Fault::interrupted) {
  }
  uint8_t bytes[wire::kHeaderSize * 2] = {};
  int32_t words[2] = {0, 0};
  if (f == Fault::none) f = ch.link->payload(bytes, h.length);  // limits: exactly 12, buffered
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
  const Fault f = send_frame(*ch.link, static_cast<uint32_t>(type), session, bytes,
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
