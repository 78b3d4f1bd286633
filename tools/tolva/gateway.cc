// tolva gateway serve: a gateway peer that serves one distribution directory
// to endpoint methods over the runtime's channel, takes the data they write
// back, and reports what went over the wire.
//
// One thread per session. A transfer sends each segment the method's TOC asks
// for, from its offset, in blocks that never cross a segment, within the
// window of blocks the method grants; frames the method sends meanwhile
// (credits, a cancel, write-back, a TOC request) are answered between blocks.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <thread>
#include <csignal>

#include "common.h"
#include "gateway.h"
#include "runtime/channel/wire.h"

namespace tolva_cli {
namespace {

namespace wire = zel::wire;
using wire::Fault;
using wire::Header;
using wire::Link;
using Json = nlohmann::ordered_json;

// Status bytes of error blocks.
constexpr uint8_t kUnknownSegment = 2;
constexpr uint8_t kBeyondData = 3;
constexpr uint8_t kReadFailed = 4;
constexpr uint8_t kInjectedFault = 5;

// ---- the distribution --------------------------------------------------------

struct Segment {
  std::string id, version;
  int64_t size = 0;
  std::string path;
};

struct Distribution {
  std::string id;
  std::vector<Segment> segments;
  std::vector<uint8_t> encoded_toc;  // the "j_toc" list, as properties_encode makes it
};

Distribution load_distribution(const std::string &dir) {
  Distribution d;
  List toc;
  properties_load_without_len(toc.get(), (dir + "/toc").c_str());
  d.id = properties_get_string(toc.get(), SEGMENT_ID_KEY);
  const PropertiesList *entries = properties_get_properties_list(toc.get(), JOB_TOC_KEY);
  const auto *e = static_cast<const Properties *>(entries->buffer);
  for (uint32_t i = 0; i < entries->length; ++i) {
    Segment s;
    s.id = properties_get_string(&e[i], SEGMENT_ID_KEY);
    s.version = properties_get_string(&e[i], SEGMENT_VERSION_KEY);
    s.path = dir + "/" + std::string(base_name(properties_get_string(&e[i], SEGMENT_LOCATION_KEY)));
    std::error_code ec;
    const auto size = std::filesystem::file_size(s.path, ec);
    if (ec) throw Failure("segment " + s.id + ": cannot read " + s.path + ": " + ec.message());
    s.size = static_cast<int64_t>(size);
    d.segments.push_back(std::move(s));
  }
  uint8_t *bytes = nullptr;
  uint32_t count = 0;
  properties_encode(&TC_ZEL_Tolva2__sequence_Properties_PropertiesList, entries, &bytes, &count);
  d.encoded_toc.assign(bytes, bytes + count);
  rt_free(bytes);
  return d;
}

// What a transfer is asked for: an entry of the method's TOC (or of ours).
struct Wanted {
  std::string id, version;
  int64_t offset = 0;
  std::optional<int64_t> size;
};

// The entries of an encoded TOC; nullopt when it cannot be decoded.
std::optional<std::vector<Wanted>> decode_wanted(const std::vector<uint8_t> &bytes) {
  PropertiesList list{};
  std::vector<Wanted> out;
  try {
    properties_decode(&TC_ZEL_Tolva2__sequence_Properties_PropertiesList, bytes.data(),
                      static_cast<uint32_t>(bytes.size()), &list);
    const auto *e = static_cast<const Properties *>(list.buffer);
    for (uint32_t i = 0; i < list.length; ++i) {
      Wanted w;
      w.id = properties_get_string(&e[i], SEGMENT_ID_KEY);
      w.version = properties_get_string(&e[i], SEGMENT_VERSION_KEY);
      w.offset = properties_get_long2(&e[i], SEGMENT_OFFSET_KEY, 0);
      if (properties_find(&e[i], SEGMENT_SIZE_KEY) >= 0)
        w.size = properties_get_long(&e[i], SEGMENT_SIZE_KEY);
      out.push_back(std::move(w));
    }
  } catch (const zel::Exception &) {
    properties_list_delete(&list);
    return std::nullopt;
  }
  properties_list_delete(&list);
  return out;
}

// ---- reports -------------------------------------------------------------------

struct Range {
  int64_t from, to;
};

struct SessionReport {
  int32_t session = 0;
  int32_t pid = 0;
  int64_t bytes_sent = 0, blocks_sent = 0, error_blocks = 0, transfers = 0;
  std::vector<std::pair<std::string, std::vector<Range>>> segments;  // "id version"
  int64_t bytes_received = 0, blocks_received = 0;
  struct Output {
    std::string file;
    int64_t bytes = 0, blocks = 0;
    bool ended = false;
  };
  std::vector<Output> outputs;
  std::string end = "closed";  // how the session ended

