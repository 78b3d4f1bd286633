// runtime/channel/wire.h - the gateway channel's framing, shared by libzelrt and the
// tolva tool (both link the internal static library zelrt_wire).
//
// A frame is a 12-byte header (message type, session id, payload length;
// 32-bit little-endian words) followed by the payload. Structured payloads
// are CDR encapsulations made by the runtime's codec. docs/channel.md has
// the byte format of every message.
//
// Reading is bounded everywhere: a header is checked against the types the
// reader expects, the session and the type's own length limits before a
// single payload byte is read or anything is allocated for it. Every wait
// is bounded by an idle limit (no byte for that long) and, when set, a
// low-speed limit (fewer than L bytes in S milliseconds while waiting).
// Faults are sticky per direction: a failed write leaves the bytes that
// have arrived readable, up to the end of the stream. An interruption (a
// signal, or the cancel hook) is not a fault: the same call resumes.
#ifndef ZEL_RUNTIME_CHANNEL_WIRE_H
#define ZEL_RUNTIME_CHANNEL_WIRE_H

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <vector>

#include <zel/channel.h>
#include <zel/codec.h>

#include "runtime/channel/wire_system.h"

struct iovec;

namespace zel::wire {

enum Msg : uint32_t {
  kHello = 1,          // runtime -> gateway: protocol version, process id
  kWelcome = 2,        // gateway -> runtime: version, block size; header has the session
  kTocRequest = 3,     // runtime -> gateway: send your table of contents
  kToc = 4,            // gateway -> runtime: encoded PropertiesList (may be empty)
  kStart = 5,          // runtime -> gateway: window, encoded TOC (may be empty)
  kBlock = 6,          // gateway -> runtime: status byte + data
  kEnd = 7,            // gateway -> runtime: end of a transfer (also answers kCancel)
  kCredit = 8,         // runtime -> gateway: blocks (and from version 3 bytes) finished
  kCancel = 9,         // runtime -> gateway: abandon the current transfer
  kData = 11,          // runtime -> gateway: a written-back block
  kMethodStatus = 20,  // runtime -> gateway: announcement of a write-back
  kReply = 21,         // gateway -> runtime: reply to 20 and 11
  kEndOfData = 23,     // runtime -> gateway: end of a write-back
  kSignatureRequest = 24,  // runtime -> gateway: send the signed metadata (version 2)
  kSignature = 25          // gateway -> runtime: the metadata bytes (may be empty)
};

inline constexpr uint32_t kHeaderSize = 12;
// The first protocol version, and the one that adds the signed metadata
// (kSignatureRequest, kSignature). A gateway welcomes the hello's version
// or the older one it speaks.
inline constexpr uint32_t kVersion = 1;
inline constexpr uint32_t kVersionSignature = 2;
// From version 3 the window and the credits count bytes of block payload
// beside the blocks: a start grants both, a credit returns both.
inline constexpr uint32_t kVersionBytes = 3;
inline constexpr uint32_t kNewestVersion = kVersionBytes;
// The largest signed metadata a gateway hands over.
inline constexpr uint32_t kMaxSignature = 4096;
// The largest data block either side handles (a read block carries one more
// byte, its status).
inline constexpr uint32_t kMaxBlock = RT_CHANNEL_MAX_BLOCK;
inline constexpr uint32_t kMaxPayload = kMaxBlock + 1;
inline constexpr std::size_t kReadBuffer = 256u << 10;
// What Link::gather collects before it asks for a flush.
inline constexpr std::size_t kGatherBuffer = 256u << 10;

struct Header {
  uint32_t type = 0;
  int32_t session = 0;
  uint32_t length = 0;
};

void encode_header(const Header &h, uint8_t out[kHeaderSize]);
Header decode_header(const uint8_t in[kHeaderSize]);

// The printable name of a message type ("block"); "?" for an unknown one.
const char *type_name(uint32_t type);

// Payload length limits of a type; {1, 0} (nothing fits) for an unknown type.
struct Limits {
  uint32_t min;
  uint32_t max;
};
Limits limits(uint32_t type);

enum class Fault : int32_t {
  none = 0,
  closed = 1,    // the peer closed the connection (maybe inside a frame)
  timeout = 2,   // nothing arrived before the deadline
  protocol = 3,  // a frame the reader did not expect or cannot accept
  io = 4,        // the system refused a read or a write
  interrupted = 5  // a signal or the cancel hook stopped a wait; not sticky
};
const char *fault_text(Fault f);

// Checks a header: a type among expected, the session (any when session is
// kAnySession) and the type's length limits.
inline constexpr int32_t kAnySession = INT32_MIN;
Fault check(const Header &h, int32_t session, std::span<const uint32_t> expected);

// The process-wide cancel hook: asked after a signal interrupts a wait and
// at least every kCancelPollMs while waiting; nonzero stops the wait with
// Fault::interrupted. Without a hook, a signal stops the wait.
using CancelHook = int (*)(void *);
void set_cancel_hook(CancelHook hook, void *arg);
inline constexpr int kCancelPollMs = 50;

// ---- structured payloads (CDR through the runtime codec) -------------------

struct BufferFree {
  void operator()(rt_buffer *b) const { rt_buffer_free(b); }
};
using EncodeBuffer = std::unique_ptr<rt_buffer, BufferFree>;

// An encapsulation of 32-bit words.
EncodeBuffer encode_words(std::span<const int32_t> words);
// Decodes exactly out.size() words filling the whole payload; false for
// anything else.
bool decode_words(const uint8_t *bytes, uint32_t count, std::span<int32_t> out);
// What a start grants: blocks in flight and, from version 3, bytes of
// block payload in flight (status bytes included). bytes 0: blocks only.
struct Window {
  uint32_t blocks = 1;
  uint32_t bytes = 0;
};
// kStart: the window and the encoded TOC octets; the bytes word goes out
// when window.bytes is not 0 (a session of version 3).
EncodeBuffer encode_start(const Window &window, const uint8_t *toc, uint32_t toc_count);
// Decodes a kStart payload, with the bytes word when with_bytes; toc gets
// the octets (within the payload).
bool decode_start(const uint8_t *bytes, uint32_t count, bool with_bytes, Window &window,
                  std::vector<uint8_t> &toc);
// The same in blocks only (versions 1 and 2).
EncodeBuffer encode_start(uint32_t window, const uint8_t *toc, uint32_t toc_count);
bool decode_start(const uint8_t *bytes, uint32_t count, uint32_t &window,
                  std::vector<uint8_t> &toc);

// ---- a connection ----------------------------------------------------------

class Link {
 public:
  // Takes over fd (a connected stream socket), reached through system (the
  // real one by default). timeout_ms < 0 waits forever.
  Link(int fd, int timeout_ms, std::size_t buffer = kReadBuffer)
      : Link(real_system(), fd, timeout_ms, buffer) {}
  Link(System &system, int fd, int timeout_ms, std::size_t buffer = kReadBuffer);
  ~Link();
  Link(const Link &) = delete;
  Link &operator=(const Link &) = delete;

