#!/usr/bin/env bash
# Decoding with the runtime's block cache, without it (the C library's
# allocator alone) and without it under mimalloc, in interleaved rounds of
# one codec_bench run each; prints the median ns per entry of every decode
# benchmark per allocator, and Tolva's ratio to Fast-CDR in the same run.
#
#   bench/alloc.sh [BUILD_DIR] [ROUNDS]    (default build/release, 5)
set -euo pipefail
build=${1:-build/release}
rounds=${2:-5}
bench=$build/bench/codec_bench
mimalloc=/usr/lib/x86_64-linux-gnu/libmimalloc.so.2
[ -x "$bench" ] || { echo "no $bench (build the codec_bench target)" >&2; exit 1; }
modes=(cache libc)
[ -e "$mimalloc" ] && modes+=(mimalloc)
out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
for ((r = 0; r < rounds; ++r)); do
  for mode in "${modes[@]}"; do
    case $mode in
      cache) env -u ZEL_MALLOC_CACHE "$bench" --benchmark_filter=Decode --benchmark_format=csv ;;
      libc) ZEL_MALLOC_CACHE=0 "$bench" --benchmark_filter=Decode --benchmark_format=csv ;;
      mimalloc) ZEL_MALLOC_CACHE=0 LD_PRELOAD=$mimalloc "$bench" --benchmark_filter=Decode --benchmark_format=csv ;;
    esac 2>/dev/null | grep '^"BM_' >>"$out/$mode.csv"
  done
done
# csv: name,iterations,real_time,cpu_time,time_unit,...; real_time in ns per list of 1,000 entries.
for mode in "${modes[@]}"; do
  python3 - "$mode" "$out/$mode.csv" <<'PY'
import csv, statistics, sys
mode, path = sys.argv[1], sys.argv[2]
runs = {}
with open(path) as f:
    for row in csv.reader(f):
        name = row[0].strip('"')
        runs.setdefault(name, []).append(float(row[2]) / 1000.0)  # ns per entry: 1,000 entries
med = {n: statistics.median(v) for n, v in runs.items()}
for n in sorted(med):
    print(f"{mode:9s} {n:32s} {med[n]:8.1f} ns/entry")
for case in ("0", "1"):
    t, f = med.get(f"BM_TolvaDecode/{case}"), med.get(f"BM_FastCdrDecode/{case}")
    if t and f:
        print(f"{mode:9s} TolvaDecode/{case} / FastCdrDecode/{case} = {t / f:.2f}")
PY
done
