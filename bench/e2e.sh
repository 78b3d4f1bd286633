#!/usr/bin/env bash
# End-to-end figures: `tolva receive` from `tolva gateway serve` against its
# floor, for one large file, many medium files and many small ones.
#
# Each case is run in interleaved rounds (ROUNDS, at least 5) in this one
# process tree, and the median of each measure is printed:
#   socket   the same bytes through a UNIX socket into one file (cat into
#            a socket pair of our own, bench/e2e_pair.c, cat into the file)
#   digest   SHA-256 of the same bytes (openssl dgst, else sha256sum)
#   tar      (many small files only) tar through a UNIX socket into a
#            directory
#   receive  tolva gateway serve DIST -- tolva receive TARGET
# The resume case (one large file from a depot) measures instead
#   whole    tolva receive TARGET --toc DIST/toc --depot DEPOT
#   resumed  the same stopped by SIGINT once half the file is there, then
#            run again to the end (both runs' time)
# and resumed / whole: what an interruption costs beyond its own restart.
# and each ratio receive / floor, where floor = max(socket, digest): a
# receive writes the bytes it gets and checks their SHA-256, so it cannot
# beat the slower of the two.
#
#   bench/e2e.sh [TOLVA [BASELINE]]   (default build/release/tools/tolva)
# With BASELINE (another build's tolva), its receive is timed in the same
# rounds too, and receive/baseline printed: a change measured before and
# after in one run, under one load.
# Environment: E2E_LARGE_MIB (512; 2048 for the 2 GiB figure), E2E_MEDIUM
# (200 files), E2E_MEDIUM_MIB (10), E2E_SMALL (20000 files of 4 KiB),
# E2E_ROUNDS (5), E2E_DIR (a scratch directory, default under TMPDIR),
# E2E_CASES ("large medium small"; "resume" too, E2E_LARGE_MIB big: the
# large file from a depot, stopped half way and resumed; "cut": the large
# file from the gateway, cut by it half way and resumed, against one whole run).
# Not run by ctest: it takes minutes and gigabytes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/programs.sh"
large_mib=${E2E_LARGE_MIB:-512}
medium=${E2E_MEDIUM:-200}
medium_mib=${E2E_MEDIUM_MIB:-10}
small=${E2E_SMALL:-20000}
rounds=${E2E_ROUNDS:-5}
cases=${E2E_CASES:-large medium small}
[ "$rounds" -ge 5 ] || { echo "E2E_ROUNDS must be at least 5" >&2; exit 1; }
scratch=$(realpath "$(mktemp -d "${E2E_DIR:-${TMPDIR:-/tmp}}/e2e.XXXXXX")")
trap 'rm -rf "$scratch"' EXIT
cd "$scratch"
export ZEL_WORK_DIR=$scratch/work ZEL_LOG=$scratch/log
mkdir -p work

now() { date +%s.%N; }
# seconds COMMAND...: runs it, prints the wall time.
seconds() {
  local t0 t1
  t0=$(now)
  "$@" >/dev/null 2>"$scratch/stderr" || { echo "failed: $1: $(cat "$scratch/stderr")" >&2; exit 1; }
  t1=$(now)
  echo "$t1 - $t0" | bc -l
}

# The tiny socket pair of our own (bench/e2e_pair.c): two commands joined
# by a UNIX socket pair.
pair=$scratch/e2e_pair
cc -O2 -o "$pair" "$here/e2e_pair.c"

socket_copy() {  # socket_copy OUT FILE...  (the names go by a list file:
  local out=$1  # one argument holds at most 128 KiB)
  shift
  printf '%s\0' "$@" >"$out.list"
  "$pair" "xargs -0 cat < $(printf '%q' "$out.list")" "cat > $(printf '%q' "$out")"
}

digest() {
  if command -v openssl >/dev/null; then
    cat "$@" | openssl dgst -sha256 >/dev/null
  else
    cat "$@" | sha256sum >/dev/null
  fi
}

