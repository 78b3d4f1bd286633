// The wildcard matcher on everyday names and on star-heavy patterns, side by
// side with the C library's fnmatch(3) (flags 0) and, on small inputs only,
// with the plain recursive walk whose results it keeps but whose exponential
// cost it does not.
//
// fnmatch differs from match on some patterns ("a**" against "a", an
// unclosed "["); a case where the two disagree is still timed for match, and
// its fnmatch run is marked as skipped.
#include <fnmatch.h>

#include <cstdio>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include <tolva/fs.h>

#include "tests/match_walk.h"

namespace {

struct Input {
  std::string name;
  std::string pattern;
  std::string text;
};

std::string repeat(const std::string &s, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += s;
  return out;
}

std::vector<Input> everyday_inputs() {
  return {
      {"toc_suffix", "*.toc", "segment_0001.toc"},
      {"toc_suffix_miss", "*.toc", "segment_0001.dat"},
      {"class_and_any", "[a-z]*_??.dat", "segment_01.dat"},
      {"literal", "segment_0001.toc", "segment_0001.toc"},
      {"escaped", "seg\\[1\\]*.toc", "seg[1]_0001.toc"},
  };
}

std::vector<Input> star_inputs() {
  const std::string as(1000, 'a');
  const std::string as_b = std::string(999, 'a') + "b";
  return {
      {"stars20_b/1000a", repeat("*", 20) + "b", as},
      {"stars20_b/4000a", repeat("*", 20) + "b", std::string(4000, 'a')},
      {"star_a10_star_b/1000a", repeat("*a", 10) + "*b", as},
      {"star_a20_star_b/1000a", repeat("*a", 20) + "*b", as},
      {"star_a20_star_b/999a_b", repeat("*a", 20) + "*b", as_b},
  };
}

// Small enough for the walk: its cost grows about as C(30 + k, k).
std::vector<Input> walk_inputs() {
  std::vector<Input> out;
  const std::string as(30, 'a');
  for (int k : {4, 6, 8}) {
    out.push_back({"stars" + std::to_string(k) + "_b/30a", repeat("*", k) + "b", as});
  }
  for (int k : {4, 6, 8}) {
    out.push_back({"star_a" + std::to_string(k) + "_star_b/30a", repeat("*a", k) + "*b", as});
  }
  return out;
}

void time_match(benchmark::State &state, const Input &in) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(match(in.pattern.c_str(), in.text.c_str()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.text.size()));
}

void time_fnmatch(benchmark::State &state, const Input &in, bool agrees) {
  if (!agrees) {
    state.SkipWithError("fnmatch gives another result than match");
    return;
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(fnmatch(in.pattern.c_str(), in.text.c_str(), 0));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.text.size()));
}

void time_walk(benchmark::State &state, const Input &in) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(match_walk::walk(in.pattern.c_str(), in.text.c_str()));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * in.text.size()));
}

// Registers match and fnmatch for each input; fnmatch's result counts as the
// same when both say "matches" or both say "does not".
void register_against_fnmatch(const std::string &group, const std::vector<Input> &inputs) {
  for (const Input &in : inputs) {
    const int ours = match(in.pattern.c_str(), in.text.c_str());
    const int theirs = fnmatch(in.pattern.c_str(), in.text.c_str(), 0);
    const bool agrees = (ours == 0) == (theirs == 0) && ours >= 0;
    if (!agrees) {
      std::fprintf(stderr, "%s/%s: match gives %d, fnmatch %d; fnmatch not timed\n",
                   group.c_str(), in.name.c_str(), ours, theirs);
    }
    benchmark::RegisterBenchmark(("match/" + group + "/" + in.name).c_str(), time_match, in);
    benchmark::RegisterBenchmark(("fnmatch/" + group + "/" + in.name).c_str(), time_fnmatch, in,
                                 agrees);
  }
}

// The walk is the reference: if it disagreed with match the figures would
// compare different work.
bool register_against_walk(const std::vector<Input> &inputs) {
  for (const Input &in : inputs) {
    const int ours = match(in.pattern.c_str(), in.text.c_str());
    const int walk = match_walk::walk(in.pattern.c_str(), in.text.c_str());
    if (ours != walk) {
      std::fprintf(stderr, "walk/%s: match gives %d, the walk %d\n", in.name.c_str(), ours, walk);
      return false;
    }
    benchmark::RegisterBenchmark(("match/small/" + in.name).c_str(), time_match, in);
    benchmark::RegisterBenchmark(("walk/small/" + in.name).c_str(), time_walk, in);
  }
  return true;
}

}  // namespace

int main(int argc, char **argv) {
  register_against_fnmatch("everyday", everyday_inputs());
  register_against_fnmatch("stars", star_inputs());
  if (!register_against_walk(walk_inputs())) return 1;
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
