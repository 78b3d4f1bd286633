#!/usr/bin/env bash
# tolva receive --url killed with SIGKILL at random moments while it fetches
# from nginx on loopback, and started again each time until the data is
# complete. After every kill the target holds only complete files equal to
# the source and partial files that are prefixes of it; every round ends
# byte-identical, and the resumed runs ask for ranges. Then the same, with
# a third of the kills, for a file split into three parts (fetched at once
# into one file).
# Usage: http_kill_test.sh TOLVA WORKDIR [KILLS] (default 50)
TOLVA=$1
WORK=$2
KILLS=${3:-50}
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$HERE/lib.sh"
# shellcheck source=nginx.sh
. "$HERE/nginx.sh"
export no_proxy='*'

make_files src a.bin:2000000 b.bin:1000000 c.bin:500000
names=(a.bin b.bin c.bin)
"$TOLVA" dist new dist --id h1 src/a.bin src/b.bin src/c.bin >/dev/null || fail "dist new"
# Served beside it, URL/split/: parts as large as a.bin, which the rate
# limit slows down (it lets a smaller file through at once).
make_files src-split big.bin:6000000
"$TOLVA" dist new dist/split --id h2 --max-segment-bytes 2000000 src-split/big.bin >/dev/null ||
  fail "dist new --max-segment-bytes"
src=src
trap stop_nginx EXIT
if ! start_nginx "$WORK/nginx" "$WORK/dist"; then
  echo "nginx is not available: skipped"
  exit 77
fi

now_ms() { date +%s%3N; }

check_target() {
  local t=$1 name size
  for name in "${names[@]}"; do
    if [ -e "$t/$name" ]; then
      cmp -s "$src/$name" "$t/$name" || fail "after a kill: $t/$name is complete but differs"
    fi
    if [ -e "$t/.partial/$name" ]; then
      size=$(stat -c %s "$t/.partial/$name")
      [ "$size" -gt 0 ] && mid=$((mid + 1))
      cmp -s -n "$size" "$src/$name" "$t/.partial/$name" ||
        fail "after a kill: $t/.partial/$name ($size bytes) is not a prefix of the data"
    fi
    # A split file's parts: one file, its blocks counting what arrived.
    if [ -e "$t/.partial/$name.part0%join" ] &&
      [ "$(stat -c %b "$t/.partial/$name.part0%join")" -gt 0 ]; then
      mid=$((mid + 1))
    fi
  done
}

# A rate limit keeps each run long enough for kills to land while data
# moves; one timing run tells how long a whole one takes here.
rate=4M
start=$(now_ms)
"$TOLVA" receive -q t-time --url "$NGINX_URL" --limit-rate $rate 2>time.err ||
  fail "the timing run failed: $(cat time.err)"
same_tree src t-time "${names[@]}"
span=$(($(now_ms) - start))
[ "$span" -gt 0 ] || span=1

# kill_rounds URL TAG KILLS: rounds of kills against URL until KILLS.
kill_rounds() {
  local url=$1 tag=$2 want=$3
  kills=0 rounds=0 runs=0 mid=0
  while [ "$kills" -lt "$want" ] && [ "$runs" -lt $((want * 5)) ]; do
    rounds=$((rounds + 1))
    t="t-$tag-$rounds"
    done=no
    first=yes round_kills=0
    # Up to three kills a round, then a run left alone (without the limit)
    # finishes it.
    while [ $done = no ] && [ $round_kills -lt 3 ] && [ "$runs" -lt $((want * 5)) ]; do
      runs=$((runs + 1))
      began=$(now_ms)
      "$TOLVA" receive -q "$t" --url "$url" --limit-rate $rate 2>>runs.err &
      pid=$!
      # A resumed run has less to do: its kill comes sooner.
      delay=$((RANDOM * span / 32768 / (1 + round_kills)))
      sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
      if kill -9 "$pid" 2>/dev/null; then
        wait "$pid" 2>/dev/null
        rc=$?
        if [ "$rc" -ne 0 ]; then
          kills=$((kills + 1))
          round_kills=$((round_kills + 1))
          first=no
          check_target "$t"
          continue
        fi
      else
        wait "$pid"
        rc=$?
        [ "$rc" -eq 0 ] || fail "round $rounds: a run ended with $rc: $(tail -3 runs.err)"
      fi
      # A whole run that ended before its kill: the pace changed (a loaded or
      # an idle machine, the rate limit's early burst); the delays follow it.
      if [ $first = yes ]; then
        span=$(($(now_ms) - began))
        [ "$span" -gt 0 ] || span=1
      fi
      [ "$rc" -eq 0 ] && done=yes
    done
    if [ $done = no ]; then
      "$TOLVA" receive -q "$t" --url "$url" 2>>runs.err || fail "$tag round $rounds: the last run failed"
    fi
    same_tree "$src" "$t" "${names[@]}" || fail "$tag round $rounds does not end byte-identical"
    [ -z "$(ls -A "$t/.partial" 2>/dev/null)" ] || fail "$tag round $rounds left $(ls -A "$t/.partial")"
  done
  [ "$kills" -ge "$want" ] || fail "$tag: only $kills kills in $runs runs"
  # At least some kills found data on the way.
  [ "$mid" -gt 0 ] || fail "$tag: no kill landed while data moved ($kills kills)"
  echo "$tag: $kills kills ($mid found partial data) in $rounds rounds, $runs runs, span ${span} ms"
}

kill_rounds "$NGINX_URL" whole "$KILLS"
# The resumes asked for ranges with the validator kept beside the partial
# file.
grep -q '|bytes=[1-9][0-9]*-|206|[0-9]*|"' "$WORK/nginx/access.log" ||
  fail "no resume asked for a range with If-Range"
before=$(grep -c '/split/' "$WORK/nginx/access.log")
src=src-split
names=(big.bin)
kill_rounds "${NGINX_URL}split/" split $(((KILLS + 2) / 3))
grep '/split/' "$WORK/nginx/access.log" | tail -n +$((before + 1)) |
  grep -q '|bytes=[1-9][0-9]*-|206|[0-9]*|"' || fail "split: no resume asked for a range with If-Range"
finish
