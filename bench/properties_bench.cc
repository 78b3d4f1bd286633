// Property list lookup, put and clone over lists of typical and large sizes.
//
// Keys look like the library's own ("segment.size.17"): a shared prefix, so
// the first-byte test does not settle every comparison and the scan pays for
// whole-key compares near the end of the list.
#include <chrono>
#include <cstdint>
#include <string>

#include <benchmark/benchmark.h>

#include <tolva/properties.h>
#include <tolva/types.h>
#include <zel/memory.h>

namespace {

std::string key_for(int64_t i) { return "segment.size." + std::to_string(i); }

struct HeapList {
  Properties *list = properties_new();
  HeapList() = default;
  HeapList(const HeapList &) = delete;
  HeapList &operator=(const HeapList &) = delete;
  ~HeapList() {
    properties_delete(list);
    rt_free(list);
  }
};

void fill(Properties *list, int64_t entries) {
  for (int64_t i = 0; i < entries; ++i) {
    properties_put_long_dup(list, key_for(i).c_str(), static_cast<int32_t>(i));
  }
}

void BM_GetLong2Last(benchmark::State &state) {
  tolva_init();
  HeapList l;
  fill(l.list, state.range(0));
  const std::string last = key_for(state.range(0) - 1);
  for (auto _ : state) {
    benchmark::DoNotOptimize(properties_get_long2(l.list, last.c_str(), -1));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetLong2Last)->Arg(10)->Arg(100)->Arg(1000);

void BM_GetLong2Missing(benchmark::State &state) {
  tolva_init();
  HeapList l;
  fill(l.list, state.range(0));
  const std::string missing = key_for(state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(properties_get_long2(l.list, missing.c_str(), -1));
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_GetLong2Missing)->Arg(10)->Arg(100)->Arg(1000);

// Appending a new key: one scan, a key copy, a value block, an append. Only
// the put is timed (by hand: stopping the benchmark's timer costs more than
// the put); the entry is then removed so that the list keeps its size. The
// figure includes one clock read.
void BM_PutNewKey(benchmark::State &state) {
  tolva_init();
  HeapList l;
  fill(l.list, state.range(0));
  const std::string fresh = key_for(state.range(0));
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    properties_put_long_dup(l.list, fresh.c_str(), 1);
    const auto end = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
    properties_remove_and_destroy(l.list, fresh.c_str());
  }
}
BENCHMARK(BM_PutNewKey)->Arg(10)->Arg(100)->Arg(1000)->UseManualTime();

// Replacing the last key: one scan, a key copy, a value block, the in-place
// swap and the release of the former entry.
void BM_PutReplace(benchmark::State &state) {
  tolva_init();
  HeapList l;
  fill(l.list, state.range(0));
  const std::string last = key_for(state.range(0) - 1);
  int32_t value = 0;
  for (auto _ : state) {
    properties_put_long_dup(l.list, last.c_str(), ++value);
  }
}
BENCHMARK(BM_PutReplace)->Arg(10)->Arg(100)->Arg(1000);

void BM_Clone(benchmark::State &state) {
  tolva_init();
  HeapList l;
  fill(l.list, state.range(0));
  for (auto _ : state) {
    Properties *copy = properties_clone(l.list);
    benchmark::DoNotOptimize(copy);
    state.PauseTiming();
    properties_delete(copy);
    rt_free(copy);
    state.ResumeTiming();
  }
  state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Clone)->Arg(1000);

}  // namespace

BENCHMARK_MAIN();