  void sent_range(const Segment &s, int64_t from, int64_t to) {
    const std::string name = s.id + " " + s.version;
    auto it = std::find_if(segments.begin(), segments.end(),
                           [&](const auto &p) { return p.first == name; });
    if (it == segments.end()) {
      segments.push_back({name, {}});
      it = segments.end() - 1;
    }
    if (!it->second.empty() && it->second.back().to == from)
      it->second.back().to = to;
    else
      it->second.push_back({from, to});
  }

  Json json() const {
    Json j;
    j["session"] = session;
    j["pid"] = pid;
    j["end"] = end;
    j["sent"] = {{"bytes", bytes_sent}, {"blocks", blocks_sent}, {"error_blocks", error_blocks},
                 {"transfers", transfers}};
    Json segs = Json::array();
    for (const auto &[name, ranges] : segments) {
      Json r = Json::array();
      for (const Range &x : ranges) r.push_back({{"from", x.from}, {"to", x.to}});
      const auto space = name.find(' ');
      segs.push_back({{"id", name.substr(0, space)}, {"version", name.substr(space + 1)}, {"ranges", r}});
    }
    j["segments"] = segs;
    Json outs = Json::array();
    for (const Output &o : outputs)
      outs.push_back({{"file", o.file}, {"bytes", o.bytes}, {"blocks", o.blocks}, {"ended", o.ended}});
    j["received"] = {{"bytes", bytes_received}, {"blocks", blocks_received}, {"outputs", outs}};
    return j;
  }

  std::string line() const {
    std::string s = "tolva gateway: session " + std::to_string(session) + " " + end + ": sent " +
                    std::to_string(bytes_sent) + " bytes in " + std::to_string(blocks_sent) +
                    " blocks";
    for (const auto &[name, ranges] : segments) {
      s += "; " + name + ":";
      for (const Range &r : ranges) s += " " + std::to_string(r.from) + "-" + std::to_string(r.to);
    }
    s += "; received " + std::to_string(bytes_received) + " bytes in " +
         std::to_string(blocks_received) + " blocks, " + std::to_string(outputs.size()) + " output" +
         (outputs.size() == 1 ? "" : "s");
    return s;
  }
};

class Reports {
 public:
  explicit Reports(std::string path) : path_(std::move(path)) {}
  void add(const SessionReport &r) {
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "%s\n", r.line().c_str());
    all_.push_back(r.json());
    sent_bytes_ += r.bytes_sent;
    sent_blocks_ += r.blocks_sent;
    received_bytes_ += r.bytes_received;
    received_blocks_ += r.blocks_received;
    if (path_.empty()) return;
    // Replaced whole at each session's end, so a reader never sees half.
    const std::string tmp = path_ + ".tmp";
    {
      std::ofstream out(tmp, std::ios::trunc);
      // Totals over the sessions first: one started method is one session.
      Json doc;
      doc["sent"] = {{"bytes", sent_bytes_}, {"blocks", sent_blocks_}};
      doc["received"] = {{"bytes", received_bytes_}, {"blocks", received_blocks_}};
      doc["sessions"] = all_;
      out << doc.dump(2) << "\n";
      if (!out) {
        std::fprintf(stderr, "tolva gateway: cannot write %s\n", tmp.c_str());
        return;
      }
    }
    if (std::rename(tmp.c_str(), path_.c_str()) != 0)
      std::fprintf(stderr, "tolva gateway: cannot write %s\n", path_.c_str());
  }