# What a measure leaves behind is removed before the next one, outside
# the timed command (fresh): each is timed from an empty target.
fresh() { rm -rf "$@" work/mstat; }

tar_copy() {  # tar_copy SRC_DIR DEST_DIR (DEST_DIR not there)
  mkdir -p "$2"
  "$pair" "tar c -C $(printf '%q' "$1") ." "tar x -C $(printf '%q' "$2")"
}

receive() {  # receive DIST TARGET [TOLVA]
  local t=${3:-$tolva}
  "$t" gateway serve "$1" -- "$t" receive "$2" -q
}

# resumed DIST TARGET BYTES: a receive the gateway cuts after BYTES, then
# the run that resumes it.
resumed() {
  if "$tolva" gateway serve "$1" --drop-after-bytes "$3" -- "$tolva" receive "$2" -q; then
    echo "resume: the first run was not cut" >&2
    return 1
  fi
  "$tolva" gateway serve "$1" -- "$tolva" receive "$2" -q
}

median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

make_files() {  # make_files DIR COUNT BYTES
  mkdir -p "$1"
  python3 - "$@" <<'PY'
import os, sys
d, count, size = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
chunk = os.urandom(min(size, 1 << 20)) if size else b""
for i in range(count):
    with open(os.path.join(d, "f%05d.bin" % i), "wb") as f:
        left = size
        while left:
            part = chunk[: min(left, len(chunk))]
            f.write(part)
            left -= len(part)
PY
}

