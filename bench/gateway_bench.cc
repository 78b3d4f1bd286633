// A gateway session serving many small segments against the same bytes as
// one segment: 20,000 segments of 4 KiB and one of 80 MiB (20,000 blocks of
// 4 KiB either way), read over a socket pair by a minimal channel client.
// With a per-segment cost that does not grow with the segment count the two
// stay close; every run checks the bytes received against the files.
//
// The files go to TOLVA_BENCH_DIR, else the temporary directory.
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include "gateway_session.h"
#include "runtime/channel/wire.h"

namespace {

namespace fs = std::filesystem;
namespace wire = zel::wire;
namespace gw = tolva_cli::gateway;

constexpr int kSegments = 20000;
constexpr int kSegmentBytes = 4096;

uint64_t fnv(uint64_t h, const uint8_t *p, size_t n) {
  for (size_t i = 0; i < n; ++i) h = (h ^ p[i]) * 1099511628211ull;
  return h;
}

struct Fixture {
  fs::path dir;
  gw::Distribution many, one;
  uint64_t hash = 14695981039346656037ull;
  std::string error;

  Fixture() {
    const char *base = std::getenv("TOLVA_BENCH_DIR");
    dir = fs::path(base != nullptr ? base : fs::temp_directory_path().string()) / "gateway_bench";
    fs::remove_all(dir);
    fs::create_directories(dir / "many");
    std::ofstream whole(dir / "one", std::ios::binary);
    std::vector<uint8_t> bytes(kSegmentBytes);
    for (int i = 0; i < kSegments; ++i) {
      for (int j = 0; j < kSegmentBytes; ++j) bytes[j] = static_cast<uint8_t>(i * 31 + j * 7);
      hash = fnv(hash, bytes.data(), bytes.size());
      const std::string name = "s" + std::to_string(i);
      std::ofstream(dir / "many" / name, std::ios::binary)
          .write(reinterpret_cast<const char *>(bytes.data()), kSegmentBytes);
      whole.write(reinterpret_cast<const char *>(bytes.data()), kSegmentBytes);
      many.segments.push_back({name, "1", kSegmentBytes, (dir / "many" / name).string(), {}});
    }
    if (!whole.flush()) error = "cannot write the files";
    one.segments.push_back({"one", "1", int64_t{kSegments} * kSegmentBytes, (dir / "one").string(), {}});
    many.index();
    one.index();
  }
  ~Fixture() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

// Reads a whole transfer (no TOC: every segment) with a window of 64
// blocks; the hash of the data, or 0 on a failure.
uint64_t read_all(int fd, uint64_t &bytes) {
  wire::Link link(fd, 10000);
  const int32_t hello[2] = {static_cast<int32_t>(wire::kVersion), 1};
  wire::EncodeBuffer h = wire::encode_words(hello);
  wire::Header head;
  std::vector<uint8_t> p;
  if (link.send(wire::kHello, 0, h->bytes, h->count) != wire::Fault::none ||
      link.next(head, wire::kAnySession, {wire::kWelcome}) != wire::Fault::none ||
      link.payload_vector(p, head.length) != wire::Fault::none)
    return 0;
  const int32_t session = head.session;
  constexpr uint32_t kWindow = 64;
  wire::EncodeBuffer start = wire::encode_start(kWindow, nullptr, 0);
  if (link.send(wire::kStart, session, start->bytes, start->count) != wire::Fault::none) return 0;
  const int32_t half[1] = {kWindow / 2};
  wire::EncodeBuffer credit = wire::encode_words(half);
  uint64_t hash = 14695981039346656037ull;
  for (uint32_t blocks = 0;;) {
    if (link.next(head, session, {wire::kBlock, wire::kEnd}) != wire::Fault::none) return 0;
    if (head.type == wire::kEnd) return hash;
    if (link.payload_vector(p, head.length) != wire::Fault::none || p.empty() || p[0] != 1) return 0;
    hash = fnv(hash, p.data() + 1, p.size() - 1);
    bytes += p.size() - 1;
    if (++blocks % (kWindow / 2) == 0 &&
        link.send(wire::kCredit, session, credit->bytes, credit->count) != wire::Fault::none)
      return 0;
  }
}

void serve(benchmark::State &state, const gw::Distribution &dist) {
  Fixture &f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  gw::Reports reports("", true);
  gw::Shared shared;
  shared.dist = &dist;
  shared.reports = &reports;
  shared.block_size = kSegmentBytes;
  for (auto _ : state) {
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
      state.SkipWithError("socketpair failed");
      break;
    }
    std::thread session([&] { gw::run_session(shared, sv[0]); });
    uint64_t bytes = 0;
    const uint64_t hash = read_all(sv[1], bytes);
    session.join();
    if (hash != f.hash || bytes != uint64_t{kSegments} * kSegmentBytes) {
      state.SkipWithError("the data received differs from the files");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kSegments * kSegmentBytes);
}

void BM_ManySmallSegments(benchmark::State &state) { serve(state, fixture().many); }
void BM_OneSegmentSameBytes(benchmark::State &state) { serve(state, fixture().one); }

BENCHMARK(BM_ManySmallSegments)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_OneSegmentSameBytes)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
