// The gateway channel's speed against a raw UNIX stream socket, in one run.
//
// Receive: 1 GiB through rt_dist_recv from a peer thread that streams blocks
// the way tolva gateway does (framing, credits, a look for incoming frames
// before each block), against a raw socket moving the same bytes in the
// same block size. Write-back: 1 GiB through rt_send_method_status,
// rt_send_protected and rt_recv_struct, a reply per block, against a raw
// request/response loop. Every run checks the bytes it moved (a checksum
// of all data on both sides) and fails the benchmark when they differ.
#include <benchmark/benchmark.h>

#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <tolva/tolva.h>
#include <zel/channel.h>
#include <zel/memory.h>

#include "runtime/channel/wire.h"

namespace {

namespace wire = zel::wire;
using wire::Fault;
using wire::Header;

constexpr int64_t kTotal = int64_t{1} << 30;

// The data of block i: words derived from i, so any misplaced or lost block
// changes the sum.
void fill_block(std::vector<uint8_t> &b, int64_t i) {
  auto *w = reinterpret_cast<uint64_t *>(b.data());
  for (size_t k = 0; k < b.size() / 8; ++k) w[k] = static_cast<uint64_t>(i) * 0x9e3779b97f4a7c15u + k;
}
uint64_t sum(const uint8_t *p, size_t n) {
  uint64_t s = 0;
  for (size_t k = 0; k + 8 <= n; k += 8) {
    uint64_t w;
    std::memcpy(&w, p + k, 8);
    s += w;
  }
  return s;
}

// Blocks are made once per size: the sender's work is sending, as a gateway
// reading from the page cache.
struct Source {
  std::vector<std::vector<uint8_t>> blocks;
  uint64_t expected = 0;
  int64_t count = 0;
  explicit Source(size_t block) {
    count = kTotal / static_cast<int64_t>(block);
    blocks.resize(16, std::vector<uint8_t>(block));
    for (int64_t i = 0; i < 16; ++i) fill_block(blocks[static_cast<size_t>(i)], i);
    for (int64_t i = 0; i < count; ++i) expected += sum(blocks[static_cast<size_t>(i % 16)].data(), block);
  }
  const std::vector<uint8_t> &block(int64_t i) const { return blocks[static_cast<size_t>(i % 16)]; }
};

void pair(int sv[2]) {
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) std::abort();
}

