// The HTTP fetcher against what the same bytes cost without it, from an
// nginx of the benchmark's own on loopback:
//
//   BM_FetchIntoFile   tolva_http::Fetcher, one file, written with pwrite
//   BM_CurlIntoFile    the curl program: curl -s -o FILE URL
//   BM_Sha256Only      SHA-256 of the same bytes in memory (what the
//                      receive engine adds to every byte it keeps)
//
// Each fetch starts from an empty file, and the file is compared with the
// source (size and SHA-256) after the timed runs. TOLVA_HTTP_BENCH_MIB
// sets the size (default 256 MiB; 2048 for the documented figures). The
// ratios to the curl program are printed at the end.
#include <fcntl.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <openssl/evp.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "http/fetch.h"
#include "tests/http/nginx.h"

namespace fs = std::filesystem;
using tolva_http_test::Nginx;
using tolva_http_test::TempDir;

namespace {

using Digest = std::array<unsigned char, 32>;

Digest sha256(const void *data, size_t n) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data, n, d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

struct Fixture {
  TempDir tmp;
  std::string data;
  Digest digest{};
  std::unique_ptr<Nginx> nginx;
  std::string error;

  Fixture() {
    const char *mib = std::getenv("TOLVA_HTTP_BENCH_MIB");
    const size_t bytes = static_cast<size_t>(mib ? std::strtoull(mib, nullptr, 10) : 256) << 20;
    if (tolva_http_test::nginx_program().empty()) {
      error = "nginx is not installed";
      return;
    }
    data.resize(bytes);
    uint64_t x = 0x9e3779b97f4a7c15ull;
    for (size_t i = 0; i + 8 <= bytes; i += 8) {
      x ^= x << 13, x ^= x >> 7, x ^= x << 17;
      std::memcpy(&data[i], &x, 8);
    }
    digest = sha256(data.data(), data.size());
    fs::create_directories(tmp.path() + "/www");
    fs::create_directories(tmp.path() + "/nginx");
    tolva_http_test::write_file(tmp.path() + "/www/seg.dat", data);
    nginx = std::make_unique<Nginx>(tmp.path() + "/nginx", tmp.path() + "/www");
    if (!nginx->ok()) error = nginx->error();
  }
  std::string out() const { return tmp.path() + "/out.dat"; }
  // Empty when the file holds exactly the source's bytes.
  std::string check(const std::string &path) const {
    const std::string got = tolva_http_test::read_file(path);
    if (got.size() != data.size()) return "size " + std::to_string(got.size());
    if (sha256(got.data(), got.size()) != digest) return "wrong bytes";
    return "";
  }
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

class FileSink final : public tolva_http::Sink {
 public:
  explicit FileSink(const std::string &path) : fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)) {}
  ~FileSink() override {
    if (fd_ >= 0) ::close(fd_);
  }
  bool write(int64_t offset, const uint8_t *data, size_t count) override {
    while (count > 0) {
      const ssize_t k = ::pwrite(fd_, data, count, offset);
      if (k <= 0) return false;
      data += k, count -= static_cast<size_t>(k), offset += k;
    }
    return true;
  }
  bool restart() override { return ::ftruncate(fd_, 0) == 0; }

 private:
  int fd_;
};

template <typename Run>
void timed(benchmark::State &state, Run run, bool check_file) {
  Fixture &f = fixture();
  if (!f.error.empty()) return state.SkipWithError(f.error.c_str());
  for (auto _ : state) {
    fs::remove(f.out());
    const auto begin = std::chrono::steady_clock::now();
    const std::string failed = run(f);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count());
    if (!failed.empty()) return state.SkipWithError(failed.c_str());
  }
  if (check_file) {
    if (const std::string bad = f.check(f.out()); !bad.empty())
      return state.SkipWithError(("the fetched file is wrong: " + bad).c_str());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.data.size()));
}

void BM_FetchIntoFile(benchmark::State &state) {
  timed(state, [](Fixture &f) -> std::string {
    FileSink sink(f.out());
    tolva_http::Fetcher fetcher(f.nginx->url("/"));
    const tolva_http::FileRequest req{"seg.dat", "", static_cast<int64_t>(f.data.size()), 0, "", &sink};
    const auto r = fetcher.fetch({&req, 1})[0];
    return r.outcome == tolva_http::Outcome::kComplete ? "" : r.message;
  }, true);
}

void BM_CurlIntoFile(benchmark::State &state) {
  timed(state, [](Fixture &f) -> std::string {
    const std::string cmd = "curl -s --noproxy '*' -o '" + f.out() + "' '" + f.nginx->url("/seg.dat") + "'";
    return std::system(cmd.c_str()) == 0 ? "" : "curl failed";
  }, true);
}

void BM_Sha256Only(benchmark::State &state) {
  timed(state, [](Fixture &f) -> std::string {
    return sha256(f.data.data(), f.data.size()) == f.digest ? "" : "SHA-256 differs";
  }, false);
}

BENCHMARK(BM_FetchIntoFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_CurlIntoFile)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_Sha256Only)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Keeps each benchmark's time per iteration for the ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run &r : runs)
      if (!r.error_occurred && r.iterations > 0)
        seconds[r.benchmark_name()] = r.real_accumulated_time / static_cast<double>(r.iterations);
  }
  std::map<std::string, double> seconds;
};

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  const auto &s = reporter.seconds;
  auto at = [&](const char *prefix) {
    for (const auto &[name, t] : s)
      if (name.rfind(prefix, 0) == 0) return t;
    return 0.0;
  };
  const double fetch = at("BM_FetchIntoFile"), curl = at("BM_CurlIntoFile"), sha = at("BM_Sha256Only");
  if (fetch > 0 && curl > 0 && sha > 0)
    std::printf("%zu MiB: fetcher / curl -o = %.2f; SHA-256 / fetcher = %.2f; SHA-256 / curl -o = %.2f\n",
                fixture().data.size() >> 20, fetch / curl, sha / fetch, sha / curl);
  benchmark::Shutdown();
  return 0;
}
