// tolva receive end to end, against what the same bytes cost without it:
//
//   gateway:  tolva gateway serve DIST -- tolva receive TARGET   (1 GiB)
//             against a raw UNIX stream socket moving the same bytes in
//             16 KiB blocks into files (and the socket alone)
//   depot:    tolva receive TARGET --depot DEPOT                 (1 GiB)
//             against cp of the same data files
//
// Each run starts from an empty target, so every byte is fetched, written
// and verified; the target is compared with the source after each run
// (outside the timed part). The built tolva is found beside this program
// (../tools/tolva) or through TOLVA_BIN; TOLVA_BENCH_BYTES changes
// the size (default 1 GiB, in four segments).
#include <fcntl.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include "bench/receive_common.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
extern char **environ;

namespace {

constexpr size_t kBlock = 16384;
constexpr int kSegments = 4;

struct Fixture {
  fs::path dir;
  std::string tolva;
  std::vector<fs::path> files;  // the segments' data
  uint64_t bytes = 0;
  std::string error;

  Fixture() {
    const char *size_text = std::getenv("TOLVA_BENCH_BYTES");
    bytes = size_text != nullptr ? std::strtoull(size_text, nullptr, 10) : (1ull << 30);
    bytes -= bytes % (kSegments * kBlock);
    if (const char *bin = std::getenv("TOLVA_BIN")) {
      tolva = bin;
    } else {
      tolva = (fs::read_symlink("/proc/self/exe").parent_path() / ".." / "tools" / "tolva")
                  .lexically_normal();
    }
    if (!fs::exists(tolva)) {
      error = "no tolva at " + tolva + " (set TOLVA_BIN)";
      return;
    }
    char templ[] = "/tmp/tolva-receive-bench.XXXXXX";
    dir = ::mkdtemp(templ);
    fs::create_directories(dir / "files");
    fs::create_directories(dir / "work");
    ::setenv("ZEL_WORK_DIR", (dir / "work").c_str(), 1);
    std::mt19937_64 rng(42);
    std::vector<uint64_t> chunk(kBlock / 8);
    for (int i = 0; i < kSegments; ++i) {
      files.push_back(dir / "files" / ("seg" + std::to_string(i) + ".bin"));
      FILE *f = std::fopen(files.back().c_str(), "wb");
      for (uint64_t done = 0; done < bytes / kSegments; done += kBlock) {
        for (auto &w : chunk) w = rng();
        std::fwrite(chunk.data(), 1, kBlock, f);
      }
      std::fclose(f);
    }
    std::vector<std::string> dist = {tolva, "dist", "new", (dir / "dist").string(), "--id", "bench"};
    std::vector<std::string> depot = {tolva, "dist", "new", (dir / "dist-depot").string(),
                                      "--id", "bench", "--depot", (dir / "depot").string()};
    for (const auto &f : files) {
      dist.push_back(f.string());
      depot.push_back(f.string());
    }
    if (run(dist) != 0 || run(depot) != 0) error = "tolva dist new failed";
  }
  ~Fixture() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  // Runs a program quietly; its exit status.
  static int run(const std::vector<std::string> &args) {
    return tolva_bench::run_program(args, true);
  }

  // Whether target holds every segment byte for byte.
  bool same(const fs::path &target) const {
    return tolva_bench::same_files(files, target);
  }
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

// Times one program run per iteration into a fresh target, then checks it.
void timed_runs(benchmark::State &state, const std::vector<std::string> &args,
                const fs::path &target) {
  Fixture &f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(target, ec);
    const auto begin = std::chrono::steady_clock::now();
    const int rc = Fixture::run(args);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (rc != 0) {
      state.SkipWithError(("exit status " + std::to_string(rc)).c_str());
      break;
    }
    if (!f.same(target)) {
      state.SkipWithError("the target differs from the source");
      break;
    }
  }
  std::error_code ec;
  fs::remove_all(target, ec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

void BM_ReceiveFromGateway(benchmark::State &state) {
  Fixture &f = fixture();
  const fs::path target = f.dir / "target";
  timed_runs(state,
             {f.tolva, "gateway", "serve", (f.dir / "dist").string(), "--", f.tolva, "receive",
              "-q", target.string()},
             target);
}

void BM_ReceiveFromDepot(benchmark::State &state) {
  Fixture &f = fixture();
  const fs::path target = f.dir / "target";
  timed_runs(state,
             {f.tolva, "receive", "-q", target.string(), "--toc", (f.dir / "dist" / "toc").string(),
              "--depot", (f.dir / "depot").string()},
             target);
}

void BM_CpOfTheFiles(benchmark::State &state) {
  Fixture &f = fixture();
  const fs::path target = f.dir / "target";
  std::vector<std::string> args = {"/bin/sh", "-c", "mkdir \"$0\" && cp \"$@\" \"$0\"",
                                   target.string()};
  for (const auto &file : f.files) args.push_back(file.string());
  timed_runs(state, args, target);
}

// The reference for the gateway: the same bytes read from the files, sent
// through a socket pair in 16 KiB blocks, and written into new files by
// the other end; with into_files false the receiver only reads.
void raw_socket(benchmark::State &state, bool into_files) {
  Fixture &f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const fs::path target = f.dir / "target";
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(target, ec);
    fs::create_directories(target);
    int sv[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) {
      state.SkipWithError("socketpair failed");
      break;
    }
    const auto begin = std::chrono::steady_clock::now();
    std::thread sender([&] {
      alignas(64) static char buf[kBlock];
      for (const auto &file : f.files) {
        const int in = ::open(file.c_str(), O_RDONLY);
        ssize_t n;
        while ((n = ::read(in, buf, sizeof buf)) > 0)
          for (ssize_t at = 0; at < n;) {
            const ssize_t w = ::write(sv[0], buf + at, static_cast<size_t>(n - at));
            if (w <= 0) break;
            at += w;
          }
        ::close(in);
      }
      ::close(sv[0]);
    });
    alignas(64) static char buf[kBlock];
    const uint64_t per_file = f.bytes / kSegments;
    uint64_t got = 0;
    int out = -1;
    bool failed = false;
    for (ssize_t n; !failed && (n = ::read(sv[1], buf, sizeof buf)) > 0;) {
      // Blocks are cut at segment boundaries as the gateway cuts them.
      for (ssize_t at = 0; at < n;) {
        const uint64_t index = got / per_file;
        if (into_files && got % per_file == 0) {
          if (out >= 0) ::close(out);
          out = index < f.files.size()
                    ? ::open((target / f.files[index].filename()).c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC, 0644)
                    : -1;
        }
        const size_t room = static_cast<size_t>(
            std::min<uint64_t>(static_cast<uint64_t>(n - at), per_file - got % per_file));
        if (into_files && (out < 0 || ::write(out, buf + at, room) != static_cast<ssize_t>(room))) {
          failed = true;
          break;
        }
        at += static_cast<ssize_t>(room);
        got += room;
      }
    }
    if (out >= 0) ::close(out);
    sender.join();
    ::close(sv[1]);
    state.SetIterationTime(
        std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (failed || got != f.bytes || (into_files && !f.same(target))) {
      state.SkipWithError("the raw copy lost bytes");
      break;
    }
  }
  std::error_code ec;
  fs::remove_all(target, ec);
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.bytes));
}

void BM_RawSocketIntoFiles(benchmark::State &state) { raw_socket(state, true); }
void BM_RawSocketOnly(benchmark::State &state) { raw_socket(state, false); }

}  // namespace

BENCHMARK(BM_RawSocketOnly)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RawSocketIntoFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReceiveFromGateway)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CpOfTheFiles)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ReceiveFromDepot)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
