// Property list lookup, put and clone over lists of typical and large sizes.
//
// Keys look like the library's own ("segment.size.17"): a shared prefix, so
// the first-byte test does not settle every comparison and the scan pays for
// whole-key compares near the end of the list.
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string>

#include <benchmark/benchmark.h>

#include <tolva/properties.h>
#include <tolva/records.h>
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

// The lookups a receive makes of every entry of a table of contents: each
// of its eight keys once, in an eight-entry list. The reference is the
// scan as it was written before, a first-byte test then strcmp, run over
// the same list: both must find every key where it is.
const char *const kTocKeys[] = {"id", "version", "size", "offset", "location", "checksum", "mode", "mtime"};

void fill_toc_entry(Properties *list) {
  tolva_init();
  uint8_t digest[32] = {};
  rt_seq checksum{32, 32, digest};
  segment_entry_init(list, "f00001", "1", 4096, "data/f00001", &checksum);
  segment_entry_put_file(list, 0644, 1700000000);
}

int32_t reference_index(const Properties *list, const char *key) {
  const auto *entry = static_cast<const Property *>(list->buffer);
  for (uint32_t i = 0; i < list->length; ++i) {
    const char *k = entry[i].key != nullptr ? entry[i].key : "";
    if (k[0] == key[0] && (key[0] == '\0' || std::strcmp(k + 1, key + 1) == 0)) return static_cast<int32_t>(i);
  }
  return -1;
}

template <bool kReference>
void toc_lookups(benchmark::State &state) {
  HeapList l;
  fill_toc_entry(l.list);
  // Each key where segment_entry_init and segment_entry_put_file put it.
  int32_t expected = 0;
  for (int32_t i = 0; i < 8; ++i) {
    if (properties_get_property_index(l.list, kTocKeys[i]) != i || reference_index(l.list, kTocKeys[i]) != i)
      return state.SkipWithError("a key is not where it was put");
    expected += i;
  }
  for (auto _ : state) {
    int32_t sum = 0;
    for (const char *key : kTocKeys) {
      benchmark::DoNotOptimize(key);
      sum += kReference ? reference_index(l.list, key) : properties_get_property_index(l.list, key);
    }
    if (sum != expected) return state.SkipWithError("a lookup went wrong");
  }
  state.SetItemsProcessed(state.iterations() * 8);
}
void BM_TocEntryLookups(benchmark::State &state) { toc_lookups<false>(state); }
BENCHMARK(BM_TocEntryLookups);
void BM_TocEntryLookupsReference(benchmark::State &state) { toc_lookups<true>(state); }
BENCHMARK(BM_TocEntryLookupsReference);

// The same lookups over a whole decoded table of contents, 20,000 entries:
// each entry's keys are blocks of their own, and in a list that large they
// are no longer in the cache when the entry is looked at, as in a receive.
struct DecodedToc {
  PropertiesList list{};
  DecodedToc() {
    tolva_init();
    PropertiesList built{};
    uint8_t digest[32] = {};
    for (int i = 0; i < 20000; ++i) {
      Properties entry{};
      const std::string id = "f" + std::to_string(i);
      rt_seq checksum{32, 32, digest};
      segment_entry_init(&entry, id.c_str(), "1", 4096, ("data/" + id).c_str(), &checksum);
      segment_entry_put_file(&entry, 0644, 1700000000 + i);
      rt_seq_add(&built, &entry, sizeof entry);
    }
    uint8_t *bytes = nullptr;
    uint32_t count = 0;
    properties_encode(&TC_ZEL_Tolva2__sequence_Properties_PropertiesList, &built, &bytes, &count);
    properties_list_delete(&built);
    properties_decode(&TC_ZEL_Tolva2__sequence_Properties_PropertiesList, bytes, count, &list);
    rt_free(bytes);
  }
  ~DecodedToc() { properties_list_delete(&list); }
  DecodedToc(const DecodedToc &) = delete;
  DecodedToc &operator=(const DecodedToc &) = delete;
};

template <bool kReference>
void toc_list_lookups(benchmark::State &state) {
  static const DecodedToc toc;
  const auto *entries = static_cast<const Properties *>(toc.list.buffer);
  const uint32_t n = toc.list.length;
  if (n != 20000) return state.SkipWithError("the list did not decode");
  for (auto _ : state) {
    int64_t sum = 0;
    for (uint32_t e = 0; e < n; ++e) {
      for (const char *key : kTocKeys) {
        sum += kReference ? reference_index(&entries[e], key) : properties_get_property_index(&entries[e], key);
      }
    }
    // Every key of every entry, each where it was put.
    if (sum != int64_t{28} * n) return state.SkipWithError("a lookup went wrong");
  }
  state.SetItemsProcessed(state.iterations() * n * 8);
}
void BM_TocListLookups(benchmark::State &state) { toc_list_lookups<false>(state); }
BENCHMARK(BM_TocListLookups)->Unit(benchmark::kMillisecond);
void BM_TocListLookupsReference(benchmark::State &state) { toc_list_lookups<true>(state); }
BENCHMARK(BM_TocListLookupsReference)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