  int fd() const { return fd_; }
  // The first fault of either direction.
  Fault fault() const { return read_fault_ != Fault::none ? read_fault_ : write_fault_; }
  Fault read_fault() const { return read_fault_; }
  Fault write_fault() const { return write_fault_; }
  // The idle limit: the longest a wait may see no byte arrive or leave.
  void set_timeout(int timeout_ms) { timeout_ms_ = timeout_ms; }
  // Fails a read that gets fewer than bytes in every period_ms it waits;
  // bytes 0 (the default) turns the check off.
  void set_low_speed(uint32_t bytes, int period_ms) {
    low_bytes_ = bytes;
    low_period_ms_ = period_ms;
  }

  // One frame: header and payload (which may be empty), in one write call
  // where the system takes it.
  Fault send(uint32_t type, int32_t session, const void *payload, uint32_t count);
  // A frame whose payload is prefix followed by body (a status byte and the
  // data, without copying them together).
  Fault send2(uint32_t type, int32_t session, const void *prefix, uint32_t prefix_count,
              const void *body, uint32_t body_count);

  // Frames gathered to go out together in one write, for many small ones:
  // gather writes a frame's header into the gathered output and gives the
  // room for its count payload bytes, to be filled by the caller; nullptr
  // when it does not fit (flush, or send it). ungather drops the frame
  // gather made room for last. Every send writes what was gathered first,
  // in the same call, so frames keep their order.
  uint8_t *gather(uint32_t type, int32_t session, uint32_t count);
  void ungather();
  Fault flush();
  std::size_t gathered() const { return out_.size(); }