run_case() {  # run_case NAME COUNT BYTES
  local name=$1 count=$2 bytes=$3
  make_files "src-$name" "$count" "$bytes"
  local files=(src-"$name"/*)
  "$tolva" dist new "dist-$name" --id "e2e-$name" "${files[@]}" >/dev/null
  : >"socket.$name" >"digest.$name" >"tar.$name" >"receive.$name" >"baseline.$name"
  for ((r = 0; r < rounds; ++r)); do
    seconds socket_copy "copy-$name" "${files[@]}" >>"socket.$name"
    rm -f "copy-$name" "copy-$name.list"
    seconds digest "${files[@]}" >>"digest.$name"
    if [ "$name" = small ]; then
      fresh "tar-$name"
      seconds tar_copy "src-$name" "tar-$name" >>"tar.$name"
    fi
    if [ -n "$baseline" ]; then
      fresh "target-$name"
      seconds receive "dist-$name" "target-$name" "$baseline" >>"baseline.$name"
    fi
    fresh "target-$name"
    seconds receive "dist-$name" "target-$name" >>"receive.$name"
    # The receive must have given the same bytes.
    cmp -s <(cat "${files[@]}") <(cat "target-$name"/*) || { echo "$name: received bytes differ" >&2; exit 1; }
  done
  local s d t v floor
  s=$(median <"socket.$name"); d=$(median <"digest.$name"); v=$(median <"receive.$name")
  floor=$(echo "if ($s > $d) $s else $d" | bc -l)
  printf '%-7s %6d x %9d B  socket %7.3f s  digest %7.3f s  receive %7.3f s  receive/floor %5.2f' \
    "$name" "$count" "$bytes" "$s" "$d" "$v" "$(echo "$v / $floor" | bc -l)"
  if [ -s "tar.$name" ]; then
    t=$(median <"tar.$name")
    printf '  tar %7.3f s  receive/tar %5.2f' "$t" "$(echo "$v / $t" | bc -l)"
  fi
  if [ -s "baseline.$name" ]; then
    t=$(median <"baseline.$name")
    printf '  baseline %7.3f s  receive/baseline %5.2f' "$t" "$(echo "$v / $t" | bc -l)"
  fi
  printf '\n'
  rm -rf "src-$name" "dist-$name" "target-$name" "tar-$name"
}

cut_case() {  # cut_case BYTES
  local bytes=$1
  make_files src-cut 1 "$bytes"
  "$tolva" dist new dist-cut --id e2e-cut src-cut/* >/dev/null
  : >"whole.cut" >"cut.cut"
  for ((r = 0; r < rounds; ++r)); do
    fresh target-cut
    seconds receive dist-cut target-cut >>"whole.cut"
    fresh target-cut
    seconds resumed dist-cut target-cut $((bytes / 2)) >>"cut.cut"
    cmp -s src-cut/* target-cut/* || { echo "cut: received bytes differ" >&2; exit 1; }
  done
  local w c
  w=$(median <"whole.cut"); c=$(median <"cut.cut")
  printf '%-7s %6d x %9d B  whole %7.3f s  cut at half + resume %7.3f s  resumed/whole %5.2f\n' \
    cut 1 "$bytes" "$w" "$c" "$(echo "$c / $w" | bc -l)"
  rm -rf src-cut dist-cut target-cut
}

depot_receive() {  # depot_receive NAME TARGET
  "$tolva" receive "$2" --toc "dist-$1/toc" --depot "depot-$1" -q
}

# Stopped by SIGINT once half of bytes are on disk, then resumed.
stopped_and_resumed() {  # stopped_and_resumed NAME TARGET BYTES
  local pid rc=0 size
  "$tolva" receive "$2" --toc "dist-$1/toc" --depot "depot-$1" -q &
  pid=$!
  while kill -0 "$pid" 2>/dev/null; do
    # A large file arrives as parts (f00000.bin.partN): into one file in
    # the partial area, which has its full size from the start, so what
    # arrived is counted in allocated blocks (or, from a build that keeps
    # parts as files of their own, in the partial area and then in the
    # target).
    size=$(find "$2" -type f -name 'f00000.bin*' ! -name '*%state' ! -name '*%held' \
      -printf '%b\n' 2>/dev/null | awk '{ n += $1 * 512 } END { printf "%d\n", n }')
    if [ "$size" -ge $(($3 / 2)) ]; then kill -INT "$pid"; break; fi
    sleep 0.002
  done
  wait "$pid" || rc=$?
  [ "$rc" -eq 75 ] || { echo "resume: the first run ended with $rc, not 75 (interrupted)" >&2; return 1; }
  depot_receive "$1" "$2"
}

run_resume() {  # run_resume BYTES
  local bytes=$1 w v
  make_files src-resume 1 "$bytes"
  "$tolva" dist new dist-resume --id e2e-resume --depot depot-resume src-resume/* >/dev/null
  : >whole.resume >resumed.resume
  for ((r = 0; r < rounds; ++r)); do
    fresh target-resume
    seconds depot_receive resume target-resume >>whole.resume
    cmp -s src-resume/f00000.bin target-resume/f00000.bin || { echo "resume: bytes differ" >&2; exit 1; }
    fresh target-resume
    seconds stopped_and_resumed resume target-resume "$bytes" >>resumed.resume
    cmp -s src-resume/f00000.bin target-resume/f00000.bin || { echo "resume: resumed bytes differ" >&2; exit 1; }
  done
  w=$(median <whole.resume); v=$(median <resumed.resume)
  printf '%-7s %6d x %9d B  whole %7.3f s  stopped+resumed %7.3f s  resumed/whole %5.2f\n' \
    resume 1 "$bytes" "$w" "$v" "$(echo "$v / $w" | bc -l)"
  rm -rf src-resume dist-resume depot-resume target-resume
}

echo "rounds: $rounds (medians); $(nproc) processors; $(uname -sr)"
for c in $cases; do
  case $c in
    large) run_case large 1 $((large_mib << 20)) ;;
    medium) run_case medium "$medium" $((medium_mib << 20)) ;;
    small) run_case small "$small" 4096 ;;
    resume) run_resume $((large_mib << 20)) ;;
    cut) cut_case $((large_mib << 20)) ;;
  esac
done
