#!/usr/bin/env bash
# The receiver killed with SIGKILL at random moments, from a gateway, from
# a depot, from files given by path and from a gateway serving files split
# into parts, and started again each time (34 kills per case in the suite:
# over a hundred). After every kill the target
# holds only complete files equal to the source and partial files that are
# prefixes of it, and the status file loads; every round ends byte-identical
# with the source, and a gateway never sent more than one window per kill
# (and the whole segments still waiting to be written) beyond the
# distribution's size: with a window of one block, and with the
# default window (8 MiB of blocks). Then a gateway that stalls, and SIGINT:
# the receiver stops at once, not when the gateway wakes, and a second run
# completes the data.
# Usage: kill_test.sh TOLVA WORKDIR [KILLS] (kills per source, default 30)
TOLVA=$1
WORK=$2
KILLS=${3:-30}
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

block=16384
# Forty small files first, each arriving whole in one block, then three
# large ones in many.
small=()
for i in $(seq -w 0 39); do small+=("s$i.bin:4096"); done
make_files src "${small[@]}" a.bin:6000000 b.bin:4000000 c.bin:2000000
names=("${small[@]%:*}" a.bin b.bin c.bin)
paths=("${names[@]/#/src/}")
total=$((12000000 + 40 * 4096))
# Segments that arrived whole wait in memory for the landing threads (at
# most 4 MiB of them), already credited to the gateway: a kill loses those
# too, at most all the small files here.
landing=$((40 * 4096))
"$TOLVA" dist new dist --id k1 "${paths[@]}" >/dev/null || fail "dist new"
"$TOLVA" dist new dist-depot --id k1 --depot depot "${paths[@]}" >/dev/null ||
  fail "dist new --depot"
# The same files, a.bin and b.bin split into parts (3 and 2), from a gateway.
"$TOLVA" dist new dist-split --id k1 --max-segment-bytes 2500000 "${paths[@]}" \
  >/dev/null || fail "dist new --max-segment-bytes"

now_ms() { date +%s%3N; }

# What a kill may leave: complete files equal to the source, partial files
# that are prefixes, a status file that loads.
check_target() {
  local t=$1 name size
  # Kills that land while data is moving leave a partial file behind.
  # A kill landed while data moved when a segment's bytes are on disk
  # (the receive's lock alone is not data, nor is an empty segment's file,
  # which is in place before the first byte arrives).
  if [ "$killed" = yes ]; then
    for name in "${names[@]}"; do
      if [ -s "$t/$name" ] || [ -s "$t/.partial/$name" ] || [ -s "$t/.partial/$name.part0%join" ]; then
        mid=$((mid + 1))
        break
      fi
    done
  fi
  for name in "${names[@]}"; do
    if [ -e "$t/$name" ]; then
      cmp -s "src/$name" "$t/$name" || fail "after a kill: $t/$name is complete but differs"
    fi
    if [ -e "$t/.partial/$name" ]; then
      size=$(stat -c %s "$t/.partial/$name")
      cmp -s -n "$size" "src/$name" "$t/.partial/$name" ||
        fail "after a kill: $t/.partial/$name ($size bytes) is not a prefix of the data"
    fi
  done
  "$TOLVA" status "$ZEL_WORK_DIR" >/dev/null 2>status.err || fail "status after a kill: $(cat status.err)"
}

# start_receiver SOURCE TARGET REPORT: starts one receive in the background;
# sets $pid (the receiver) and $job (what to wait for).
start_receiver() {
  local source=$1 t=$2 report=$3
  if [ "$source" = gateway ] || [ "$source" = split ]; then
    local dist=dist
    [ "$source" = gateway ] || dist=dist-split
    rm -f pid
    "$TOLVA" gateway serve "$dist" --block-size "$block" --report "$report" -- \
      sh -c 'echo $$ > pid; exec "$0" receive -q "$1"' "$TOLVA" "$t" >/dev/null 2>>gw.err &
    job=$!
    while [ ! -s pid ] && kill -0 "$job" 2>/dev/null; do sleep 0.001; done
    pid=$(cat pid 2>/dev/null || echo "")
  elif [ "$source" = files ]; then
    "$TOLVA" receive -q "$t" --toc dist/toc --files "${paths[@]}" 2>>files.err &
    job=$!
    pid=$job
  else
    "$TOLVA" receive -q "$t" --toc dist/toc --depot depot 2>>depot.err &
    job=$!
    pid=$job
  fi
}