bool write_all(int fd, const void *p, size_t n) {
  const auto *c = static_cast<const uint8_t *>(p);
  while (n > 0) {
    const ssize_t w = ::write(fd, c, n);
    if (w <= 0) return false;
    c += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}
bool read_all(int fd, void *p, size_t n) {
  auto *c = static_cast<uint8_t *>(p);
  while (n > 0) {
    const ssize_t r = ::read(fd, c, n);
    if (r <= 0) return false;
    c += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// ---- receiving ---------------------------------------------------------------

// One pass of the reference: a thread writes the blocks, the reader reads
// each block into its buffer and sums it. True when every byte arrived.
bool raw_receive(const Source &src, size_t block) {
  std::vector<uint8_t> buf(block);
  int sv[2];
  pair(sv);
  std::thread sender([&] {
    for (int64_t i = 0; i < src.count; ++i) write_all(sv[1], src.block(i).data(), block);
    ::close(sv[1]);
  });
  uint64_t s = 0;
  for (int64_t i = 0; i < src.count; ++i) {
    if (!read_all(sv[0], buf.data(), block)) break;
    s += sum(buf.data(), block);
  }
  sender.join();
  ::close(sv[0]);
  return s == src.expected;
}

void BM_RawSocketReceive(benchmark::State &state) {
  const auto block = static_cast<size_t>(state.range(0));
  const Source src(block);
  for (auto _ : state)
    if (!raw_receive(src, block)) state.SkipWithError("raw socket: the bytes differ");
  state.SetBytesProcessed(state.iterations() * src.count * static_cast<int64_t>(block));
}

// The gateway's side of the handshake: takes the hello, answers with the
// welcome of session 1 announcing block, in version.
bool welcome(wire::Link &link, uint32_t block, uint32_t version = wire::kVersion) {
  Header h;
  std::vector<uint8_t> p;
  if (link.next(h, wire::kAnySession, {wire::kHello}) != Fault::none ||
      link.payload_vector(p, h.length) != Fault::none)
    return false;
  const int32_t words[2] = {static_cast<int32_t>(version), static_cast<int32_t>(block)};
  auto w = wire::encode_words(words);
  return link.send(wire::kWelcome, 1, w->bytes, w->count) == Fault::none;
}

// A gateway thread: handshake, then the blocks within the granted window.
// It announces the block size it sends, so the runtime sizes its default
// window from the real blocks. Incoming frames are looked for when a credit
// can be due (every half window) and waited for when the window is full: a
// look before every block would cost the sender a system call per block
// that the raw reference's sender does not make. In version 3 it works as
// tolva gateway does: the window counts bytes too, and blocks up to 64 KiB
// are gathered and written many at a time (the data is copied into the
// gathered output, where the gateway reads it from its file).
void stream_peer(int fd, const Source &src, size_t block, uint32_t version = wire::kVersion) {
  wire::Link link(fd, 10000);
  Header h;
  std::vector<uint8_t> p;
  if (!welcome(link, static_cast<uint32_t>(block), version)) return;
  if (link.next(h, 1, {wire::kStart}) != Fault::none || link.payload_vector(p, h.length) != Fault::none)
    return;
  const bool bytes = version >= wire::kVersionBytes;
  wire::Window window;
  std::vector<uint8_t> toc;
  wire::decode_start(p.data(), h.length, bytes, window, toc);
  uint32_t blocks_out = 0;
  uint64_t bytes_out = 0;
  const uint64_t payload = block + 1;
  const auto fits = [&] {
    return blocks_out < window.blocks &&
           (!bytes || bytes_out == 0 || bytes_out + payload <= window.bytes);
  };
  const uint32_t look_every = window.blocks > 1 ? window.blocks / 2 : 1;
  const bool gather = bytes && block <= (64u << 10);
  const uint8_t status = 1;
  for (int64_t i = 0; i < src.count; ++i) {
    const bool look = static_cast<uint64_t>(i) % look_every == 0 ||
                      (bytes && i % static_cast<int64_t>(std::max<uint64_t>(window.bytes / 2 / payload, 1)) == 0);
    while (!fits() || (look && link.readable_now())) {
      if (link.flush() != Fault::none) return;
      int32_t n[2] = {0, 0};
      if (link.next(h, 1, {wire::kCredit}) != Fault::none ||
          link.payload_vector(p, h.length) != Fault::none ||
          !wire::decode_words(p.data(), h.length, std::span(n, bytes ? 2 : 1)))
        return;
      blocks_out -= static_cast<uint32_t>(n[0]);
      bytes_out -= static_cast<uint32_t>(n[1]);
    }
    if (gather) {
      uint8_t *room = link.gather(wire::kBlock, 1, static_cast<uint32_t>(payload));
      if (room == nullptr) {
        if (link.flush() != Fault::none) return;
        room = link.gather(wire::kBlock, 1, static_cast<uint32_t>(payload));
      }
      room[0] = status;
      std::memcpy(room + 1, src.block(i).data(), block);
    } else if (link.send2(wire::kBlock, 1, &status, 1, src.block(i).data(),
                          static_cast<uint32_t>(block)) != Fault::none) {
      return;
    }
    ++blocks_out;
    bytes_out += payload;
  }
  link.send(wire::kEnd, 1, nullptr, 0);
  // Until the method lets go.
  while (link.next(h, 1, {wire::kCredit}) == Fault::none && link.payload_vector(p, h.length) == Fault::none) {
  }
}

void BM_DistRecv(benchmark::State &state) {
  const auto block = static_cast<size_t>(state.range(0));
  const Source src(block);
  if (state.range(1) > 0) ::setenv("ZEL_GATEWAY_WINDOW", std::to_string(state.range(1)).c_str(), 1);
  for (auto _ : state) {
    int sv[2];
    pair(sv);
    ::setenv("ZEL_GATEWAY_FD", std::to_string(sv[0]).c_str(), 1);
    std::thread peer([&] { stream_peer(sv[1], src, block); });
    uint64_t s = 0;
    int64_t blocks = 0;
    for (;;) {
      void *b = nullptr;
      const int32_t n = rt_dist_recv(&b, nullptr);
      if (n <= 0) {
        if (n < 0) rt_free(b);
        break;
      }
      s += sum(static_cast<uint8_t *>(b) + 1, static_cast<size_t>(n - 1));
      ++blocks;
      rt_free(b);
    }
    rt_iom_close(rt_ipc_handle());
    peer.join();
    if (s != src.expected || blocks != src.count) state.SkipWithError("rt_dist_recv: the bytes differ");
  }
  ::unsetenv("ZEL_GATEWAY_WINDOW");
  state.SetBytesProcessed(state.iterations() * src.count * static_cast<int64_t>(block));
}

// One pass through net_stream_read on a kind 2 stream without progress,
// with the default window, from a peer of version. True when every byte
// arrived.
bool stream_receive(const Source &src, size_t block, uint32_t version = wire::kVersion) {
  int sv[2];
  pair(sv);
  ::setenv("ZEL_GATEWAY_FD", std::to_string(sv[0]).c_str(), 1);
  std::thread peer([&] { stream_peer(sv[1], src, block, version); });
  auto *octets = static_cast<uint8_t *>(rt_malloc(4));
  octets[0] = STREAM_KIND_GATEWAY;
  octets[1] = octets[2] = octets[3] = 0;
  auto *key = static_cast<StreamKey *>(rt_malloc(sizeof(StreamKey)));
  *key = StreamKey{4, 4, octets};
  net_stream *s = net_stream_open(key);
  uint64_t sum_all = 0;
  int64_t blocks = 0;
  for (;;) {
    char *b = nullptr;
    const int32_t n = net_stream_read(s, &b);
    if (n <= 0) break;
    sum_all += sum(reinterpret_cast<uint8_t *>(b), static_cast<size_t>(n));
    ++blocks;
    net_stream_free_buffer(s, b);
  }
  net_stream_close(s);
  stream_key_delete(key);
  rt_iom_close(rt_ipc_handle());
  peer.join();
  return sum_all == src.expected && blocks == src.count;
}

void BM_NetStreamRead(benchmark::State &state) {
  const auto block = static_cast<size_t>(state.range(0));
  const Source src(block);
  tolva_init();
  for (auto _ : state)
    if (!stream_receive(src, block)) state.SkipWithError("net_stream_read: the bytes differ");
  state.SetBytesProcessed(state.iterations() * src.count * static_cast<int64_t>(block));
}

// The receiving thread's processor time in seconds: less at the mercy of a
// loaded machine than the wall clock, and it counts only the reader's work.
double thread_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The goal in one figure: raw socket and net_stream_read take turns, pass
// by pass, so that the machine's load falls on both alike. "ratio" is the
// stream's throughput over the raw socket's: the median over the pairs of
// passes of raw time over stream time (one pair disturbed by the machine
// does not move it); the goal is at least 0.9. The *_GiBps counters are
// over all passes, the *_cpu_ms counters the reader's processor time per
// GiB. The second argument is the peer's protocol version: 1 counts the
// window in blocks and sends a block a write, 3 as tolva gateway now does.
void BM_StreamVsRaw(benchmark::State &state) {
  using Clock = std::chrono::steady_clock;
  const auto block = static_cast<size_t>(state.range(0));
  const auto version = static_cast<uint32_t>(state.range(1));
  const Source src(block);
  tolva_init();
  Clock::duration raw{}, stream{};
  double raw_cpu = 0, stream_cpu = 0;
  std::vector<double> ratios;
  for (auto _ : state) {
    const double c0 = thread_cpu_seconds();
    const Clock::time_point t0 = Clock::now();
    const bool raw_ok = raw_receive(src, block);
    const Clock::time_point t1 = Clock::now();
    const double c1 = thread_cpu_seconds();
    const bool stream_ok = stream_receive(src, block, version);
    const Clock::time_point t2 = Clock::now();
    raw += t1 - t0;
    stream += t2 - t1;
    ratios.push_back(std::chrono::duration<double>(t1 - t0) / std::chrono::duration<double>(t2 - t1));
    raw_cpu += c1 - c0;
    stream_cpu += thread_cpu_seconds() - c1;
    if (!raw_ok || !stream_ok) state.SkipWithError("stream against raw: the bytes differ");
  }
  const double gib = static_cast<double>(state.iterations()) * static_cast<double>(kTotal) / (1 << 30);
  const auto secs = [](Clock::duration d) { return std::chrono::duration<double>(d).count(); };
  state.counters["raw_GiBps"] = gib / secs(raw);
  state.counters["stream_GiBps"] = gib / secs(stream);
  std::sort(ratios.begin(), ratios.end());
  state.counters["ratio"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
  state.counters["raw_cpu_ms"] = raw_cpu * 1000 / gib;
  state.counters["stream_cpu_ms"] = stream_cpu * 1000 / gib;
}

// ---- writing back ------------------------------------------------------------

void BM_RawRequestResponse(benchmark::State &state) {
  const auto block = static_cast<size_t>(state.range(0));
  const Source src(block);
  for (auto _ : state) {
    int sv[2];
    pair(sv);
    uint64_t got = 0;
    std::thread server([&] {
      std::vector<uint8_t> buf(block);
      uint8_t reply[12] = {};
      for (int64_t i = 0; i < src.count; ++i) {
        if (!read_all(sv[1], buf.data(), block)) break;
        got += sum(buf.data(), block);
        write_all(sv[1], reply, sizeof reply);
      }
    });
    uint8_t reply[12];
    for (int64_t i = 0; i < src.count; ++i) {
      write_all(sv[0], src.block(i).data(), block);
      if (!read_all(sv[0], reply, sizeof reply)) break;
    }
    server.join();
    ::close(sv[0]);
    ::close(sv[1]);
    if (got != src.expected) state.SkipWithError("raw request/response: the bytes differ");
  }
  state.SetBytesProcessed(state.iterations() * src.count * static_cast<int64_t>(block));
}

// A gateway thread taking one write-back: a reply to the announcement with
// the block size, a reply to each block.
void write_back_peer(int fd, uint32_t block, uint64_t *got) {
  wire::Link link(fd, 10000);
  Header h;
  std::vector<uint8_t> p;
  if (!welcome(link, static_cast<uint32_t>(block))) return;
  for (;;) {
    if (link.next(h, 1, {wire::kMethodStatus, wire::kData, wire::kEndOfData}) != Fault::none ||
        link.payload_vector(p, h.length) != Fault::none)
      return;
    if (h.type == wire::kEndOfData) continue;
    if (h.type == wire::kData) *got += sum(p.data(), p.size());
    const int32_t reply[2] = {0, static_cast<int32_t>(h.type == wire::kData ? h.length : block)};
    auto r = wire::encode_words(reply);
    link.send(wire::kReply, 1, r->bytes, r->count);
  }
}

void BM_WriteBack(benchmark::State &state) {
  const auto block = static_cast<size_t>(state.range(0));
  const Source src(block);
  for (auto _ : state) {
    int sv[2];
    pair(sv);
    ::setenv("ZEL_GATEWAY_FD", std::to_string(sv[0]).c_str(), 1);
    uint64_t got = 0;
    std::thread peer([&] { write_back_peer(sv[1], static_cast<uint32_t>(block), &got); });
    rt_channel *ch = rt_ipc_handle();
    const rt_method_status status{};
    rt_reply reply{};
    rt_send_method_status(ch, RT_MSG_METHOD_STATUS, &status);
    rt_recv_struct(ch, RT_MSG_REPLY, &reply);
    bool ok = reply.result == static_cast<int32_t>(block);
    for (int64_t i = 0; ok && i < src.count; ++i) {
      ok = rt_send_protected(ch, src.block(i).data(), static_cast<int32_t>(block), RT_MSG_DATA,
                             rt_session_id()) == 0 &&
           rt_recv_struct(ch, RT_MSG_REPLY, &reply) == 0 && reply.result >= 0;
    }
    rt_send_protected(ch, nullptr, 0, RT_MSG_END_OF_DATA, rt_session_id());
    rt_iom_close(ch);
    peer.join();
    if (!ok || got != src.expected) state.SkipWithError("write-back: the bytes differ");
  }
  state.SetBytesProcessed(state.iterations() * src.count * static_cast<int64_t>(block));
}

// Block sizes; for rt_dist_recv also the window in blocks (0: the default).
BENCHMARK(BM_RawSocketReceive)
    ->Arg(16384)->Arg(65536)->Arg(262144)->Arg(1 << 20)
    ->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistRecv)
    ->ArgsProduct({{16384, 65536, 262144, 1 << 20}, {0, 2, 8}})
    ->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_NetStreamRead)
    ->Arg(16384)->Arg(65536)->Arg(262144)->Arg(1 << 20)
    ->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StreamVsRaw)
    ->ArgsProduct({{4096, 16384, 65536, 1 << 20}, {1, 3}})
    ->Iterations(9)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RawRequestResponse)->Arg(16384)->Arg(65536)->Arg(262144)->Arg(1 << 20)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteBack)->Arg(16384)->Arg(65536)->Arg(262144)->Arg(1 << 20)->Iterations(2)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