 private:
  std::string path_;
  std::mutex mutex_;
  Json all_ = Json::array();
  int64_t sent_bytes_ = 0, sent_blocks_ = 0, received_bytes_ = 0, received_blocks_ = 0;
};

// ---- faults ------------------------------------------------------------------

struct Faults {
  int64_t fail_after_blocks = -1;
  int64_t drop_after_bytes = -1;
  int32_t slow_ms = 0;
  std::optional<int32_t> reject_begin;
  std::map<int64_t, int32_t> reject_block;  // Nth data block of an output -> result

  void slow() const {
    if (slow_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(slow_ms));
  }
};

int32_t negative(int32_t code) { return code > 0 ? -code : code; }

Faults parse_faults(const GatewayArgs &a) {
  Faults f;
  f.fail_after_blocks = a.fail_after_blocks;
  f.drop_after_bytes = a.drop_after_bytes;
  f.slow_ms = a.slow_ms;
  if (a.reject_begin) f.reject_begin = negative(*a.reject_begin);
  for (const std::string &rule : a.reject_block) {
    const auto colon = rule.find(':');
    try {
      if (colon == std::string::npos) throw std::invalid_argument(rule);
      const int64_t n = std::stoll(rule.substr(0, colon));
      const int32_t code = std::stoi(rule.substr(colon + 1));
      if (n < 1 || code == 0) throw std::invalid_argument(rule);
      f.reject_block[n] = negative(code);
    } catch (const std::logic_error &) {
      throw Failure("--reject-block takes N:CODE (N from 1, CODE not 0), not " + quote(rule));
    }
  }
  return f;
}

// ---- a session -----------------------------------------------------------------

struct Shared {
  const Distribution *dist;
  const GatewayArgs *args;
  Faults faults;
  Reports *reports;
  std::atomic<int32_t> next_session{1};
};

class Session {
 public:
  Session(Shared &shared, int fd)
      : sh_(shared),
        link_(fd, shared.args->idle_timeout_ms > 0 ? shared.args->idle_timeout_ms : -1),
        block_(static_cast<uint32_t>(shared.args->block_size)) {}

