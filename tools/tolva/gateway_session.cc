// A session. A transfer sends each segment the method's TOC asks for, from
// its offset, in blocks that never cross a segment, within the window of
// blocks the method grants; frames the method sends meanwhile (credits, a
// cancel, write-back, a TOC request) are answered between blocks.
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
  }

 private:
  void trace(const char *dir, uint32_t type, uint32_t length) const {
    if (!sh_.trace) return;
    std::fprintf(stderr, "trace: %s %2u %-13s session %d length %u\n", dir, type,
                 wire::type_name(type), session_, length);
  }
  bool send(uint32_t type, const void *p, uint32_t n) {
    trace("send", type, n);
    return link_.send(type, session_, p, n) == Fault::none;
  }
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
    version_ = std::min<uint32_t>(static_cast<uint32_t>(hello[0]), wire::kVersionSignature);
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
    trace("send", wire::kBlock, 1);
    if (link_.send(wire::kBlock, session_, &status, 1) != Fault::none) return false;
    return end_transfer();
  }
  bool end_transfer() { return send(wire::kEnd, nullptr, 0); }

  // Sends one segment's bytes [from, to). False: the session is over, or
  // (with *stop) the transfer was ended. Each block is reported as it goes,
  // so whatever ends the session, the ranges are those sent.
  bool send_segment(const Segment &seg, int64_t from, int64_t to, bool &stop) {
    const int fd = seg.url.empty() ? ::open(seg.path.c_str(), O_RDONLY | O_CLOEXEC)
                                   : fetch_segment(seg, from);
    if (fd < 0) {
      stop = true;
      return error_block(kReadFailed);
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    int64_t at = from;
    while (at < to) {
      // Blocks go out while the window allows. Frames that arrived are
      // looked for every half window (the method credits no more often),
      // not before every block, which would cost a system call per block;
      // a cancel is still seen within half a window.
      const bool look = ++since_look_ >= look_every_;
      if (look) since_look_ = 0;
      while (credits_ == 0 || (look && link_.readable_now())) {
        Header h;
        std::vector<uint8_t> p;
        if (!receive(h, p, true)) return false;
        if (h.type == wire::kCredit) {
          int32_t n = 0;
          if (!wire::decode_words(p.data(), h.length, std::span(&n, 1)) || n < 1) return false;
          credits_ += static_cast<uint32_t>(n);
        } else if (h.type == wire::kCancel) {
          stop = true;
          return end_transfer();
        }
      }
      const Faults &fl = sh_.faults;
      if (fl.fail_after_blocks >= 0 && report_.blocks_sent >= fl.fail_after_blocks) {
        stop = true;
        report_.end = "failed on request after " + std::to_string(report_.blocks_sent) + " blocks";
        return error_block(kInjectedFault);
      }
      int64_t n = std::min<int64_t>(block_, to - at);
      bool drop = false;
      if (fl.drop_after_bytes >= 0 && report_.bytes_sent + n >= fl.drop_after_bytes) {
        n = fl.drop_after_bytes - report_.bytes_sent;
        drop = true;
      }
      if (static_cast<int64_t>(chunk_.size()) < n) chunk_.resize(static_cast<size_t>(n));
      ssize_t got = n > 0 ? ::pread(fd, chunk_.data(), static_cast<size_t>(n), at) : 0;
      if (got != n) {
        stop = true;
        return error_block(kReadFailed);
      }
      if (n > 0) {
        fl.slow();
        const uint8_t status = 1;
        trace("send", wire::kBlock, static_cast<uint32_t>(n + 1));
        if (link_.send2(wire::kBlock, session_, &status, 1, chunk_.data(),
                        static_cast<uint32_t>(n)) != Fault::none)
          return false;
        report_.sent_range(seg, at, at + n);
        at += n;
        report_.bytes_sent += n;
        ++report_.blocks_sent;
        --credits_;
      }
      if (drop) {
        report_.end = "dropped on request after " + std::to_string(report_.bytes_sent) + " bytes";
        ::shutdown(link_.fd(), SHUT_RDWR);
        return false;
      }
    }
    return true;
  }

  bool transfer(const std::vector<uint8_t> &payload) {
    uint32_t window = 0;
    std::vector<uint8_t> toc;
    if (!wire::decode_start(payload.data(), static_cast<uint32_t>(payload.size()), window, toc) ||
        window == 0)
      return false;
    ++report_.transfers;
    credits_ = window;
    look_every_ = window > 1 ? window / 2 : 1;
    since_look_ = 0;
    const auto &segs = sh_.dist->segments;
    std::vector<Wanted> wanted;
    if (toc.empty()) {
      for (const Segment &s : segs) wanted.push_back({s.id, s.version, 0, s.size});
    } else if (auto w = decode_wanted(toc)) {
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
    if (fail_after >= 0 && report_.blocks_sent >= fail_after) {
      report_.end = "failed on request after " + std::to_string(report_.blocks_sent) + " blocks";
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
  uint32_t credits_ = 0;
  uint32_t look_every_ = 1;  // blocks between looks for arrived frames
  uint32_t since_look_ = 0;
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
