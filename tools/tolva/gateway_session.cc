// A session. A transfer sends each segment the method's TOC asks for, from
// its offset, in blocks that never cross a segment, within the window the
// method grants (blocks, and bytes from protocol version 3); frames the
// method sends meanwhile (credits, a cancel, write-back, a TOC request) are
// answered between blocks. Small blocks are read straight into the link's
// gathered output and go out many to a write.
#include "gateway_session.h"
#include "gateway_http.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

#include "runtime/channel/wire.h"

namespace tolva_cli::gateway {

void Faults::slow() const {
  if (slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
}

namespace {

namespace wire = zel::wire;
using wire::Fault;
using wire::Header;
using wire::Link;

// Status bytes of error blocks.
constexpr uint8_t kUnknownSegment = 2;
constexpr uint8_t kBeyondData = 3;
constexpr uint8_t kReadFailed = 4;
constexpr uint8_t kInjectedFault = 5;

// The frames a session reads are small but for data blocks, which are read
// past the buffer straight into their own.
constexpr size_t kLinkBuffer = 64u << 10;
// Blocks up to this size are gathered; larger ones go out on their own,
// from a buffer of their own.
constexpr int64_t kGatherMost = 64 << 10;

class Session {
 public:
  Session(Shared &shared, int fd)
      : sh_(shared),
        link_(fd, shared.idle_timeout_ms > 0 ? shared.idle_timeout_ms : -1, kLinkBuffer),
        block_(shared.block_size),
        store_(shared.store, shared.store_limits) {}

  void run(std::optional<Hello> hello) {
    if (handshake(hello)) {
      while (serve_one()) {
      }
    }
    store_.close();
    if (report_.end == "closed" && link_.fault() != Fault::none && link_.fault() != Fault::closed)
      report_.end = std::string("failed (") + wire::fault_text(link_.fault()) + ")";
    sh_.reports->add(report_);
    if (sh_.keep_to_exit) keep_to_exit(std::move(report_));
  }

 private:
  void trace(const char *dir, uint32_t type, uint32_t length) const {
    if (!sh_.trace) return;
    std::fprintf(stderr, "trace: %s %2u %-13s session %d length %u\n", dir, type,
                 wire::type_name(type), session_, length);
  }
  // Every send writes the gathered blocks first: once it went out, so did
  // they, and they are reported.
  bool send(uint32_t type, const void *p, uint32_t n) {
    trace("send", type, n);
    return sent(link_.send(type, session_, p, n));
  }
  bool flush() { return sent(link_.flush()); }
  bool sent(Fault f) {
    if (f != Fault::none) return false;
    for (const Pending &g : gathered_) report_.sent_range(*g.seg, g.from, g.to);
    report_.bytes_sent += gathered_bytes_;
    report_.blocks_sent += static_cast<int64_t>(gathered_.size());
    gathered_.clear();
    gathered_bytes_ = 0;
    return true;
  }
  // Blocks sent, the gathered ones included.
  int64_t blocks_out() const { return report_.blocks_sent + static_cast<int64_t>(gathered_.size()); }
  int64_t bytes_out() const { return report_.bytes_sent + gathered_bytes_; }
  bool send_words(uint32_t type, std::span<const int32_t> words) {
    wire::EncodeBuffer b = wire::encode_words(words);
    return send(type, b->bytes, b->count);
  }

  bool handshake(std::optional<Hello> given) {
    Hello hello{0, 0};
    if (given) {
      hello = *given;
    } else {
      Header h;
      std::vector<uint8_t> p;
      if (link_.next(h, 0, {wire::kHello}) != Fault::none ||
          link_.payload_vector(p, h.length) != Fault::none ||
          !wire::decode_words(p.data(), h.length, hello)) {
        report_.end = "refused (no hello)";
        return false;
      }
    }
    session_ = sh_.next_session++;
    report_.session = session_;
    report_.pid = hello[1];
    trace("recv", wire::kHello, wire::limits(wire::kHello).min);
    // A newer method is welcomed in the newest version spoken here.
    if (hello[0] < static_cast<int32_t>(wire::kVersion)) {
      report_.end = "refused (protocol version " + std::to_string(hello[0]) + ")";
      return false;
    }
    version_ = std::min<uint32_t>(static_cast<uint32_t>(hello[0]), wire::kNewestVersion);
    const int32_t welcome[2] = {static_cast<int32_t>(version_), static_cast<int32_t>(block_)};
    return send_words(wire::kWelcome, welcome);
  }

  // Reads and answers one frame while no transfer runs. False: the session
  // is over.
  bool serve_one() {
    Header h;
    std::vector<uint8_t> p;
    if (!receive(h, p, false)) return false;
    if (h.type == wire::kStart) return transfer(p);
    return true;
  }

  // Reads one frame and answers what needs no transfer. In a transfer a
  // credit or a cancel is left to the caller.
  bool receive(Header &h, std::vector<uint8_t> &p, bool in_transfer) {
    // The signature request exists from version 2 on: a first-version
    // method sending it breaks the protocol as any unknown frame does.
    static constexpr uint32_t idle[] = {wire::kTocRequest, wire::kStart,     wire::kCredit,
                                        wire::kCancel,     wire::kData,      wire::kMethodStatus,
                                        wire::kEndOfData,  wire::kSignatureRequest};
    static constexpr uint32_t busy[] = {wire::kTocRequest,   wire::kCredit,    wire::kCancel,
                                        wire::kData,         wire::kMethodStatus,
                                        wire::kEndOfData,    wire::kSignatureRequest};
    const size_t known = version_ >= wire::kVersionSignature ? 0 : 1;
    const Fault f = in_transfer ? link_.next(h, session_, std::span(busy).first(std::size(busy) - known))
                                : link_.next(h, session_, std::span(idle).first(std::size(idle) - known));
    if (f != Fault::none) {
      if (f == Fault::protocol)
        report_.end = "failed (unexpected frame: type " + std::to_string(h.type) + ", session " +
                      std::to_string(h.session) + ", length " + std::to_string(h.length) + ")";
      return false;
    }
    trace("recv", h.type, h.length);
    if (h.type == wire::kData) return data_block(h.length);
    if (link_.payload_vector(p, h.length) != Fault::none) return false;
    switch (h.type) {
      case wire::kTocRequest:
        return send(wire::kToc, sh_.dist->encoded_toc.data(),
                    static_cast<uint32_t>(sh_.dist->encoded_toc.size()));
      case wire::kSignatureRequest:
        return send(wire::kSignature, sh_.dist->signature.data(),
                    static_cast<uint32_t>(sh_.dist->signature.size()));
      case wire::kMethodStatus: return begin_output(p);
      case wire::kEndOfData: end_output(); return true;
      default: return true;  // a late credit or cancel needs nothing
    }
  }

  // ---- write-back ----
  bool reply(int32_t result) {
    sh_.faults.slow();
    const int32_t words[2] = {0, result};
    return send_words(wire::kReply, words);
  }

  bool begin_output(const std::vector<uint8_t> &p) {
    int32_t words[7];
    if (!wire::decode_words(p.data(), static_cast<uint32_t>(p.size()), words)) return false;
    store_.close();
    writing_ = false;
    output_blocks_ = 0;
    if (sh_.faults.reject_begin) return reply(*sh_.faults.reject_begin);
    SessionReport::Output out;
    if (const int32_t refused = store_.begin(session_, report_.outputs.size() + 1, out.file))
      return reply(refused);
    report_.outputs.push_back(out);
    writing_ = true;
    return reply(static_cast<int32_t>(block_));
  }

  bool data_block(uint32_t length) {
    // What is refused is skipped, not held: a block longer than announced
    // is never allocated for.
    int32_t refused = 0;
    if (!writing_)
      refused = kNotAnnounced;
    else if (length > block_)
      refused = kBlockTooLong;
    else if (!store_.fits(length))
      refused = kStoreFull;
    if (refused != 0) return link_.skip(length) == Fault::none && reply(refused);
    std::vector<uint8_t> &buf = data_buffer_;
    if (link_.payload_vector(buf, length) != Fault::none) return false;
    ++output_blocks_;
    if (auto it = sh_.faults.reject_block.find(output_blocks_); it != sh_.faults.reject_block.end())
      return reply(it->second);
    if (const int32_t failed = store_.write(buf.data(), length)) return reply(failed);
    SessionReport::Output &o = report_.outputs.back();
    o.bytes += length;
    ++o.blocks;
    report_.bytes_received += length;
    ++report_.blocks_received;
    return reply(static_cast<int32_t>(length));
  }

  void end_output() {
    if (writing_) report_.outputs.back().ended = true;
    writing_ = false;
    store_.close();
  }

  // ---- reading ----
  bool error_block(uint8_t status) {
    ++report_.error_blocks;
    sh_.faults.slow();
    if (!send(wire::kBlock, &status, 1)) return false;
    return end_transfer();
  }

  // Whether a block of n payload bytes fits the window now. One always
  // does when nothing is in flight: a window smaller than a block still
  // moves.
  bool fits_window(int64_t n) const {
    if (in_flight_blocks_ >= window_.blocks) return false;
    return window_.bytes == 0 || in_flight_bytes_ == 0 ||
           in_flight_bytes_ + static_cast<uint64_t>(n) <= window_.bytes;
  }

  // A credit: one word (blocks) or, from version 3, two (blocks, bytes).
  bool take_credit(const std::vector<uint8_t> &p, uint32_t length) {
    int32_t n[2] = {0, 0};
    const bool bytes = version_ >= wire::kVersionBytes;
    if (!wire::decode_words(p.data(), length, std::span(n, bytes ? 2 : 1)) || n[0] < 1 ||
        (bytes && n[1] < n[0]))
      return false;
    in_flight_blocks_ -= std::min(in_flight_blocks_, static_cast<uint32_t>(n[0]));
    in_flight_bytes_ -= std::min(in_flight_bytes_, static_cast<uint64_t>(n[1]));
    return true;
  }

  // Sends a block of n data bytes at `at` of fd: gathered when small and
  // nothing asks for it to go out at once, else on its own (after what was
  // gathered). False with *read_failed: the read failed, nothing went out.
  bool send_block(const Segment &seg, int fd, int64_t at, int64_t n, bool alone, bool &read_failed) {
    const uint8_t status = 1;
    if (n <= kGatherMost && !alone) {
      uint8_t *room = link_.gather(wire::kBlock, session_, static_cast<uint32_t>(n + 1));
      if (room == nullptr) {
        if (!flush()) return false;
        room = link_.gather(wire::kBlock, session_, static_cast<uint32_t>(n + 1));
      }
      room[0] = status;
      if (::pread(fd, room + 1, static_cast<size_t>(n), at) != n) {
        link_.ungather();
        read_failed = true;
        return false;
      }
      trace("send", wire::kBlock, static_cast<uint32_t>(n + 1));
      gathered_.push_back({&seg, at, at + n});
      gathered_bytes_ += n;
      return true;
    }
    if (static_cast<int64_t>(chunk_.size()) < n) chunk_.resize(static_cast<size_t>(n));
    if (::pread(fd, chunk_.data(), static_cast<size_t>(n), at) != n) {
      read_failed = true;
      return false;
    }
    trace("send", wire::kBlock, static_cast<uint32_t>(n + 1));
    if (!sent(link_.send2(wire::kBlock, session_, &status, 1, chunk_.data(), static_cast<uint32_t>(n))))
      return false;
    report_.sent_range(seg, at, at + n);
    report_.bytes_sent += n;
    ++report_.blocks_sent;
    return true;
  }
  bool end_transfer() { return send(wire::kEnd, nullptr, 0); }

  // Sends one segment's bytes [from, to). False: the session is over, or
  // (with *stop) the transfer was ended. Each block is reported once its
  // write went through, so whatever ends the session, the ranges are those
  // sent.
  bool send_segment(const Segment &seg, int64_t from, int64_t to, bool &stop) {
    const int fd = seg.url.empty() ? sh_.dist->open(seg) : fetch_segment(seg, from);
    if (fd < 0) {
      stop = true;
      return error_block(kReadFailed);
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    const Faults &fl = sh_.faults;
    int64_t at = from;
    while (at < to) {
      int64_t n = std::min<int64_t>(block_, to - at);
      bool drop = false;
      if (fl.drop_after_bytes >= 0 && bytes_out() + n >= fl.drop_after_bytes) {
        n = fl.drop_after_bytes - bytes_out();
        drop = true;
      }
      // Blocks go out while the window allows. Frames that arrived are
      // looked for every half window (the method credits no more often),
      // not before every block, which would cost a system call per block;
      // a cancel is still seen within half a window. What was gathered goes
      // out before any wait for the method, which may be waiting for it.
      const bool look = ++since_look_ >= look_every_ ||
                        (window_.bytes != 0 && (bytes_since_look_ += n + 1) >= window_.bytes / 2);
      if (look) since_look_ = bytes_since_look_ = 0;
      while (!fits_window(n + 1) || (look && link_.readable_now())) {
        if (!flush()) return false;
        Header h;
        std::vector<uint8_t> p;
        if (!receive(h, p, true)) return false;
        if (h.type == wire::kCredit) {
          if (!take_credit(p, h.length)) return false;
        } else if (h.type == wire::kCancel) {
          stop = true;
          return end_transfer();
        }
      }
      if (fl.fail_after_blocks >= 0 && blocks_out() >= fl.fail_after_blocks) {
        stop = true;
        report_.end = "failed on request after " + std::to_string(blocks_out()) + " blocks";
        return error_block(kInjectedFault);
      }
      if (n > 0) {
        fl.slow();
        // A slow gateway sends each block as it goes: its pace is the test's.
        bool read_failed = false;
        if (!send_block(seg, fd, at, n, drop || fl.slow_ms > 0, read_failed)) {
          if (!read_failed) return false;
          stop = true;
          return error_block(kReadFailed);
        }
        at += n;
        ++in_flight_blocks_;
        in_flight_bytes_ += static_cast<uint64_t>(n + 1);
      }
      if (drop) {
        if (!flush()) return false;
        report_.end = "dropped on request after " + std::to_string(report_.bytes_sent) + " bytes";
        ::shutdown(link_.fd(), SHUT_RDWR);
        return false;
      }
    }
    return true;
  }

  bool transfer(const std::vector<uint8_t> &payload) {
    std::vector<uint8_t> toc;
    const bool bytes = version_ >= wire::kVersionBytes;
    if (!wire::decode_start(payload.data(), static_cast<uint32_t>(payload.size()), bytes, window_, toc) ||
        window_.blocks == 0 || (bytes && window_.bytes == 0))
      return false;
    ++report_.transfers;
    in_flight_blocks_ = 0;
    in_flight_bytes_ = 0;
    look_every_ = window_.blocks > 1 ? window_.blocks / 2 : 1;
    since_look_ = 0;
    bytes_since_look_ = 0;
    const auto &segs = sh_.dist->segments;
    std::vector<Wanted> wanted;
    if (toc.empty()) {
      for (const Segment &s : segs) wanted.push_back({s.id, s.version, 0, s.size});
    } else if (auto w = decode_wanted(toc, sh_.later)) {
      wanted = std::move(*w);
    } else {
      return error_block(kUnknownSegment);
    }
    for (const Wanted &w : wanted) {
      const int64_t at = sh_.dist->find(w.id, w.version);
      if (at < 0) return error_block(kUnknownSegment);
      const Segment &seg = segs[static_cast<size_t>(at)];
      const int64_t to = w.size.value_or(seg.size);
      if (w.offset >= to) continue;  // nothing left of it
      if (w.offset < 0 || w.offset > seg.size || to > seg.size) return error_block(kBeyondData);
      bool stop = false;
      if (!send_segment(seg, w.offset, to, stop)) return false;
      if (stop) return true;
    }
    // The fault comes after N blocks even when they were all there was.
    const int64_t fail_after = sh_.faults.fail_after_blocks;
    if (fail_after >= 0 && blocks_out() >= fail_after) {
      report_.end = "failed on request after " + std::to_string(blocks_out()) + " blocks";
      return error_block(kInjectedFault);
    }
    return end_transfer();
  }

  Shared &sh_;
  Link link_;
  uint32_t block_;
  int32_t session_ = 0;
  uint32_t version_ = wire::kVersion;  // welcomed in the handshake
  SessionReport report_;
  wire::Window window_;  // the transfer's; bytes 0: counted in blocks only
  uint32_t in_flight_blocks_ = 0;  // sent and not credited
  uint64_t in_flight_bytes_ = 0;
  uint32_t look_every_ = 1;  // blocks between looks for arrived frames
  uint32_t since_look_ = 0;
  uint64_t bytes_since_look_ = 0;
  // Blocks gathered in the link and not yet written, reported once they are.
  struct Pending {
    const Segment *seg;
    int64_t from, to;
  };
  std::vector<Pending> gathered_;
  int64_t gathered_bytes_ = 0;
  std::vector<uint8_t> chunk_, data_buffer_;  // grown when first needed
  SessionStore store_;
  bool writing_ = false;
  int64_t output_blocks_ = 0;
};

}  // namespace

void run_session(Shared &shared, int fd, std::optional<Hello> hello) {
  Session(shared, fd).run(hello);
}

}  // namespace tolva_cli::gateway
