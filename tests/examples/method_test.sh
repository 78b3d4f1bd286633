#!/usr/bin/env bash
# The example endpoint methods, built against an installed Tolva, run as a
# gateway runs a method: `tolva gateway serve DIST -- METHOD TARGET`. Each is
# cut off by the gateway (a dropped connection: resumable; an error status:
# permanent), stopped by SIGINT and killed with SIGKILL at random moments,
# and started again each time; every round ends byte-identical with the
# source, with the status file finished, and the gateway sends less on a
# resume than the whole distribution. Then the same kills for the local
# sources the receive kill test leaves out, through tolva receive.
# Usage: method_test.sh TOLVA EXAMPLES-BUILD-DIR WORKDIR [KILLS]
TOLVA=$1
EXAMPLES=$2
WORK=$3
KILLS=${4:-12}
# shellcheck source=../receive/lib.sh
. "$(dirname "$0")/../receive/lib.sh"

block=65536
make_files src a.bin:7000000 b.bin:3000000 c.bin:70000
names=(a.bin b.bin c.bin)
total=10070000
"$TOLVA" dist new dist --id m1 src/a.bin src/b.bin src/c.bin >/dev/null || fail "dist new"

# serve METHOD TARGET [GATEWAY-OPTIONS...]: one session; $rc is the method's
# exit status, $err its standard error, report.json the gateway's report.
serve() {
  local method=$1 target=$2
  shift 2
  rm -f report.json
  "$TOLVA" gateway serve dist -q --block-size "$block" --report report.json "$@" -- \
    "$EXAMPLES/$method" "$target" >"$WORK/.out" 2>"$WORK/.err"
  rc=$?
  out=$(cat "$WORK/.out")
  err=$(cat "$WORK/.err")
}

# partial_of METHOD TARGET NAME: where METHOD keeps a segment still arriving.
partial_of() {
  if [ "$1" = receive_method ]; then echo "$2/.partial/$3"; else echo "$2/.$3.part"; fi
}

# What an interruption may leave: complete files equal to the source,
# partial files that are prefixes of it. Sets $have, the bytes on disk.
check_left() {
  local method=$1 t=$2 what=$3 name part size
  have=0
  for name in "${names[@]}"; do
    part=$(partial_of "$method" "$t" "$name")
    if [ -e "$t/$name" ]; then
      cmp -s "src/$name" "$t/$name" || fail "$method $what: $t/$name is complete but differs"
      have=$((have + $(stat -c %s "$t/$name")))
    elif [ -e "$part" ]; then
      size=$(stat -c %s "$part")
      cmp -s -n "$size" "src/$name" "$part" ||
        fail "$method $what: $part ($size bytes) is not a prefix of the data"
      have=$((have + size))
    fi
  done
}

# The run that completes: exit 0, identical data, the status file finished,
# and no more sent than what was missing.
check_complete() {
  local method=$1 t=$2 what=$3 missing=$4
  expect_rc 0 "$method $what"
  same_tree src "$t" "${names[@]}" || fail "$method $what: not identical"
  [ -e "$ZEL_WORK_DIR/mstat/m1.mdf" ] || fail "$method $what: no finished status file m1.mdf"
  [ ! -e "$ZEL_WORK_DIR/mstat/m1.mds" ] || fail "$method $what: the open status file m1.mds stays"
  if [ -n "$missing" ] && [ -s report.json ]; then
    local sent
    sent=$(sent report.json)
    [ "$sent" -le "$missing" ] || fail "$method $what: sent $sent bytes for $missing missing"
  fi
}

# start_gateway_method METHOD TARGET: a gateway starts METHOD in the
# background; sets $job (what to wait for) and $pid (the method). A
# millisecond before each block stretches the data's part of a run beyond
# the programs' start, so that most kills land while data moves.
start_gateway_method() {
  rm -f pid
  "$TOLVA" gateway serve dist -q --block-size "$block" --slow-ms 1 -- \
    sh -c 'echo $$ > pid; exec "$0" "$1"' "$EXAMPLES/$1" "$2" >/dev/null 2>>kill.err &
  job=$!
  while [ ! -s pid ] && kill -0 "$job" 2>/dev/null; do sleep 0.001; done
  pid=$(cat pid 2>/dev/null)
}
# start_receive SOURCE TARGET: tolva receive from a local source.
start_receive() {
  local args
  case $1 in
    remote) args=(--remote --datdir remote) ;;
    cdrom) args=(--cdrom --cdrom-roots "/nonexistent:$WORK/depot") ;;
  esac
  "$TOLVA" receive -q "$2" --toc dist/toc "${args[@]}" 2>>kill.err &
  job=$!
  pid=$job
}

