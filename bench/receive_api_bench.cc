// A method on the receive library against `tolva receive`, both started by
// the same gateway on the same distribution:
//
//   tool: tolva gateway serve DIST -- tolva receive -q TARGET
//   api:  tolva gateway serve DIST -- receive_api_bench --method TARGET
//
// With --method TARGET this program is the method itself: one
// tolva_receive_run with no source set (the key the gateway started it
// with), exit 0 when complete; nothing else, so the difference between the
// rows is what the tool adds around the library. Each iteration starts from
// an empty target; the target is compared with the source afterwards
// (outside the timed part) and a difference fails the benchmark. The built
// tolva is found beside this program (../tools/tolva) or through TOLVA_BIN;
// TOLVA_BENCH_BYTES sets the size (default 256 MiB, in four segments).
#include <fcntl.h>
#include <spawn.h>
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
#include <vector>

#include <tolva/receive.h>

namespace fs = std::filesystem;
extern char **environ;

namespace {

constexpr size_t kChunk = 1 << 16;
constexpr int kSegments = 4;

// The method: what a program on the library needs and no more.
int method(const char *target) {
  tolva_receive_options *o = tolva_receive_options_new();
  tolva_receive_options_set_target(o, target);
  tolva_receive_result *r = tolva_receive_run(o);
  tolva_receive_options_free(o);
  const int klass = tolva_receive_result_class(r);
  if (klass != TOLVA_RECEIVE_COMPLETE)
    std::fprintf(stderr, "receive: %s\n", tolva_receive_result_message(r));
  tolva_receive_result_free(r);
  return klass == TOLVA_RECEIVE_COMPLETE ? 0 : 1;
}

struct Fixture {
  fs::path dir;
  std::string tolva, self;
  std::vector<fs::path> files;
  uint64_t bytes = 0;
  std::string error;

  Fixture() {
    const char *size_text = std::getenv("TOLVA_BENCH_BYTES");
    bytes = size_text != nullptr ? std::strtoull(size_text, nullptr, 10) : (256ull << 20);
    bytes -= bytes % (kSegments * kChunk);
    self = fs::read_symlink("/proc/self/exe").string();
    if (const char *bin = std::getenv("TOLVA_BIN"))
      tolva = bin;
    else
      tolva = (fs::path(self).parent_path() / ".." / "tools" / "tolva").lexically_normal();
    if (!fs::exists(tolva)) {
      error = "no tolva at " + tolva + " (set TOLVA_BIN)";
      return;
    }
    char templ[] = "/tmp/tolva-receive-api-bench.XXXXXX";
    dir = ::mkdtemp(templ);
    fs::create_directories(dir / "files");
    fs::create_directories(dir / "work");
    ::setenv("ZEL_WORK_DIR", (dir / "work").c_str(), 1);
    std::mt19937_64 rng(7);
    std::vector<uint64_t> chunk(kChunk / 8);
    std::vector<std::string> dist = {tolva, "dist", "new", (dir / "dist").string(), "--id", "api"};
    for (int i = 0; i < kSegments; ++i) {
      files.push_back(dir / "files" / ("seg" + std::to_string(i) + ".bin"));
      FILE *f = std::fopen(files.back().c_str(), "wb");
      for (uint64_t done = 0; done < bytes / kSegments; done += kChunk) {
        for (auto &w : chunk) w = rng();
        std::fwrite(chunk.data(), 1, kChunk, f);
      }
      std::fclose(f);
      dist.push_back(files.back().string());
    }
    if (run(dist) != 0) error = "tolva dist new failed";
  }
  ~Fixture() {
    std::error_code ec;
    if (!dir.empty()) fs::remove_all(dir, ec);
  }

  static int run(const std::vector<std::string> &args) {
    return tolva_bench::run_program(args, false);
  }

  bool same(const fs::path &target) const {
    return tolva_bench::same_files(files, target);
  }
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

void served(benchmark::State &state, bool api) {
  Fixture &f = fixture();
  if (!f.error.empty()) {
    state.SkipWithError(f.error.c_str());
    return;
  }
  const fs::path target = f.dir / "target";
  std::vector<std::string> args = {f.tolva, "gateway", "serve", "-q", (f.dir / "dist").string(), "--"};
  if (api)
    args.insert(args.end(), {f.self, "--method", target.string()});
  else
    args.insert(args.end(), {f.tolva, "receive", "-q", target.string()});
  for (auto _ : state) {
    std::error_code ec;
    fs::remove_all(target, ec);
    fs::remove_all(f.dir / "work" / "mstat", ec);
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

void BM_ToolUnderGateway(benchmark::State &state) { served(state, false); }
void BM_ApiUnderGateway(benchmark::State &state) { served(state, true); }

BENCHMARK(BM_ToolUnderGateway)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ApiUnderGateway)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

int main(int argc, char **argv) {
  if (argc == 3 && std::strcmp(argv[1], "--method") == 0) return method(argv[2]);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
