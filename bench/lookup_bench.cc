// The depot lookup over a directory of 10,000 depot files (each with its
// data file beside it) and a TOC naming every one of their segments, side
// by side with the bare cost of opening and reading the same 10,000 depot
// files with read(2), and with the system calls the lookup itself makes
// (reading the directory, each depot file, each data file's status). Every
// lookup run checks that it found every segment.
//
// Counters: "per_depot_file" is the time per depot file (seconds, shown
// scaled), comparable across the four benchmarks.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>

#include <tolva/tolva.h>
#include <zel/except.h>
#include <zel/memory.h>
#include <zel/os.h>

namespace {

constexpr int kFiles = 10000;
const rt_typecode *const kListTc = &TC_ZEL_Tolva2__sequence_Properties_PropertiesList;
const rt_typecode *const kPropsTc = &TC_ZEL_Tolva2__sequence_Property_Properties;

void write_all(const std::string &path, const void *data, size_t size) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  if (fd < 0 || ::write(fd, data, size) != static_cast<ssize_t>(size)) std::abort();
  ::close(fd);
}

// The depot directory, its depot file paths and the TOC, made once.
struct Depot {
  std::string dir;
  std::vector<std::string> depot_files;
  PropertiesList toc{};

  Depot() {
    tolva_init();
    dir = std::string(os_tmpdir()) + "/lookup_bench." + std::to_string(::getpid());
    ::mkdir(dir.c_str(), 0700);
    for (int i = 0; i < kFiles; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "seg%05d", i);
      const std::string id = name;
      Properties segment{};
      properties_put_string_dup(&segment, SEGMENT_ID_KEY, id.c_str());
      properties_put_string_dup(&segment, SEGMENT_VERSION_KEY, "1");
      properties_put_string_dup(&segment, SEGMENT_LOCATION_KEY, ("/src/dist/" + id + ".dat").c_str());
      Properties depot{};
      properties_put_properties_dup(&depot, "segment", &segment);
      uint8_t *bytes = nullptr;
      uint32_t count = 0;
      properties_encode(kPropsTc, &depot, &bytes, &count);
      depot_files.push_back(dir + "/" + id + ".toc");
      write_all(depot_files.back(), bytes, count);
      rt_free(bytes);
      properties_delete(&depot);
      write_all(dir + "/" + id + ".dat", "0123456789abcdef", 16);

      Properties entry{};
      properties_put_string_dup(&entry, SEGMENT_ID_KEY, id.c_str());
      properties_put_string_dup(&entry, SEGMENT_VERSION_KEY, "1");
      properties_put_long_dup(&entry, SEGMENT_SIZE_KEY, 16);
      properties_put_long_dup(&entry, SEGMENT_OFFSET_KEY, 0);
      rt_seq_add(&toc, &entry, sizeof entry);  // takes over entry's contents
      properties_delete(&segment);
    }
  }
  Depot(const Depot &) = delete;
  Depot &operator=(const Depot &) = delete;
  ~Depot() {
    rt_free_generic(&toc, kListTc);
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }
};

// Made on first use, released before main returns: the runtime's
// per-thread state is gone by the time static objects are destroyed.
std::unique_ptr<Depot> the_depot;

Depot &depot() {
  if (!the_depot) the_depot = std::make_unique<Depot>();
  return *the_depot;
}

void per_file(benchmark::State &state) {
  state.counters["per_depot_file"] = benchmark::Counter(
      static_cast<double>(kFiles), benchmark::Counter::kIsIterationInvariantRate |
                                       benchmark::Counter::kInvert);
}

// The search of one directory, as the lookup of a kind 9 stream runs it.
void BM_SearchDepot(benchmark::State &state) {
  Depot &d = depot();
  for (auto _ : state) {
    state.PauseTiming();
    PropertiesList *list = properties_list_clone(&d.toc);
    state.ResumeTiming();
    toc *t = toc_from_properties(list);
    rt_StringList found{};
    net_stream_search_endpoint_depot(t, d.dir.c_str(), &found);
    const bool all = t->found_count == kFiles && found.length == static_cast<uint32_t>(kFiles);
    state.PauseTiming();
    rt_free_generic(&found, &rt_tc_StringList);
    toc_free_buffer(t);
    rt_free(t);
    properties_list_delete(list);
    rt_free(list);
    state.ResumeTiming();
    if (!all) {
      state.SkipWithError("not every segment was found");
      break;
    }
  }
  per_file(state);
}
BENCHMARK(BM_SearchDepot)->Unit(benchmark::kMillisecond);

