// runtime/channel/channel.cc - the endpoint method's channel to its gateway.
//
// One channel per process, opened on first use. Reading a distribution is a
// stream of blocks the gateway sends ahead of the method, within a window
// the runtime grants, in blocks and (from protocol version 3) in bytes: the
// method's next call finishes the block it holds, and the runtime credits
// the gateway for it. Frames that arrive while the method waits for
// something else (a reply to a write-back, the TOC) are kept in order; the
// window bounds them.
#include <zel/channel.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <memory>
#include <string_view>

#include <zel/memory.h>
#include <zel/os.h>

#include "runtime/channel/env.h"
#include "runtime/channel/results.h"
#include "runtime/channel/wire.h"

using zel::channel::Env;
using zel::channel::Settings;
using zel::wire::Fault;
using zel::wire::Header;
using zel::wire::Link;
namespace wire = zel::wire;
namespace res = zel::channel;

struct rt_channel {
  zel::channel::Env *env = nullptr;  // what the open link goes through
  std::unique_ptr<Link> link;
  int32_t session = 0;
  uint32_t block_size = 0;  // the gateway's, from its welcome
  zel::wire::Window window;  // bytes 0: counted in blocks only (versions 1 and 2)
  int32_t idle_ms = 0;      // the idle limit

  enum class Transfer { none, active, ended };
  Transfer transfer = Transfer::none;
  bool holding = false;      // the method holds a block of this transfer
  uint32_t held_bytes = 0;   // its payload length
  uint32_t unreported = 0;   // finished blocks not yet credited
  uint64_t unreported_bytes = 0;  // and their payload bytes
  struct Queued {
    uint8_t *block;          // nullptr: the transfer's end
    uint32_t count;
  };
  std::deque<Queued> queue;  // frames of the transfer read ahead of their turn
  uint64_t queued_bytes = 0;
  Queued partial{nullptr, 0};  // a block whose payload a signal cut short
  int64_t empty_since_ms = 0;  // when a run of empty data blocks began; 0: none
  uint32_t version = 0;        // the protocol version the gateway welcomed
  // A write-back exchange a signal cut short: the wait for the reply to a
  // frame (20 or 11) stopped and the reply is still owed, or the frame
  // itself never went out.
  enum class Exchange { none, reply_abandoned, not_sent };
  Exchange exchange = Exchange::none;
  // The answer to a request (the TOC, the signed metadata), across calls
  // that a signal cut short.
  struct Answer {
    enum class State { none, asked, reading, held };
    State state = State::none;
    uint8_t *bytes = nullptr;  // rt_malloc'd, length bytes
    uint32_t length = 0;       // held with 0: an empty answer
  };
  Answer toc;
  Answer signature;
};