  void run() {
    if (handshake()) {
      while (serve_one()) {
      }
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (report_.end == "closed" && link_.fault() != Fault::none && link_.fault() != Fault::closed)
      report_.end = std::string("failed (") + wire::fault_text(link_.fault()) + ")";
    sh_.reports->add(report_);
  }

 private:
  void trace(const char *dir, uint32_t type, uint32_t length) const {
    if (!sh_.args->trace) return;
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

  bool handshake() {
    Header h;
    std::vector<uint8_t> p;
    int32_t hello[2] = {0, 0};
    if (link_.next(h, 0, {wire::kHello}) != Fault::none ||
        link_.payload_vector(p, h.length) != Fault::none ||
        !wire::decode_words(p.data(), h.length, hello)) {
      report_.end = "refused (no hello)";
      return false;
    }
    session_ = sh_.next_session++;
    report_.session = session_;
    report_.pid = hello[1];
    trace("recv", h.type, h.length);
    if (hello[0] != static_cast<int32_t>(wire::kVersion)) {
      report_.end = "refused (protocol version " + std::to_string(hello[0]) + ")";
      return false;
    }
    const int32_t welcome[2] = {static_cast<int32_t>(wire::kVersion), static_cast<int32_t>(block_)};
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
    static constexpr uint32_t idle[] = {wire::kTocRequest, wire::kStart,     wire::kCredit,
                                        wire::kCancel,     wire::kData,      wire::kMethodStatus,
                                        wire::kEndOfData};
    static constexpr uint32_t busy[] = {wire::kTocRequest, wire::kCredit,       wire::kCancel,
                                        wire::kData,       wire::kMethodStatus, wire::kEndOfData};
    const Fault f = in_transfer ? link_.next(h, session_, busy) : link_.next(h, session_, idle);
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
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
    output_blocks_ = 0;
    if (sh_.faults.reject_begin) return reply(*sh_.faults.reject_begin);
    SessionReport::Output out;
    if (!sh_.args->store.empty()) {
      out.file = sh_.args->store + "/session-" + std::to_string(session_) + "-" +
                 std::to_string(report_.outputs.size() + 1);
      out_fd_ = ::open(out.file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      if (out_fd_ < 0) {
        std::fprintf(stderr, "tolva gateway: cannot write %s: %s\n", out.file.c_str(),
                     std::strerror(errno));
        return reply(-4);
      }
    }
    report_.outputs.push_back(out);
    writing_ = true;
    return reply(static_cast<int32_t>(block_));
  }

  bool data_block(uint32_t length) {
    std::vector<uint8_t> &buf = data_buffer_;
    if (link_.payload_vector(buf, length) != Fault::none) return false;
    if (!writing_) return reply(-1);  // data without an announcement
    ++output_blocks_;
    if (auto it = sh_.faults.reject_block.find(output_blocks_); it != sh_.faults.reject_block.end())
      return reply(it->second);
    if (out_fd_ >= 0) {
      size_t done = 0;
      while (done < buf.size()) {
        const ssize_t n = ::write(out_fd_, buf.data() + done, buf.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return reply(-4);
        done += static_cast<size_t>(n);
      }
    }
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
    if (out_fd_ >= 0) ::close(out_fd_);
    out_fd_ = -1;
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
  // (with *stop) the transfer was ended.
  bool send_segment(const Segment &seg, int64_t from, int64_t to, bool &stop) {
    const int fd = ::open(seg.path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      stop = true;
      return error_block(kReadFailed);
    }
    struct Closer {
      int fd;
      ~Closer() { ::close(fd); }
    } closer{fd};
    chunk_.resize(block_);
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
          report_.sent_range(seg, from, at);
          return end_transfer();
        }
      }
      const Faults &fl = sh_.faults;
      if (fl.fail_after_blocks >= 0 && report_.blocks_sent >= fl.fail_after_blocks) {
        stop = true;
        report_.sent_range(seg, from, at);
        report_.end = "failed on request after " + std::to_string(report_.blocks_sent) + " blocks";
        return error_block(kInjectedFault);
      }
      int64_t n = std::min<int64_t>(block_, to - at);
      bool drop = false;
      if (fl.drop_after_bytes >= 0 && report_.bytes_sent + n >= fl.drop_after_bytes) {
        n = fl.drop_after_bytes - report_.bytes_sent;
        drop = true;
      }
      ssize_t got = n > 0 ? ::pread(fd, chunk_.data(), static_cast<size_t>(n), at) : 0;
      if (got != n) {
        stop = true;
        report_.sent_range(seg, from, at);
        return error_block(kReadFailed);
      }
      if (n > 0) {
        fl.slow();
        const uint8_t status = 1;
        trace("send", wire::kBlock, static_cast<uint32_t>(n + 1));
        if (link_.send2(wire::kBlock, session_, &status, 1, chunk_.data(),
                        static_cast<uint32_t>(n)) != Fault::none) {
          report_.sent_range(seg, from, at);
          return false;
        }
        at += n;
        report_.bytes_sent += n;
        ++report_.blocks_sent;
        --credits_;
      }
      if (drop) {
        report_.sent_range(seg, from, at);
        report_.end = "dropped on request after " + std::to_string(report_.bytes_sent) + " bytes";
        ::shutdown(link_.fd(), SHUT_RDWR);
        return false;
      }
    }
    report_.sent_range(seg, from, to);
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
    std::vector<Wanted> wanted;
    if (toc.empty()) {
      for (const Segment &s : sh_.dist->segments) wanted.push_back({s.id, s.version, 0, s.size});
    } else if (auto w = decode_wanted(toc)) {
      wanted = std::move(*w);
    } else {
      return error_block(kUnknownSegment);
    }
    for (const Wanted &w : wanted) {
      const auto &segs = sh_.dist->segments;
      auto seg = std::find_if(segs.begin(), segs.end(), [&](const Segment &s) {
        return s.id == w.id && s.version == w.version;
      });
      if (seg == segs.end()) return error_block(kUnknownSegment);
      const int64_t to = w.size.value_or(seg->size);
      if (w.offset >= to) continue;  // nothing left of it
      if (w.offset < 0 || w.offset > seg->size || to > seg->size) return error_block(kBeyondData);
      bool stop = false;
      if (!send_segment(*seg, w.offset, to, stop)) return false;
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
  SessionReport report_;
  uint32_t credits_ = 0;
  uint32_t look_every_ = 1;  // blocks between looks for arrived frames
  uint32_t since_look_ = 0;
  std::vector<uint8_t> chunk_, data_buffer_;
  bool writing_ = false;
  int out_fd_ = -1;
  int64_t output_blocks_ = 0;
};

// ---- serving -----------------------------------------------------------------

volatile sig_atomic_t g_stop = 0;
void on_signal(int) { g_stop = 1; }

std::string key_hex(const std::string &id) {
  // A kind 2 key with progress whose text is the distribution id.
  std::string octets = std::string("\x02\x00\x01", 3) + id + std::string(1, '\0');
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char c : octets) {
    hex += digits[c >> 4];
    hex += digits[c & 15];
  }
  return hex;
}

int run_program(Shared &shared, const GatewayArgs &args) {
  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0)
    throw Failure(std::string("cannot make the channel: ") + std::strerror(errno));
  const std::string fd_text = std::to_string(sv[1]);
  const std::string key = key_hex(shared.dist->id);
  std::vector<char *> argv;
  for (const std::string &a : args.program) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw Failure(std::string("cannot start the program: ") + std::strerror(errno));
  if (pid == 0) {
    ::fcntl(sv[1], F_SETFD, 0);  // the method's end survives exec
    ::setenv("ZEL_GATEWAY_FD", fd_text.c_str(), 1);
    ::setenv("ZEL_STREAM_KEY", key.c_str(), 1);
    ::unsetenv("ZEL_GATEWAY_SOCKET");
    ::execvp(argv[0], argv.data());
    std::fprintf(stderr, "tolva gateway: cannot run %s: %s\n", argv[0], std::strerror(errno));
    ::_exit(127);
  }
  ::close(sv[1]);
  Session(shared, sv[0]).run();
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return kFailed;
}

int listen_for_methods(Shared &shared, const GatewayArgs &args) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (args.socket.size() >= sizeof addr.sun_path) throw Failure("the socket path is too long");
  std::strcpy(addr.sun_path, args.socket.c_str());
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw Failure(std::string("cannot make a socket: ") + std::strerror(errno));
  struct stat st{};
  if (::lstat(args.socket.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) ::unlink(args.socket.c_str());
  if (::bind(fd, reinterpret_cast<const sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(fd, 512) != 0) {
    const int e = errno;
    ::close(fd);
    throw Failure("cannot listen on " + args.socket + ": " + std::strerror(e));
  }
  std::fprintf(stderr, "tolva gateway: serving %s (distribution %s) on %s\n", args.dist.c_str(),
               shared.dist->id.c_str(), args.socket.c_str());
  std::atomic<int32_t> finished{0};
  std::list<std::thread> threads;
  int32_t accepted = 0;
  while (!g_stop && (args.max_sessions == 0 || accepted < args.max_sessions)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 200) <= 0) continue;
    const int conn = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    ++accepted;
    threads.emplace_back([&shared, conn, &finished] {
      Session(shared, conn).run();
      ++finished;
    });
  }
  ::close(fd);
  ::unlink(args.socket.c_str());
  // Sessions under way finish; a signal does not cut them off.
  for (std::thread &t : threads) t.join();
  return kOk;
}

}  // namespace

int gateway_serve(const GatewayArgs &args) {
  if (args.block_size < 1 || static_cast<uint32_t>(args.block_size) > wire::kMaxBlock)
    throw Failure("--block-size must be from 1 to " + std::to_string(wire::kMaxBlock));
  if (args.program.empty() && args.socket.empty())
    throw Failure("give --socket PATH to wait for methods, or -- PROGRAM ARGS to start one");
  if (!args.store.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(args.store, ec);
    if (ec) throw Failure("cannot make " + args.store + ": " + ec.message());
  }
  const Distribution dist = load_distribution(args.dist);
  Reports reports(args.report);
  Shared shared;
  shared.dist = &dist;
  shared.args = &args;
  shared.faults = parse_faults(args);
  shared.reports = &reports;

  struct sigaction sa{};
  sa.sa_handler = on_signal;
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  return args.program.empty() ? listen_for_methods(shared, args) : run_program(shared, args);
}

}  // namespace tolva_cli
