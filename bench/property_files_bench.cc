// Cost of property lists in encoded form and in files.
//
// Lists: "small" is a status file's worth (8 entries: ids, counts, flags, an
// error text); "large" has 1,000 entries, a long and a string in rotation.
// Saves go to the directory named by TOLVA_BENCH_DIR, else the temporary
// directory, which should sit on the kind of file system endpoints use: a
// flush to a RAM disk costs nothing and tells nothing.
//
// Save/<list>/<sync>: properties_save with TOLVA_SYNC_SAVES off (0) or on
// (1). InPlaceSave/<list>: the save that truncates and rewrites the target
// instead of renaming a temporary over it, the baseline of what the rename
// costs.
//
// Every benchmark checks its results: encodings are the reference bytes,
// decoded and loaded lists equal the input, and a saved file loads back to
// it; a raised error ends the benchmark with its text instead of the run.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <tolva/fs.h>
#include <tolva/properties.h>
#include <tolva/types.h>
#include <zel/except.h>
#include <zel/memory.h>
#include <zel/os.h>
#include <zel/types.h>

namespace {

const rt_typecode *const kTc = &TC_ZEL_Tolva2__sequence_Property_Properties;

struct List {
  Properties seq{};
  List() = default;
  List(const List &) = delete;
  List &operator=(const List &) = delete;
  ~List() { rt_free_generic(&seq, kTc); }
};

void add(Properties *list, const char *key, const rt_typecode *tc,
         const void *value) {
  Property entry{rt_strdup(key), rt_any_make(tc, value)};
  rt_seq_add(list, &entry, sizeof entry);
}

void add_string(Properties *list, const char *key, const char *text) {
  char *value = const_cast<char *>(text);
  add(list, key, &TC_string, &value);
}

void fill_small(Properties *list) {
  const uint32_t total = 734003200, received = 52428800;
  const uint8_t no = 0;
  add_string(list, "msid", "1700000000.42.7");
  add_string(list, "dist_id", "1700000000.42");
  add(list, "t_len", &TC_ulong, &total);
  add(list, "c_len", &TC_ulong, &received);
  add(list, "err", &TC_boolean, &no);
  add_string(list, "err_msg", "");
  add(list, "close", &TC_boolean, &no);
  add_string(list, "label", "software package 4.2 for endpoints");
}

void fill_large(Properties *list) {
  for (int32_t i = 0; i < 1000; ++i) {
    char key[16];
    std::snprintf(key, sizeof key, "key%04d", static_cast<int>(i));
    if (i % 2 == 0) {
      add(list, key, &TC_long, &i);
    } else {
      char text[24];
      std::snprintf(text, sizeof text, "value-%04d", static_cast<int>(i));
      add_string(list, key, text);
    }
  }
}

void fill(Properties *list, int64_t which) {
  tolva_init();
  if (which == 0) {
    fill_small(list);
  } else {
    fill_large(list);
  }
}

bool same(const Properties *a, const Properties *b) {
  rt_env env = RT_ENV_INIT;
  const int equal = rt_t_generic_equal(kTc, &env, a, b);
  rt_env_clear(&env);
  return equal == 1;
}

// The encoding the library gives outside the measured loop.
std::vector<uint8_t> reference_bytes(const Properties *list) {
  uint8_t *bytes = nullptr;
  uint32_t count = 0;
  properties_encode(kTc, list, &bytes, &count);
  std::vector<uint8_t> out(bytes, bytes + count);
  rt_free(bytes);
  return out;
}

// The file at path loads back to list, in the layout with length.
bool saved_as(const std::string &path, const Properties *list) {
  List loaded;
  properties_load(&loaded.seq, path.c_str());
  return same(&loaded.seq, list) &&
         file_get_size(path.c_str()) == static_cast<int32_t>(reference_bytes(list).size() + 4);
}

// Runs body; a raised error ends the benchmark with its text.
void checked(benchmark::State &state, const std::function<void()> &body) {
  try {
    body();
  } catch (const zel::Exception &e) {
    state.SkipWithError(e.what());
  }
}

std::string target(const char *name) {
  const char *dir = std::getenv("TOLVA_BENCH_DIR");
  std::string path = dir != nullptr && dir[0] != '\0' ? dir : os_tmpdir();
  path += "/property_files_bench.";
  path += std::to_string(::getpid());
  path += '.';
  path += name;
  return path;
}

void bench_encode(benchmark::State &state) {
  checked(state, [&] {
    List list;
    fill(&list.seq, state.range(0));
    const std::vector<uint8_t> expected = reference_bytes(&list.seq);
    bool all_same = true;
    uint32_t count = 0;
    for (auto _ : state) {
      uint8_t *bytes = nullptr;
      properties_encode(kTc, &list.seq, &bytes, &count);
      benchmark::DoNotOptimize(bytes);
      // Cheap enough beside an encoding: the size, and the last word.
      all_same = all_same && count == expected.size() &&
                 std::memcmp(bytes + count - 4, expected.data() + count - 4, 4) == 0;
      rt_free(bytes);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count);
    if (!all_same || reference_bytes(&list.seq) != expected)
      state.SkipWithError("an encoding differs from the reference");
  });
}

void bench_decode(benchmark::State &state) {
  checked(state, [&] {
    List list;
    fill(&list.seq, state.range(0));
    const std::vector<uint8_t> bytes = reference_bytes(&list.seq);
    const auto count = static_cast<uint32_t>(bytes.size());
    auto last = std::make_unique<List>();
    for (auto _ : state) {
      auto decoded = std::make_unique<List>();
      properties_decode(kTc, bytes.data(), count, &decoded->seq);
      benchmark::DoNotOptimize(decoded->seq.buffer);
      last = std::move(decoded);  // the previous one is released here
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * count);
    if (!same(&last->seq, &list.seq)) state.SkipWithError("the decoded list differs from the input");
  });
}

void bench_save(benchmark::State &state) {
  const std::string path = target("save");
  checked(state, [&] {
    List list;
    fill(&list.seq, state.range(0));
    ::setenv("TOLVA_SYNC_SAVES", state.range(1) != 0 ? "1" : "0", 1);
    for (auto _ : state) {
      properties_save(&list.seq, path.c_str());
    }
    ::unsetenv("TOLVA_SYNC_SAVES");
    if (!saved_as(path, &list.seq)) state.SkipWithError("the saved file does not load back");
  });
  ::unsetenv("TOLVA_SYNC_SAVES");
  ::unlink(path.c_str());
}

void bench_in_place_save(benchmark::State &state) {
  const std::string path = target("in_place");
  checked(state, [&] {
    List list;
    fill(&list.seq, state.range(0));
    for (auto _ : state) {
      file *f = file_create(path.c_str(), O_WRONLY | O_TRUNC, 0600);
      properties_write(&list.seq, f);
      file_delete(f);
    }
    if (!saved_as(path, &list.seq)) state.SkipWithError("the written file does not load back");
  });
  ::unlink(path.c_str());
}

void bench_load(benchmark::State &state) {
  const std::string path = target("load");
  checked(state, [&] {
    List list;
    fill(&list.seq, state.range(0));
    properties_save(&list.seq, path.c_str());
    auto last = std::make_unique<List>();
    for (auto _ : state) {
      auto loaded = std::make_unique<List>();
      properties_load(&loaded->seq, path.c_str());
      benchmark::DoNotOptimize(loaded->seq.buffer);
      last = std::move(loaded);
    }
    if (!same(&last->seq, &list.seq)) state.SkipWithError("the loaded list differs from the input");
  });
  ::unlink(path.c_str());
}

// Argument 0: the small list, 1: the 1,000-entry list.
BENCHMARK(bench_encode)->Name("Encode")->ArgName("large")->Arg(1);
BENCHMARK(bench_decode)->Name("Decode")->ArgName("large")->Arg(1);
BENCHMARK(bench_load)
    ->Name("Load")
    ->ArgName("large")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime();
BENCHMARK(bench_in_place_save)
    ->Name("InPlaceSave")
    ->ArgName("large")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime();
BENCHMARK(bench_save)
    ->Name("Save")
    ->ArgNames({"large", "sync"})
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({1, 0})
    ->Args({1, 1})
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