# kill_rounds LABEL STARTER ARG: SIGKILL at random moments, within the time
# a whole run takes here, and started again each time ("STARTER ARG TARGET"
# starts one run); after each kill what is left is checked, each round
# ends byte-identical, and a last run completes what the last kill left.
kill_rounds() {
  local label=$1 starter=$2 arg=$3 style=receive_method t=$1-kill start span first_span
  [ "$arg" = raw_method ] && style=raw_method
  rm -rf "$t-time"
  start=$(date +%s%3N)
  $starter "$arg" "$t-time"
  wait "$job" || fail "$label: the timing run failed"
  span=$(($(date +%s%3N) - start + 1))
  first_span=$span
  same_tree src "$t-time" "${names[@]}" || fail "$label: the timing run is not identical"
  kills=0 runs=0 mid=0 rounds=1
  rm -rf "$t"
  # Until enough kills, and enough of them while data moved (a loaded
  # machine puts many before the first byte), within a bound of runs.
  while { [ "$kills" -lt "$KILLS" ] || [ "$mid" -lt $((KILLS / 4)) ]; } &&
    [ "$runs" -lt $((KILLS * 10)) ]; do
    runs=$((runs + 1))
    $starter "$arg" "$t"
    delay=$((RANDOM * span / 32768))
    sleep "$(printf '%d.%03d' $((delay / 1000)) $((delay % 1000)))"
    kill -9 "$pid" 2>/dev/null
    wait "$job"
    rc=$?
    if [ "$rc" -eq 0 ]; then
      # Finished before the kill: a round is over.
      same_tree src "$t" "${names[@]}" || fail "$label round $rounds: not identical"
      rounds=$((rounds + 1))
      rm -rf "$t"
      span=$((span * 3 / 4 + 1))
      continue
    fi
    [ "$rc" -eq 137 ] || fail "$label: a killed run exited $rc, expected 137"
    kills=$((kills + 1))
    check_left $style "$t" "after a kill"
    if [ "$have" -eq "$total" ]; then
      # Killed after the last byte (verifying, moving into place): the
      # resume finishes it, and the next round starts from nothing, so that
      # the kills keep landing while data moves.
      $starter "$arg" "$t"
      wait "$job" || fail "$label round $rounds: the run after a kill past the last byte failed"
      same_tree src "$t" "${names[@]}" || fail "$label round $rounds: not identical"
      rounds=$((rounds + 1))
      rm -rf "$t"
    elif [ "$have" -gt 0 ]; then
      mid=$((mid + 1))
    elif [ "$have" -eq 0 ] && [ "$span" -lt $((first_span * 4)) ]; then
      # Killed before any data: the delays follow the runs' pace.
      span=$((span * 5 / 4 + 1))
    fi
  done
  rm -rf "$ZEL_WORK_DIR/mstat"
  $starter "$arg" "$t"
  wait "$job"
  rc=$?
  check_complete $style "$t" "$label: resume after $kills kills" ""
  echo "$label: $kills kills ($mid while data moved) in $runs runs, $rounds rounds;" \
    "a full run takes ~${span} ms"
  [ "$kills" -ge "$KILLS" ] || fail "$label: only $kills kills"
  [ "$mid" -ge $((KILLS / 4)) ] || fail "$label: only $mid kills landed while data moved"
}

for method in receive_method raw_method; do
  rm -rf "$ZEL_WORK_DIR/mstat"

  # Started without a gateway: no key, permanent.
  out=$(env -u ZEL_STREAM_KEY -u ZEL_GATEWAY_FD "$EXAMPLES/$method" $method-nokey 2>&1)
  rc=$?
  expect_rc 1 "$method without a gateway"
  "$EXAMPLES/$method" >/dev/null 2>&1
  rc=$?
  expect_rc 2 "$method without TARGET"

  # Connection dropped mid-data: resumable; the resume completes.
  serve $method $method-drop --drop-after-bytes 1000000
  expect_rc 75 "$method, connection dropped"
  check_left $method $method-drop "after a dropped connection"
  [ "$have" -gt 0 ] || fail "$method: nothing kept from before the connection dropped"
  serve $method $method-drop
  check_complete $method $method-drop "resume after a dropped connection" $((total - have))

  # An error status from the gateway: permanent; run against a gateway
  # that serves, it resumes.
  rm -rf "$ZEL_WORK_DIR/mstat"
  serve $method $method-fail --fail-after-blocks 20
  expect_rc 1 "$method, gateway error status"
  expect_err "status 5" "$method, gateway error status"
  check_left $method $method-fail "after an error status"
  [ "$have" -ge $((20 * block - block)) ] || fail "$method: $have bytes kept of 20 blocks sent"
  serve $method $method-fail
  check_complete $method $method-fail "resume after an error status" $((total - have))

  # SIGINT while the gateway is slow: stops with the resumable status.
  rm -f pid
  "$TOLVA" gateway serve dist -q --block-size "$block" --slow-ms 200 -- \
    sh -c 'echo $$ > pid; exec "$0" "$1"' "$EXAMPLES/$method" $method-int >/dev/null 2>int.err &
  job=$!
  while [ ! -s pid ] && kill -0 "$job" 2>/dev/null; do sleep 0.01; done
  sleep 1
  kill -INT "$(cat pid)"
  wait "$job"
  rc=$?
  err=$(cat int.err)
  expect_rc 75 "$method, SIGINT"
  check_left $method $method-int "after SIGINT"
  rm -rf "$ZEL_WORK_DIR/mstat"
  serve $method $method-int
  check_complete $method $method-int "resume after SIGINT" ""

  kill_rounds $method start_gateway_method $method
done

# The receive library's local sources that the receive kill test leaves
# out, through tolva receive: the depots of remote.dir (kind 7) and the
# CD-ROM roots (kind 6).
"$TOLVA" dist new dist-depot --id m1 --depot depot src/a.bin src/b.bin src/c.bin >/dev/null ||
  fail "dist new --depot"
mkdir -p remote && printf '# depots\n%s\n' "$WORK/depot" >remote/remote.dir
for source in remote cdrom; do
  kill_rounds "receive-$source" start_receive $source
done

if grep -hE 'Sanitizer|runtime error:' kill.err int.err 2>/dev/null | grep -q .; then
  fail "sanitizer reports: $(grep -hE 'Sanitizer|runtime error:' kill.err int.err | head -3)"
fi
finish
