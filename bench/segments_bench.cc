// A file stream over many small segment files (5,000, 10,000 and 20,000
// files of 4 KiB), each with its entry in the table of contents, side by
// side with open/read/close of the same files. Each file's resume point is
// looked up by its data path, which once scanned the whole table for every
// file: the stream's time per file must stay flat as the count grows.
//
// Every run checks the number of bytes and a sum over them. Counter
// per_file: the time per file (seconds, shown scaled).
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <tolva/properties.h>
#include <tolva/stream.h>
#include <tolva/types.h>
#include <zel/memory.h>

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kFileSize = 4096;

class Segments {
 public:
  explicit Segments(int count) {
    const char *base = std::getenv("TOLVA_BENCH_DIR");
    if (base == nullptr) base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr ? base : "/tmp") + "/segments_bench.XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    root_ = pattern;
    text_ = "segments";  // "NAME,PATH1,PATH2,..."
    char bytes[kFileSize];
    for (int f = 0; f < count; ++f) {
      for (std::size_t i = 0; i < kFileSize; ++i) bytes[i] = static_cast<char>(f * 7 + i);
      paths_.push_back((root_ / ("seg" + std::to_string(f) + ".dat")).string());
      const int fd = ::open(paths_.back().c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (fd < 0 || ::write(fd, bytes, kFileSize) != static_cast<ssize_t>(kFileSize)) std::abort();
      ::close(fd);
      text_ += "," + paths_.back();
    }
    expected_ = PlainSum();
  }
  ~Segments() { stdfs::remove_all(root_); }

  // The table of contents, in the reverse order of the file list, so that
  // a scan from the start is as long as it can be.
  PropertiesList *toc() const {
    auto *list = static_cast<PropertiesList *>(rt_calloc(1, sizeof(PropertiesList)));
    for (auto p = paths_.rbegin(); p != paths_.rend(); ++p) {
      Properties entry{};
      properties_put_string_dup(&entry, "data_path", p->c_str());
      properties_put_long_dup(&entry, "size", static_cast<int32_t>(kFileSize));
      properties_put_long_dup(&entry, "offset", 0);
      rt_seq_add(list, &entry, sizeof entry);
    }
    return list;
  }
  const std::string &text() const { return text_; }
  uint64_t expected() const { return expected_; }

  uint64_t PlainSum() const {
    char buffer[16384];
    uint64_t sum = 0;
    for (const std::string &p : paths_) {
      const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
      for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        if (got <= 0) break;
        sum += static_cast<unsigned char>(buffer[0]) + static_cast<unsigned char>(buffer[got - 1]) +
               static_cast<uint64_t>(got);
      }
      ::close(fd);
    }
    return sum;
  }

 private:
  stdfs::path root_;
  std::vector<std::string> paths_;
  std::string text_;
  uint64_t expected_ = 0;
};

const Segments &segments(int count) {
  static std::map<int, Segments> made;
  auto at = made.find(count);
  if (at == made.end()) at = made.try_emplace(count, count).first;
  return at->second;
}

void BM_PlainSegments(benchmark::State &state) {
  const Segments &d = segments(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    if (d.PlainSum() != d.expected()) {
      state.SkipWithError("the plain loop read the wrong bytes");
      break;
    }
  }
  state.counters["per_file"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_StreamSegments(benchmark::State &state) {
  tolva_init();
  const Segments &d = segments(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    net_stream *s = file_stream_open(d.text().c_str());
    s->toc_list = d.toc();
    uint64_t sum = 0;
    // A read gives 0 at the end of each file; two in a row, at the end of
    // the list.
    int zeros = 0;
    while (zeros < 2) {
      char *block = nullptr;
      const int32_t got = net_stream_read(s, &block);
      if (got <= 0) {
        ++zeros;
        continue;
      }
      zeros = 0;
      sum += static_cast<unsigned char>(block[0]) + static_cast<unsigned char>(block[got - 1]) +
             static_cast<uint64_t>(got);
      net_stream_free_buffer(s, block);
    }
    net_stream_close(s);
    if (sum != d.expected()) {
      state.SkipWithError("the stream read the wrong bytes");
      break;
    }
  }
  state.counters["per_file"] = benchmark::Counter(
      static_cast<double>(state.iterations() * state.range(0)),
      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

BENCHMARK(BM_PlainSegments)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_StreamSegments)->Arg(5000)->Arg(10000)->Arg(20000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