  // Reads and checks the next header; its payload must be read (payload,
  // payload_vector) or skipped before the next call. A short payload (up to
  // kWholeFrame bytes) has arrived whole when next returns, so reading it
  // never waits. Fault::interrupted: nothing was consumed, call again.
  Fault next(Header &h, int32_t session, std::initializer_list<uint32_t> expected);
  Fault next(Header &h, int32_t session, std::span<const uint32_t> expected);
  // The payload of the header just read, into count bytes at dst. After
  // Fault::interrupted, calling again with the same dst and count goes on
  // where the last call stopped.
  Fault payload(void *dst, uint32_t count);
  Fault payload_vector(std::vector<uint8_t> &out, uint32_t count);
  Fault skip(uint32_t count);

  // True when a frame (or part of one) can be read without waiting.
  bool readable_now();
  // Bytes already read from the socket and not yet consumed.
  std::size_t buffered() const { return end_ - begin_; }

  // Marks the link dead (after a fault found above the framing layer).
  void fail(Fault f) {
    if (read_fault_ == Fault::none) read_fault_ = f;
    if (write_fault_ == Fault::none) write_fault_ = f;
  }

  static constexpr uint32_t kWholeFrame = 64;

 private:
  Fault fill(std::size_t want);  // at least want bytes buffered, or a fault
  // One read of at least a byte into iov, waiting (within the deadline) only
  // when the socket has nothing.
  Fault read_some(::iovec *iov, int count, std::size_t &got);
  // Until ready, the idle limit, the low-speed limit or an interruption.
  Fault wait(short events);
  Fault write_all(::iovec *iov, int count);
  // Writes what was gathered, then the count iovecs after it.
  Fault write_after_gathered(::iovec *iov, int count);
  void start_wait();            // a new read or write starts its clocks
  void arrived(std::size_t n);  // n bytes moved: the idle clock restarts
  Fault read_failed(Fault f) { return f == Fault::interrupted ? f : read_fault_ = f; }

  System &sys_;
  int fd_;
  int timeout_ms_;
  Fault read_fault_ = Fault::none;
  Fault write_fault_ = Fault::none;
  std::vector<uint8_t> buffer_;
  std::size_t begin_ = 0, end_ = 0;
  std::size_t into_ = 0;  // bytes of the current payload delivered already
  std::vector<uint8_t> out_;  // gathered frames
  std::size_t out_capacity_ = 0;
  std::size_t last_gathered_ = 0;  // where the last gathered frame begins
  bool dry_ = false;      // the last read found the socket empty
  int64_t last_byte_ms_ = 0;
  uint32_t low_bytes_ = 0;
  int low_period_ms_ = 0;
  int64_t period_start_ms_ = 0;
  uint64_t period_bytes_ = 0;
};

// The real system's monotonic clock in milliseconds.
int64_t now_ms();

}  // namespace zel::wire

#endif  // ZEL_RUNTIME_CHANNEL_WIRE_H