# One full run, to learn how long the receive takes here (a sanitizer build
# is many times slower); kills then land anywhere within that time. The
# runtime lets the gateway send a window of blocks ahead: with one block a
# killed receiver has lost at most the block it was handling; by default
# (8 MiB of blocks) at most that window.
for case in gateway:1 depot:1 files:1 gateway:default split:1; do
  source=${case%%:*} window=${case#*:}
  if [ "$window" = default ]; then
    unset ZEL_GATEWAY_WINDOW
    window_blocks=$(((8 << 20) / block))
  else
    export ZEL_GATEWAY_WINDOW=$window
    window_blocks=$window
  fi
  start=$(now_ms)
  start_receiver $source "t-time-$source-$window" time.json
  if ! wait "$job" || ! same_tree src "t-time-$source-$window" "${names[@]}"; then
    fail "$source: the timing run failed: $(tail -3 gw.err depot.err files.err 2>/dev/null)"
    continue
  fi
  span=$(($(now_ms) - start))
  [ "$span" -gt 0 ] || span=1
  first_span=$span

  kills=0 rounds=0 runs=0 mid=0
  while [ "$kills" -lt "$KILLS" ] && [ "$runs" -lt $((KILLS * 10)) ]; do
    rounds=$((rounds + 1))
    t="t-$source-$window-$rounds"
    failed_before=$failures
    round_kills=0 sent_total=0 done=no
    while [ $done = no ] && [ "$runs" -lt $((KILLS * 10)) ]; do
      runs=$((runs + 1))
      killed=no
      report="r-$source-$window-$rounds-$runs.json"
      start_receiver $source "$t" "$report"
      delay=$((RANDOM * span / 32768))
      sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
      if [ -n "$pid" ] && kill -9 "$pid" 2>/dev/null; then
        wait "$job" 2>/dev/null
        rc=$?
        # A receiver that exited on its own just before the kill is no kill.
        if [ "$rc" -ne 0 ]; then
          killed=yes
          kills=$((kills + 1))
          round_kills=$((round_kills + 1))
        else
          done=yes
        fi
      else
        wait "$job" 2>/dev/null || fail "$source: a run that was not killed failed"
        done=yes
      fi
      mid_before=$mid
      check_target "$t"
      # The delays follow the runs' pace on a loaded machine: shorter after
      # a run that ended before its kill, longer (up to the timing run)
      # after a kill that landed before any data.
      if [ $done = yes ] && [ "$round_kills" -eq 0 ]; then
        span=$((span * 3 / 4 + 1))
      elif [ $done = no ] && [ "$mid" -eq "$mid_before" ] && [ "$span" -lt "$first_span" ]; then
        span=$((span * 5 / 4 + 1))
      fi
      if [ $source != depot ] && [ $source != files ] && [ -s "$report" ]; then
        sent_total=$((sent_total + $(sent "$report")))
      fi
    done
    [ $done = yes ] || break
    same_tree src "$t" "${names[@]}" || fail "$source round $rounds: not identical after $round_kills kills"
    [ ! -e "$t/.partial" ] || fail "$source round $rounds: partial area left behind"
    if [ $source != depot ] && [ $source != files ]; then
      [ "$sent_total" -le $((total + round_kills * (window_blocks * block + landing))) ] ||
        fail "$source window $window round $rounds: sent $sent_total bytes for $total" \
          "after $round_kills kills"
    fi
    # A round that passed leaves nothing to look at: its copy of the data
    # goes, so that the test keeps one copy per source, not one per round.
    if [ "$failures" -eq "$failed_before" ]; then rm -rf "$t"; fi
  done
  echo "$source (window $window): $kills kills ($mid while data moved) in $runs runs," \
    "$rounds rounds; a full run takes ${span} ms"
  [ "$kills" -ge "$KILLS" ] || fail "$source: only $kills kills"
  [ "$mid" -ge $((KILLS / 4)) ] || fail "$source: only $mid kills landed while data moved"
done

# A gateway that stalls 8 s before every block, SIGINT to the receiver while
# it waits for the first: it stops then, resumable, long before the gateway
# would have sent anything; a run against a gateway that does not stall
# completes the data.
export ZEL_GATEWAY_WINDOW=1
rm -f pid
"$TOLVA" gateway serve dist --block-size "$block" --slow-ms 8000 -- \
  sh -c 'echo $$ > pid; exec "$0" receive -q "$1"' "$TOLVA" t-stalled >/dev/null 2>>gw.err &
job=$!
while [ ! -s pid ] && kill -0 "$job" 2>/dev/null; do sleep 0.001; done
pid=$(cat pid)
# The receiver is the gateway's child: once it has exited it stays a zombie
# until the gateway wakes, so "running" is read from its state.
running() { [ -r "/proc/$1/stat" ] && ! grep -qE '^[0-9]+ \(.*\) Z' "/proc/$1/stat"; }
sleep 1.5
signalled=$(now_ms)
kill -INT "$pid"
while running "$pid" && [ $(($(now_ms) - signalled)) -lt 6000 ]; do sleep 0.01; done
if running "$pid"; then
  fail "stalled gateway: the receiver still waits 6 s after SIGINT"
  kill -9 "$pid"
fi
wait "$job" 2>/dev/null
"$TOLVA" gateway serve dist --block-size "$block" -- "$TOLVA" receive -q t-stalled >/dev/null 2>>gw.err ||
  fail "stalled gateway: the run after the interruption failed"
same_tree src t-stalled "${names[@]}" || fail "stalled gateway: not identical after the interruption"

# What the runs said on standard error: the receiver's own complaints about
# a gateway gone with its killed peer are expected, a sanitizer's are not.
if grep -hE 'Sanitizer|runtime error:' gw.err depot.err files.err 2>/dev/null | head -3 | grep -q .; then
  fail "sanitizer reports: $(grep -hE 'Sanitizer|runtime error:' gw.err depot.err files.err 2>/dev/null | head -3)"
fi

finish