namespace {

rt_channel g_channel;
Env *g_env = nullptr;  // a test's Env for the next opening; nullptr: the real one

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
  ch.env = nullptr;
  ch.session = 0;
  ch.block_size = 0;
  ch.transfer = rt_channel::Transfer::none;
  ch.holding = false;
  ch.unreported = 0;
  ch.unreported_bytes = 0;
  ch.empty_since_ms = 0;
  ch.version = 0;
  ch.exchange = rt_channel::Exchange::none;
  for (rt_channel::Answer *a : {&ch.toc, &ch.signature}) {
    rt_free(a->bytes);
    *a = {};
  }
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
// The most blocks in flight a first- or second-version gateway is granted,
// and, counted in bytes too, a newer one by default: many small blocks then
// fill the window's bytes before its count.
constexpr uint32_t kMaxWindow = 1024;
constexpr uint32_t kDefaultWindowBlocks = 4096;
constexpr uint32_t kMaxWindowBytes = 1u << 30;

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
  const int32_t hello[2] = {static_cast<int32_t>(version), ch.env->process_id()};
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

// By default the gateway may be kDefaultWindowBytes ahead, and never less
// than a block: it then never waits a round trip for a credit. A gateway
// that counts bytes is granted them, and blocks enough that small ones do
// not run out first; an older one gets as many blocks of the announced
// size as fit. A window set in blocks alone keeps its bytes to that many
// whole blocks, so that a window of one is one block in any version.
wire::Window window_of(const Settings &settings, uint32_t block_size, uint32_t version) {
  const uint64_t most = uint64_t{block_size} + 1;  // the largest block payload
  if (version < wire::kVersionBytes) {
    const uint32_t by_bytes = std::clamp<uint32_t>(kDefaultWindowBytes / block_size, 1, kMaxWindow);
    return {settings.window != 0 ? std::min(settings.window, kMaxWindow) : by_bytes, 0};
  }
  wire::Window w;
  w.blocks = settings.window != 0 ? settings.window : kDefaultWindowBlocks;
  uint64_t bytes = kDefaultWindowBytes;
  if (settings.window_bytes != 0)
    bytes = settings.window_bytes;
  else if (settings.window != 0)
    bytes = settings.window * most;
  w.bytes = static_cast<uint32_t>(std::min<uint64_t>(bytes, kMaxWindowBytes));
  return w;
}

bool open_channel(rt_channel &ch) {
  Env &env = g_env != nullptr ? *g_env : zel::channel::system_env();
  const Settings settings = env.settings();
  int fd = settings.fd;
  const bool by_path = fd < 0;
  if (by_path && settings.socket.empty()) return false;
  ch.env = &env;
  Header h;
  int32_t welcome[2] = {0, 0};
  // The newest version first. A gateway that only speaks the first one
  // closes the connection after its hello; one reached by its path is asked
  // once more in that version.
  Fault f = Fault::closed;
  for (const uint32_t version : {wire::kNewestVersion, wire::kVersion}) {
    if (by_path) fd = env.connect(settings.socket, settings.timeout_ms);
    if (fd < 0) break;
    ch.link = std::make_unique<Link>(env, fd, settings.timeout_ms);
    ch.idle_ms = settings.timeout_ms;
    ch.link->set_low_speed(settings.low_speed_bytes, settings.low_speed_ms);
    f = handshake(ch, version, welcome, h);
    if (f != Fault::closed || !by_path) break;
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
  ch.window = window_of(settings, ch.block_size, ch.version);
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

// What a transfer may have in flight, in bytes of block payload: in blocks
// only, its window of blocks of the announced size; counted in bytes too,
// the window's bytes or one block past an empty window, and one error block
// after either.
uint64_t in_flight_bound(const rt_channel &ch) {
  const uint64_t most = uint64_t{ch.block_size} + 1;
  if (ch.window.bytes == 0) return uint64_t{ch.window.blocks} * most;
  return std::max<uint64_t>(ch.window.bytes, most) + 1;
}

// Waits for a frame of type want, keeping the transfer's frames that come
// first. What is kept is bounded by what the window lets be in flight, so
// anything beyond that is a peer out of step.
Fault await(rt_channel &ch, uint32_t want, Header &h) {
  if (Fault f = finish_partial(ch); f != Fault::none) return f;
  const uint64_t bound = in_flight_bound(ch);
  const bool counts_bytes = ch.window.bytes != 0;
  for (;;) {
    Fault f = transfer_open(ch) ? ch.link->next(h, ch.session, {want, wire::kBlock, wire::kEnd})
                                : ch.link->next(h, ch.session, {want});
    if (f != Fault::none) return f;
    if (h.type == want) return Fault::none;
    if (ch.queued_bytes + h.length > bound ||
        (counts_bytes && h.type == wire::kBlock && ch.queue.size() > ch.window.blocks)) {
      ch.link->fail(Fault::protocol);
      return Fault::protocol;
    }
    if ((f = read_transfer_frame(ch, h)) != Fault::none) return f;
  }
}

// Moves the answer to a request on as far as it goes: its header, then its
// payload. An interruption leaves it where it got to.
Fault advance(rt_channel &ch, rt_channel::Answer &a, uint32_t type) {
  using State = rt_channel::Answer::State;
  if (a.state == State::asked) {
    Header h;
    if (Fault f = await(ch, type, h); f != Fault::none) return f;
    a.length = h.length;
    if (h.length == 0) {
      a.state = State::held;
      return Fault::none;
    }
    a.bytes = static_cast<uint8_t *>(rt_malloc(h.length));
    a.state = State::reading;
  }
  if (a.state == State::reading) {
    if (Fault f = ch.link->payload(a.bytes, a.length); f != Fault::none) return f;
    a.state = State::held;
  }
  return Fault::none;
}

// What an interrupted call left open is brought to its end before another
// call uses the link, so that the session stays in step: the reply a
// write-back is owed is read and dropped (its caller gave the exchange up),
// an answer (TOC, signed metadata) is read and held for the next call that
// asks for it. These waits go on through signals, bounded by the idle limit.
Fault settle_reply(rt_channel &ch) {
  if (ch.exchange == rt_channel::Exchange::reply_abandoned) {
    Header h;
    Fault f;
    while ((f = await(ch, wire::kReply, h)) == Fault::interrupted) {
    }
    if (f == Fault::none) f = ch.link->skip(h.length);
    if (f != Fault::none) return f;
  }
  ch.exchange = rt_channel::Exchange::none;
  return Fault::none;
}

// Every answer but except.
Fault settle_answers(rt_channel &ch, const rt_channel::Answer *except = nullptr) {
  const std::pair<rt_channel::Answer *, uint32_t> answers[] = {{&ch.toc, wire::kToc},
                                                               {&ch.signature, wire::kSignature}};
  for (const auto &[a, type] : answers) {
    if (a == except) continue;
    Fault f;
    while ((f = advance(ch, *a, type)) == Fault::interrupted) {
    }
    if (f != Fault::none) return f;
  }
  return Fault::none;
}

Fault settle(rt_channel &ch) {
  const Fault f = settle_reply(ch);
  return f != Fault::none ? f : settle_answers(ch);
}

// Asks for an answer and reads it as far as it goes. After an interruption
// the request is out already: the next call goes on where this one stopped.
// A request a signal kept from going out entirely is asked again.
Fault ask(rt_channel &ch, rt_channel::Answer &a, uint32_t request, uint32_t type) {
  Fault f = settle_reply(ch);
  if (f == Fault::none) f = settle_answers(ch, &a);
  if (f == Fault::none && a.state == rt_channel::Answer::State::none) {
    f = ch.link->send(request, ch.session, nullptr, 0);
    if (f == Fault::none) a.state = rt_channel::Answer::State::asked;
  }
  return f == Fault::none ? advance(ch, a, type) : f;
}

// The held answer, handed over.
rt_channel::Answer take(rt_channel::Answer &a) {
  const rt_channel::Answer held = a;
  a = {};
  return held;
}

// Blocks finished per credit.
uint32_t credit_batch(const rt_channel &ch) {
  return ch.window.blocks > 3 ? ch.window.blocks / 2 : 1;
}

// Bytes finished per credit, when the window counts them: half the window,
// but never so many that a gateway which cannot fit its next block keeps
// waiting for a credit the method still holds back (it is stuck when what
// is not credited plus a block of the largest size passes the window).
uint64_t credit_batch_bytes(const rt_channel &ch) {
  const uint64_t most = uint64_t{ch.block_size} + 1, bytes = ch.window.bytes;
  if (bytes >= 2 * most) return bytes / 2;
  return bytes > most ? bytes - most : 1;
}

// Sends a credit for the block the method finished, when it is due. A
// gateway that has gone makes the credit fail; what it sent before it left
// is still read (the link's read side stays usable), so no credit is sent
// again and nothing else changes.
void finish_held_block(rt_channel &ch) {
  if (!ch.holding) return;
  ch.holding = false;
  ++ch.unreported;
  ch.unreported_bytes += ch.held_bytes;
  const bool counts_bytes = ch.window.bytes != 0;
  if (ch.unreported < credit_batch(ch) &&
      (!counts_bytes || ch.unreported_bytes < credit_batch_bytes(ch)))
    return;
  const int32_t n[2] = {static_cast<int32_t>(ch.unreported),
                        static_cast<int32_t>(ch.unreported_bytes)};
  ch.unreported = 0;
  ch.unreported_bytes = 0;
  if (ch.link->write_fault() != Fault::none) return;
  wire::EncodeBuffer payload = wire::encode_words(std::span<const int32_t>(n, counts_bytes ? 2 : 1));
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
  ch.unreported_bytes = 0;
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
    if (frames > ch.window.blocks + 1) return Fault::protocol;
    while ((f = ch.link->next(h, ch.session, {wire::kBlock, wire::kEnd})) == Fault::interrupted) {
    }
    if (f != Fault::none) return f;
    if (h.type == wire::kEnd) return Fault::none;
    f = ch.link->skip(h.length);
  }
  return f;
}

// The result of sending a frame the gateway replies to. A signal stops a
// send only before its first byte (the link finishes a frame it began), so
// an interrupted one sent nothing and is owed no reply.
int32_t sent_for_reply(rt_channel &ch, Fault f) {
  if (f == Fault::interrupted) {
    ch.exchange = rt_channel::Exchange::not_sent;
    return res::kInterrupted;
  }
  return f == Fault::none ? 0 : failed(ch, f);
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
  const int64_t now = ch.env->now_ms();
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

ZEL_API void rt_channel_test_set_env(zel::channel::Env *env) {
  shut(g_channel);
  g_env = env;
}

ZEL_API zel::channel::Env *rt_channel_test_system_env(void) { return &zel::channel::system_env(); }

ZEL_API int32_t rt_dist_recv(void **buffer, const rt_OctetList *toc) {
  if (buffer == nullptr) return res::kInvalid;
  *buffer = nullptr;
  rt_channel *handle = rt_ipc_handle();
  if (handle == nullptr) return recv_failure(buffer, res::kNoChannel);
  rt_channel &ch = *handle;
  if (toc != nullptr && (toc->length > wire::kMaxBlock || (toc->length > 0 && toc->buffer == nullptr)))
    return recv_failure(buffer, res::kInvalid);

  Fault f = settle(ch);
  if (f != Fault::none) return recv_failure(buffer, failed(ch, f));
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
    ch.unreported_bytes = 0;
    return 0;
  }
  if (empty_run_too_long(ch, q)) {
    rt_free(q.block);
    return recv_failure(buffer, failed(ch, Fault::timeout));
  }
  ch.holding = true;
  ch.held_bytes = q.count;
  *buffer = q.block;
  return static_cast<int32_t>(q.count);
}

ZEL_API int32_t rt_dist_toc(rt_OctetList *toc) {
  if (toc == nullptr) return res::kInvalid;
  *toc = rt_OctetList{0, 0, nullptr};
  rt_channel *handle = rt_ipc_handle();
  if (handle == nullptr) return res::kNoChannel;
  rt_channel &ch = *handle;
  const Fault f = ask(ch, ch.toc, wire::kTocRequest, wire::kToc);
  if (f != Fault::none) return failed(ch, f);  // an interruption keeps the channel
  const rt_channel::Answer answer = take(ch.toc);
  if (answer.length == 0) return res::kInvalid;  // the gateway serves no TOC
  *toc = rt_OctetList{answer.length, answer.length, answer.bytes};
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
  const Fault f = ask(ch, ch.signature, wire::kSignatureRequest, wire::kSignature);
  if (f != Fault::none) return failed(ch, f);
  const rt_channel::Answer answer = take(ch.signature);
  if (answer.length == 0) return 0;  // the distribution is not signed
  *metadata = rt_OctetList{answer.length, answer.length, answer.bytes};
  return 0;
}

ZEL_API int32_t rt_send_method_status(rt_channel *channel, int32_t type,
                                      const rt_method_status *status) {
  if (!usable(channel)) return res::kNoChannel;
  if (type != RT_MSG_METHOD_STATUS || status == nullptr) return res::kInvalid;
  rt_channel &ch = *channel;
  wire::EncodeBuffer payload = wire::encode_words(status->words);
  Fault f = settle(ch);
  if (f == Fault::none) f = ch.link->send(wire::kMethodStatus, ch.session, payload->bytes, payload->count);
  return sent_for_reply(ch, f);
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
  // The frame this reply would answer never went out: nothing is owed.
  if (ch.exchange == rt_channel::Exchange::not_sent) {
    ch.exchange = rt_channel::Exchange::none;
    return fail_with(res::kInterrupted);
  }
  Header h;
  Fault f = settle_answers(ch);
  // Interrupted, the reply stays owed: the next call waits for it again, and
  // any other call reads and drops it first (settle_reply).
  if (f == Fault::none) f = await(ch, wire::kReply, h);
  if (f == Fault::interrupted) {
    ch.exchange = rt_channel::Exchange::reply_abandoned;
    return fail_with(res::kInterrupted);
  }
  ch.exchange = rt_channel::Exchange::none;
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
  Fault f = settle(ch);
  if (type == RT_MSG_END_OF_DATA) {
    // Its result is not looked at by the library: it goes out whatever
    // signals come.
    if (f == Fault::none) f = send_frame(*ch.link, wire::kEndOfData, session, nullptr, 0);
    return f == Fault::none ? 0 : failed(ch, f);
  }
  if (f == Fault::none)
    f = ch.link->send(wire::kData, session, bytes, static_cast<uint32_t>(count));
  return sent_for_reply(ch, f);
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

ZEL_API char *rt_stream_key_text(const rt_seq *key) {
  if (key == nullptr || key->length == 0 || key->buffer == nullptr) return nullptr;
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto *octets = static_cast<const uint8_t *>(key->buffer);
  auto *text = static_cast<char *>(rt_malloc(2 * static_cast<size_t>(key->length) + 1));
  for (uint32_t i = 0; i < key->length; ++i) {
    text[2 * i] = kDigits[octets[i] >> 4];
    text[2 * i + 1] = kDigits[octets[i] & 15];
  }
  text[2 * key->length] = '\0';
  return text;
}

}  // extern "C"
