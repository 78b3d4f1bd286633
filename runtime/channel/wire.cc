// runtime/channel/wire.cc - frames, their limits and a buffered, deadline-bound
// connection over a UNIX stream socket.
#include "runtime/channel/wire.h"

#include <algorithm>
#include <atomic>
#include <cstring>

#include <poll.h>
#include <sys/uio.h>

#include <zel/memory.h>
#include <zel/types.h>

namespace zel::wire {
namespace {

// Shifts pick the bytes out low first, so the wire order is the same on any host: 0x01020304 goes
// out as 04 03 02 01.
void put32(uint8_t *p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}
// Each byte is widened to uint32_t before its shift; left as a promoted int, a byte of 0x80 or
// more shifted by 24 would run into the sign bit.
uint32_t get32(const uint8_t *p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
         static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

struct TypeInfo {
  uint32_t type;
  const char *name;
  Limits limits;
};
// An encapsulation of n longs: the byte-order octet, padding, the words.
constexpr uint32_t words_size(uint32_t n) { return 4 + 4 * n; }

// Both directions use these limits: check holds received headers to them, send2 outgoing frames.
// Equal bounds mean a fixed size, as words_size(2) = 12 for a hello. A credit may be 8 or 12
// bytes, for one word or two; the limits let 9 through as well, so the exact size is left to
// decode_words.
constexpr TypeInfo kTypes[] = {
    {kHello, "hello", {words_size(2), words_size(2)}},
    {kWelcome, "welcome", {words_size(2), words_size(2)}},
    {kTocRequest, "toc-request", {0, 0}},
    {kToc, "toc", {0, kMaxPayload}},
    {kStart, "start", {words_size(2), kMaxPayload}},
    {kBlock, "block", {1, kMaxPayload}},
    {kEnd, "end", {0, 0}},
    {kCredit, "credit", {words_size(1), words_size(2)}},
    {kCancel, "cancel", {0, 0}},
    {kData, "data", {0, kMaxBlock}},
    {kMethodStatus, "method-status", {words_size(7), words_size(7)}},
    {kReply, "reply", {words_size(2), words_size(2)}},
    {kEndOfData, "end-of-data", {0, 0}},
    {kSignatureRequest, "signature-request", {0, 0}},
    {kSignature, "signature", {0, kMaxSignature}},
};

const TypeInfo *find_type(uint32_t type) {
  for (const TypeInfo &t : kTypes)
    if (t.type == type) return &t;
  return nullptr;
}

}  // namespace

int64_t now_ms() { return real_system().now_ms(); }

void encode_header(const Header &h, uint8_t out[kHeaderSize]) {
  put32(out, h.type);
  // The cast keeps the bit pattern and decode_header casts it back, so a negative session id
  // survives the trip.
  put32(out + 4, static_cast<uint32_t>(h.session));
  put32(out + 8, h.length);
}

Header decode_header(const uint8_t in[kHeaderSize]) {
  return Header{get32(in), static_cast<int32_t>(get32(in + 4)), get32(in + 8)};
}

const char *type_name(uint32_t type) {
  const TypeInfo *t = find_type(type);
  return t != nullptr ? t->name : "?";
}

Limits limits(uint32_t type) {
  const TypeInfo *t = find_type(type);
  return t != nullptr ? t->limits : Limits{1, 0};
}

const char *fault_text(Fault f) {
  switch (f) {
    case Fault::none: return "no fault";
    case Fault::closed: return "the peer closed the channel";
    case Fault::timeout: return "the peer stayed silent past the timeout";
    case Fault::protocol: return "the peer sent a frame that does not fit";
    case Fault::io: return "the system refused a read or write";
    case Fault::interrupted: return "a wait was interrupted";
  }
  return "?";
}

// The type is matched first, so the limits looked up below belong to a type the caller asked for.
// Both bounds are inclusive. Nothing is consumed or recorded here: next turns the result into a
// sticky fault.
Fault check(const Header &h, int32_t session, std::span<const uint32_t> expected) {
  if (std::find(expected.begin(), expected.end(), h.type) == expected.end())
    return Fault::protocol;
  if (session != kAnySession && h.session != session) return Fault::protocol;
  const Limits l = limits(h.type);
  if (h.length < l.min || h.length > l.max) return Fault::protocol;
  return Fault::none;
}

// ---- structured payloads ---------------------------------------------------

EncodeBuffer encode_words(std::span<const int32_t> words) {
  EncodeBuffer buf(rt_encode_buffer_new());
  for (int32_t w : words) rt_code_long(buf.get(), &w);
  return buf;
}

bool decode_words(const uint8_t *bytes, uint32_t count, std::span<int32_t> out) {
  // Testing the size first refuses short and long payloads before a decode buffer is made: two
  // words need exactly 4 + 4 * 2 = 12 bytes.
  if (count != words_size(static_cast<uint32_t>(out.size()))) return false;
  std::unique_ptr<rt_buffer, BufferFree> buf(rt_decode_buffer_new(bytes, count));
  for (int32_t &w : out) rt_code_long(buf.get(), &w);
  // Coding errors collect in the buffer and are looked at once, after the loop. When this gives
  // false, out may already hold some decoded words.
  return buf->error == RT_CODEC_OK && buf->position == count;
}

EncodeBuffer encode_start(const Window &window, const uint8_t *toc, uint32_t toc_count) {
  EncodeBuffer buf(rt_encode_buffer_new());
  Window w = window;
  rt_code_ulong(buf.get(), &w.blocks);
  // Nothing in the payload marks whether this word is present, so the reader's with_bytes must
  // agree with the choice made here; otherwise the octet count is read from the wrong place.
  if (w.bytes != 0) rt_code_ulong(buf.get(), &w.bytes);
  rt_seq octets{toc_count, toc_count, const_cast<uint8_t *>(toc)};
  rt_code_sequence(buf.get(), &octets, &rt_tc_OctetList);
  return buf;
}

EncodeBuffer encode_start(uint32_t window, const uint8_t *toc, uint32_t toc_count) {
  return encode_start(Window{window, 0}, toc, toc_count);
}

bool decode_start(const uint8_t *bytes, uint32_t count, uint32_t &window,
                  std::vector<uint8_t> &toc) {
  // Decoding into a local leaves the caller's window as it was when the payload is refused.
  Window w;
  if (!decode_start(bytes, count, false, w, toc)) return false;
  window = w.blocks;
  return true;
}

bool decode_start(const uint8_t *bytes, uint32_t count, bool with_bytes, Window &window,
                  std::vector<uint8_t> &toc) {
  std::unique_ptr<rt_buffer, BufferFree> buf(rt_decode_buffer_new(bytes, count));
  rt_code_ulong(buf.get(), &window.blocks);
  window.bytes = 0;
  if (with_bytes) rt_code_ulong(buf.get(), &window.bytes);
  uint32_t n = 0;
  rt_code_ulong(buf.get(), &n);
  // The octets follow the count without padding; they are taken straight out
  // of the payload (the count was checked against what is left).
  if (buf->error != RT_CODEC_OK || n != count - buf->position) return false;
  toc.assign(bytes + buf->position, bytes + count);
  return true;
}

// ---- Link ------------------------------------------------------------------

namespace {

struct Cancel {
  std::atomic<CancelHook> hook{nullptr};
  std::atomic<void *> arg{nullptr};
};
Cancel g_cancel;

// True when a wait must stop: the hook says so, or a signal came and no
// hook is there to decide.
bool cancelled(bool signalled) {
  const CancelHook hook = g_cancel.hook.load(std::memory_order_acquire);
  if (hook == nullptr) return signalled;
  return hook(g_cancel.arg.load(std::memory_order_acquire)) != 0;
}

}  // namespace

void set_cancel_hook(CancelHook hook, void *arg) {
  // The argument is stored before the hook: a wait that loads the new hook with acquire order then
  // sees this argument too, not the one from before.
  g_cancel.arg.store(arg, std::memory_order_release);
  g_cancel.hook.store(hook, std::memory_order_release);
}

Link::Link(System &system, int fd, int timeout_ms, std::size_t buffer)
    : sys_(system),
      fd_(fd),
      timeout_ms_(timeout_ms),
      buffer_(std::max<std::size_t>(buffer, kHeaderSize)) {}

Link::~Link() {
  // The link owns the descriptor, so the caller must not close it as well. A negative one is left
  // alone.
  if (fd_ >= 0) sys_.close(fd_);
}

// The clocks start with the call, so time the caller spent between frames does not count as
// silence. next, flush and send2 start them; payload and skip do not, and their waits run on from
// the clocks next started.
void Link::start_wait() {
  last_byte_ms_ = sys_.now_ms();
  period_start_ms_ = last_byte_ms_;
  period_bytes_ = 0;
}

void Link::arrived(std::size_t n) {
  // With neither limit set nobody reads this time, so the clock call is spared.
  if (timeout_ms_ >= 0 || low_bytes_ > 0) last_byte_ms_ = sys_.now_ms();
  period_bytes_ += n;
}

// Sleeps for the shortest of the limits that apply, then works them all out again from the clock.
// With 20000 ms of idle time left, 700 ms of the low-speed period left and a hook set, it sleeps
// at most 50 ms. A round that wakes early therefore does not extend a limit.
Fault Link::wait(short events) {
  for (;;) {
    const int64_t now = sys_.now_ms();
    int64_t left = -1;
    if (timeout_ms_ >= 0) {
      left = last_byte_ms_ + timeout_ms_ - now;
      if (left <= 0) return Fault::timeout;
    }
    if (low_bytes_ > 0 && low_period_ms_ > 0) {
      // A period is judged by the first pass at or after its end. With 1000 bytes asked for in
      // 5000 ms, 900 bytes give a timeout, while 1200 start a new period from zero.
      if (now - period_start_ms_ >= low_period_ms_) {
        if (period_bytes_ < low_bytes_) return Fault::timeout;
        period_start_ms_ = now;
        period_bytes_ = 0;
      }
      const int64_t rest = period_start_ms_ + low_period_ms_ - now;
      left = left < 0 ? rest : std::min(left, rest);
    }
    // A hook set from another thread is asked now and then.
    if (g_cancel.hook.load(std::memory_order_relaxed) != nullptr) {
      // The relaxed load above just asks whether a hook exists; cancelled loads it again with
      // acquire order before calling it, which makes its argument visible.
      if (cancelled(false)) return Fault::interrupted;
      left = left < 0 ? kCancelPollMs : std::min<int64_t>(left, kCancelPollMs);
    }
    // Infinite (-1) when no limit applies.
    switch (sys_.wait(fd_, events, static_cast<int>(std::min<int64_t>(left, 1 << 30)))) {
      case Ready::yes: return Fault::none;  // readable, writable, hung up or in error
      case Ready::failed: return Fault::io;
      case Ready::interrupted:
        // An installed hook outranks the signal: if it answers 0, the wait goes on with what is
        // left of its limits.
        if (cancelled(true)) return Fault::interrupted;
        break;
      case Ready::timeout: break;  // the limits are checked again above
    }
  }
}

Fault Link::read_some(iovec *iov, int count, std::size_t &got) {
  for (;;) {
    // A read that found nothing is not repeated before the socket is ready:
    // the wait comes first, so a starved reader makes one system call less.
    if (dry_) {
      // An interruption leaves dry_ set, so the repeated call waits again before it reads.
      // read_failed makes the other faults sticky.
      if (Fault f = wait(POLLIN); f != Fault::none) return read_failed(f);
      dry_ = false;
    }
    const Io io = sys_.receive(fd_, iov, count);
    switch (io.status) {
      case IoStatus::done:
        got = io.bytes;
        arrived(got);
        return Fault::none;
      case IoStatus::interrupted: continue;
      case IoStatus::again: dry_ = true; continue;
      case IoStatus::closed: return read_fault_ = Fault::closed;
      case IoStatus::failed: return read_fault_ = Fault::io;
    }
  }
}

// Precondition: want is no larger than the buffer, or the loop could not reach it. Bytes that
// arrived before an interruption stay buffered and count for the next call.
Fault Link::fill(std::size_t want) {
  if (read_fault_ != Fault::none) return read_fault_;
  if (end_ - begin_ >= want) return Fault::none;
  // Compaction happens when the room from begin_ to the buffer's end is too small. With 4 bytes
  // left at the very end and 12 wanted, those 4 move to offset 0 and reading goes on behind them.
  // The ranges may overlap, hence memmove.
  if (buffer_.size() - begin_ < want) {  // move what is left to the front
    std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  while (end_ - begin_ < want) {
    // The read offers all the free room, not just what is missing, so one call can bring in
    // several small frames.
    iovec iov{buffer_.data() + end_, buffer_.size() - end_};
    std::size_t got = 0;
    if (Fault f = read_some(&iov, 1, got); f != Fault::none) return f;
    end_ += got;
  }
  return Fault::none;
}

Fault Link::next(Header &h, int32_t session, std::initializer_list<uint32_t> expected) {
  return next(h, session, std::span<const uint32_t>(expected.begin(), expected.size()));
}

Fault Link::next(Header &h, int32_t session, std::span<const uint32_t> expected) {
  start_wait();
  into_ = 0;
  if (Fault f = fill(kHeaderSize); f != Fault::none) return f;
  const Header got = decode_header(buffer_.data() + begin_);
  if (Fault f = check(got, session, expected); f != Fault::none) {
    // The refused header is consumed, but the fault is sticky, so the bytes behind it are not
    // taken for another header.
    begin_ += kHeaderSize;
    return read_fault_ = f;
  }
  // A short frame is taken whole, so that its payload never waits.
  if (got.length <= kWholeFrame) {
    if (Fault f = fill(kHeaderSize + got.length); f != Fault::none) return f;
  }
  // The header is consumed only now. An interruption in either fill leaves begin_ in front of it,
  // and the repeated call decodes and checks it again.
  begin_ += kHeaderSize;
  h = got;
  return Fault::none;
}

Fault Link::payload(void *dst, uint32_t count) {
  if (read_fault_ != Fault::none) return read_fault_;
  auto *out = static_cast<uint8_t *>(dst);
  // Nonzero after an interruption: the bytes before this offset are already at dst, which is why
  // the repeated call needs the same dst and count.
  std::size_t done = into_;
  const std::size_t buffered = std::min<std::size_t>(count - done, end_ - begin_);
  if (buffered > 0) std::memcpy(out + done, buffer_.data() + begin_, buffered);
  begin_ += buffered;
  done += buffered;
  // The buffer is drained. The rest of the payload goes straight into the
  // caller's block, and what follows it (the next header, more blocks) into
  // the buffer, in the same read: one system call and one copy per block.
  if (done < count) begin_ = end_ = 0;
  while (done < count) {
    iovec iov[2] = {{out + done, count - done}, {buffer_.data(), buffer_.size()}};
    std::size_t got = 0;
    if (Fault f = read_some(iov, 2, got); f != Fault::none) {
      into_ = done;
      return f;
    }
    // The first iovec fills before the second, so anything beyond the block is in the buffer. With
    // 70000 bytes missing, a read of 70012 completes the block and leaves 12 buffered, perhaps the
    // next header; a read of 50000 leaves end_ at 0 and the loop asks for the other 20000.
    const std::size_t into_block = std::min<std::size_t>(got, count - done);
    done += into_block;
    end_ = got - into_block;
  }
  into_ = 0;
  return Fault::none;
}

Fault Link::payload_vector(std::vector<uint8_t> &out, uint32_t count) {
  if (into_ == 0) out.resize(count);
  return count == 0 ? read_fault_ : payload(out.data(), count);
}

Fault Link::skip(uint32_t count) {
  while (count > 0) {
    // Steps are cut to the buffer size because fill cannot hold more. With the default buffer,
    // 600000 bytes go in steps of 262144, 262144 and 75712.
    const uint32_t step = static_cast<uint32_t>(std::min<std::size_t>(count, buffer_.size()));
    if (Fault f = fill(step); f != Fault::none) return f;
    begin_ += step;
    count -= step;
  }
  return read_fault_;
}

bool Link::readable_now() {
  if (end_ > begin_) return true;
  if (read_fault_ != Fault::none) return false;
  // One read that does not wait: it finds out and takes the bytes at once.
  begin_ = end_ = 0;
  iovec iov{buffer_.data(), buffer_.size()};
  for (;;) {
    const Io io = sys_.receive(fd_, &iov, 1);
    if (io.status == IoStatus::done) {
      end_ = io.bytes;
      return true;
    }
    if (io.status == IoStatus::interrupted) continue;
    // An empty socket makes the next read wait first. The end of the stream or an error clears
    // dry_ and answers true, so that read goes straight to the socket and records the fault.
    dry_ = io.status == IoStatus::again;
    // The end of the stream or an error is for the next read to report.
    return !dry_;
  }
}

Fault Link::write_all(iovec *iov, int count) {
  bool started = false;  // once a byte is out, the frame must be finished
  while (count > 0) {
    const Io io = sys_.send(fd_, iov, count);
    if (io.status == IoStatus::interrupted) continue;
    if (io.status == IoStatus::again) {
      Fault f = wait(POLLOUT);
      while (f == Fault::interrupted && started) f = wait(POLLOUT);
      // An interruption gets here only while no byte of this write is out, so it is not recorded
      // and the caller may repeat the whole call.
      if (f == Fault::interrupted) return f;
      if (f != Fault::none) return write_fault_ = f;
      continue;
    }
    if (io.status != IoStatus::done)
      return write_fault_ = io.status == IoStatus::closed ? Fault::closed : Fault::io;
    started = true;
    arrived(0);
    auto left = io.bytes;
    // Drops the iovecs that went out whole. For lengths 12, 1 and 1000, a send of 500 drops two
    // and leaves the third starting at 487 with 513 to go. The >= also drops empty iovecs when
    // left is 0, so an empty payload does not keep the loop running.
    while (count > 0 && left >= iov->iov_len) {
      left -= iov->iov_len;
      ++iov;
      --count;
    }
    if (count > 0) {
      iov->iov_base = static_cast<uint8_t *>(iov->iov_base) + left;
      iov->iov_len -= left;
    }
  }
  return Fault::none;
}

uint8_t *Link::gather(uint32_t type, int32_t session, uint32_t count) {
  if (out_capacity_ == 0) {
    out_capacity_ = kGatherBuffer;
    out_.reserve(out_capacity_);
  }
  // A frame with 1000 payload bytes takes 1012, so 259 of them fit into 262144 and the next gets
  // nullptr. Payloads over 262132 bytes do not fit even into empty output and must be sent
  // directly.
  if (out_.size() + kHeaderSize + count > out_capacity_) return nullptr;
  last_gathered_ = out_.size();
  out_.resize(out_.size() + kHeaderSize + count);  // within the capacity: no reallocation
  encode_header(Header{type, session, count}, out_.data() + last_gathered_);
  return out_.data() + last_gathered_ + kHeaderSize;
}

// Belongs directly after a gather that gave room. After a flush the offset is stale, and resizing
// to it could add zero bytes to the output.
void Link::ungather() { out_.resize(last_gathered_); }

Fault Link::flush() {
  if (write_fault_ != Fault::none) return write_fault_;
  if (out_.empty()) return Fault::none;
  start_wait();
  return write_after_gathered(nullptr, 0);
}

Fault Link::write_after_gathered(iovec *iov, int count) {
  if (out_.empty()) return write_all(iov, count);
  // Holds the gathered bytes plus at most three iovecs, which is what send2 passes; a larger count
  // would overrun it.
  iovec all[4];
  all[0] = {out_.data(), out_.size()};
  for (int k = 0; k < count; ++k) all[k + 1] = iov[k];
  const Fault f = write_all(all, count + 1);
  // Sent, or the link is dead: either way nothing gathered stays owed. An
  // interruption came before the first byte: it all stays.
  if (f != Fault::interrupted) out_.clear();
  return f;
}

Fault Link::send(uint32_t type, int32_t session, const void *payload, uint32_t count) {
  return send2(type, session, payload, count, nullptr, 0);
}

Fault Link::send2(uint32_t type, int32_t session, const void *prefix, uint32_t prefix_count,
                  const void *body, uint32_t body_count) {
  // A failed write may have stopped inside a frame, and the peer would take a new header for the
  // rest of that payload.
  if (write_fault_ != Fault::none) return write_fault_;
  // Added in 64 bits because a 32-bit sum could wrap: 1 + 0xFFFFFFFF would become 0 and pass for a
  // type that allows empty payloads.
  const uint64_t total = uint64_t{prefix_count} + body_count;
  const Limits l = limits(type);
  if (total < l.min || total > l.max) return Fault::protocol;  // nothing sent
  uint8_t head[kHeaderSize];
  encode_header(Header{type, session, static_cast<uint32_t>(total)}, head);
  iovec iov[3] = {{head, kHeaderSize},
                  {const_cast<void *>(prefix), prefix_count},
                  {const_cast<void *>(body), body_count}};
  start_wait();
  return write_after_gathered(iov, 3);
}

}  // namespace zel::wire
