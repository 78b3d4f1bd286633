// Reading 1 GiB from the page cache through a kind 4 stream, with and
// without progress, side by side with a plain read(2) loop into an aligned
// 16 KiB buffer over the same files.
//
// The data is 16 files of 64 MiB in a temporary directory (TOLVA_BENCH_DIR
// or TMPDIR), written and read once before the first benchmark so that all
// three read from the page cache. Every run checks the number of bytes and
// a sum over them; a wrong figure fails the benchmark instead of timing it.
// Counter rss_growth_kib: the growth of the resident set over one stream
// (its blocks, its status record and the like), the largest of the runs.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <tolva/properties.h>
#include <tolva/stream.h>
#include <tolva/types.h>
#include <zel/memory.h>

namespace {

namespace stdfs = std::filesystem;

constexpr int kFiles = 16;
constexpr int32_t kFileSize = 64 << 20;
constexpr int64_t kTotal = static_cast<int64_t>(kFiles) * kFileSize;
constexpr std::size_t kBlock = 16384;

// The data set, made once and removed at exit.
class DataSet {
 public:
  DataSet() {
    const char *base = std::getenv("TOLVA_BENCH_DIR");
    if (base == nullptr) base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/stream_bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    stdfs::create_directory(root_ / "work");
    std::string chunk(1 << 20, '\0');
    for (std::size_t i = 0; i < chunk.size(); ++i) chunk[i] = static_cast<char>(i * 131 + i / 4096);
    for (int f = 0; f < kFiles; ++f) {
      paths_.push_back((root_ / ("seg" + std::to_string(f) + ".dat")).string());
      std::ofstream out(paths_.back(), std::ios::binary);
      for (int32_t written = 0; written < kFileSize; written += static_cast<int32_t>(chunk.size())) {
        chunk[0] = static_cast<char>(f + written / (1 << 20));
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      }
    }
    ::setenv("ZEL_WORK_DIR", (root_ / "work").c_str(), 1);
    expected_sum_ = PlainSum();
  }
  ~DataSet() { stdfs::remove_all(root_); }

  const std::vector<std::string> &paths() const { return paths_; }
  uint64_t expected_sum() const { return expected_sum_; }

  // "NAME,PATH1,PATH2,..."
  std::string list_text(const std::string &name) const {
    std::string text = name;
    for (const std::string &p : paths_) text += "," + p;
    return text;
  }

  PropertiesList *toc() const {
    auto *list = static_cast<PropertiesList *>(rt_calloc(1, sizeof(PropertiesList)));
    for (const std::string &p : paths_) {
      Properties entry{};
      properties_put_string_dup(&entry, "data_path", p.c_str());
      properties_put_long_dup(&entry, "size", kFileSize);
      properties_put_long_dup(&entry, "offset", 0);
      rt_seq_add(list, &entry, sizeof entry);
    }
    return list;
  }

  // The reference: read(2) into a 64-byte aligned 16 KiB buffer. The sum
  // adds one word per block, enough to notice a wrong block.
  uint64_t PlainSum(int64_t *bytes = nullptr) const {
    alignas(64) static char buffer[kBlock];
    uint64_t sum = 0;
    int64_t total = 0;
    for (const std::string &p : paths_) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      for (;;) {
        const ssize_t got = ::read(fd, buffer, kBlock);
        if (got <= 0) break;
        sum += static_cast<unsigned char>(buffer[0]) + static_cast<unsigned char>(buffer[got - 1]);
        total += got;
      }
      ::close(fd);
    }
    if (bytes != nullptr) *bytes = total;
    return sum;
  }

 private:
  stdfs::path root_;
  std::vector<std::string> paths_;
  uint64_t expected_sum_ = 0;
};

const DataSet &data() {
  static const DataSet set;
  return set;
}

int64_t resident_kib() {
  std::ifstream statm("/proc/self/statm");
  int64_t size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (::sysconf(_SC_PAGESIZE) / 1024);
}

void BM_PlainRead(benchmark::State &state) {
  const DataSet &d = data();
  for (auto _ : state) {
    int64_t bytes = 0;
    const uint64_t sum = d.PlainSum(&bytes);
    if (bytes != kTotal || sum != d.expected_sum()) {
      state.SkipWithError("the plain loop read the wrong bytes");
      break;
    }
  }
  state.SetBytesProcessed(state.iterations() * kTotal);
}

// The count the status file of "bench" holds, or -1.
int64_t saved_count() {
  const std::string path = std::string(std::getenv("ZEL_WORK_DIR")) + "/mstat/bench.mds";
  Properties *list = properties_new();
  int64_t count = -1;
  try {
    properties_load_without_len(list, path.c_str());
    const char *text = properties_get_string2(list, "c_len", nullptr);
    if (text != nullptr) count = std::atoll(text);
  } catch (...) {
  }
  properties_delete(list);
  return count;
}

// progress: with a status file; interval: TOLVA_PROGRESS_INTERVAL_MS for
// it (nullptr: the default).
void StreamRead(benchmark::State &state, bool progress, const char *interval = nullptr) {
  tolva_init();
  if (interval != nullptr) {
    ::setenv("TOLVA_PROGRESS_INTERVAL_MS", interval, 1);
  } else {
    ::unsetenv("TOLVA_PROGRESS_INTERVAL_MS");
  }
  const DataSet &d = data();
  int64_t rss_growth = 0;
  for (auto _ : state) {
    const int64_t rss_before = resident_kib();
    net_stream *s = nullptr;
    if (progress) {
      const std::string text = d.list_text("bench");
      std::vector<uint8_t> octets = {4, 0, 1};
      octets.insert(octets.end(), text.begin(), text.end());
      octets.push_back(0);
      rt_seq key{static_cast<uint32_t>(octets.size()), static_cast<uint32_t>(octets.size()), octets.data()};
      s = net_stream_open(&key);
    } else {
      s = file_stream_open(d.list_text("bench").c_str());
    }
    s->toc_list = d.toc();
    uint64_t sum = 0;
    int64_t total = 0;
    int ends = 0;
    while (ends < kFiles) {
      char *block = nullptr;
      const int32_t got = net_stream_read(s, &block);
      if (got <= 0) {
        ++ends;
        continue;
      }
      sum += static_cast<unsigned char>(block[0]) + static_cast<unsigned char>(block[got - 1]);
      total += got;
      net_stream_free_buffer(s, block);
    }
    rss_growth = std::max(rss_growth, resident_kib() - rss_before);
    net_stream_close(s);
    if (total != kTotal || sum != d.expected_sum()) {
      state.SkipWithError("the stream read the wrong bytes");
      break;
    }
    if (progress && saved_count() != kTotal) {
      state.SkipWithError("the status file does not hold the total");
      break;
    }
  }
  ::unsetenv("TOLVA_PROGRESS_INTERVAL_MS");
  state.SetBytesProcessed(state.iterations() * kTotal);
  state.counters["rss_growth_kib"] = static_cast<double>(rss_growth);
}

void BM_StreamRead(benchmark::State &state) { StreamRead(state, false); }
void BM_StreamReadProgress(benchmark::State &state) { StreamRead(state, true); }
// The reference for the throttle: a save at every 10240-byte step.
void BM_StreamReadProgressEveryStep(benchmark::State &state) { StreamRead(state, true, "0"); }

BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamRead)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamReadProgress)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamReadProgressEveryStep)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