// The whole of net_stream_save_modified_toc on a kind 9 stream: the copy
// of the TOC, the search, the file list.
void BM_SaveModifiedTocKind9(benchmark::State &state) {
  Depot &d = depot();
  auto *s = static_cast<net_stream *>(rt_calloc(1, sizeof(net_stream)));
  s->kind = STREAM_KIND_DEPOT_DIR;
  s->depot_dir = rt_strdup(d.dir.c_str());
  for (auto _ : state) {
    net_stream_save_modified_toc(s, &d.toc);
    const auto *list = static_cast<const file_list *>(s->source);
    if (list == nullptr || s->toc_list->length != static_cast<uint32_t>(kFiles) ||
        properties_get_string2(static_cast<Properties *>(s->toc_list->buffer) + (kFiles - 1),
                               SEGMENT_DAT_FILE_KEY, nullptr) == nullptr) {
      state.SkipWithError("not every segment was found");
      break;
    }
  }
  net_stream_close(s);
  per_file(state);
}
BENCHMARK(BM_SaveModifiedTocKind9)->Unit(benchmark::kMillisecond);

// Reference: open, read and close each depot file with the system calls
// alone.
void BM_ReadDepotFilesReference(benchmark::State &state) {
  Depot &d = depot();
  char buffer[4096];
  for (auto _ : state) {
    size_t total = 0;
    for (const std::string &path : d.depot_files) {
      const int fd = ::open(path.c_str(), O_RDONLY);
      if (fd < 0) std::abort();
      for (ssize_t got; (got = ::read(fd, buffer, sizeof buffer)) > 0;) total += static_cast<size_t>(got);
      ::close(fd);
    }
    benchmark::DoNotOptimize(total);
    if (total == 0) {
      state.SkipWithError("nothing read");
      break;
    }
  }
  per_file(state);
}
BENCHMARK(BM_ReadDepotFilesReference)->Unit(benchmark::kMillisecond);

// Reference: the system calls the lookup cannot do without, and nothing
// else. The directory is read, and each depot file opened relative to it,
// its size taken, read and closed; the data file beside it has its status
// read.
void BM_DepotSystemCallsReference(benchmark::State &state) {
  Depot &d = depot();
  std::vector<char> buffer(4096);
  for (auto _ : state) {
    DIR *listing = ::opendir(d.dir.c_str());
    if (listing == nullptr) std::abort();
    const int dir_fd = ::dirfd(listing);
    size_t total = 0;
    int depot_files = 0;
    while (const dirent *e = ::readdir(listing)) {
      const std::string_view name(e->d_name);
      if (name.size() < 4 || name.substr(name.size() - 4) != ".toc") continue;
      const int fd = ::openat(dir_fd, e->d_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      struct stat status {};
      if (fd < 0 || ::fstat(fd, &status) != 0) std::abort();
      const ssize_t got = ::read(fd, buffer.data(), static_cast<size_t>(status.st_size));
      ::close(fd);
      if (got != status.st_size) std::abort();
      total += static_cast<size_t>(got);
      std::string data(name.substr(0, name.size() - 4));
      data += ".dat";
      if (::fstatat(dir_fd, data.c_str(), &status, 0) != 0 || !S_ISREG(status.st_mode)) std::abort();
      ++depot_files;
    }
    ::closedir(listing);
    benchmark::DoNotOptimize(total);
    if (depot_files != kFiles) {
      state.SkipWithError("not every depot file was read");
      break;
    }
  }
  per_file(state);
}
BENCHMARK(BM_DepotSystemCallsReference)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  the_depot.reset();
  return 0;
}
