#!/usr/bin/env bash
# tolva gateway serve under load it must survive: many short sessions, a
# crowd of silent and half-open connections, too few descriptors, write-back
# past its bounds, and files planted where it writes.
# Usage: limits_test.sh TOLVA CHANNEL_METHOD GATEWAY_CLIENT WORKDIR [SESSIONS [sanitized]]
set -u

TOLVA=$1
METHOD=$2
CLIENT=$3
WORK=$4
SESSIONS=${5:-100000}
BUILD=${6:-plain}
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1
unset ZEL_GATEWAY_FD ZEL_GATEWAY_SOCKET ZEL_STREAM_KEY
export ZEL_GATEWAY_TIMEOUT=20000

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
sock=$WORK/gw.sock
gw=
# start_gateway NAME ARGS...: a listening gateway in the background.
start_gateway() {
  local name=$1
  shift
  rm -f "$sock"
  # Not under timeout: the tests read this very process's memory and CPU
  # time (ctest bounds the whole script).
  "$TOLVA" gateway serve dist --socket "$sock" "$@" >"$name.out" 2>"$name.err" &
  gw=$!
  for _ in $(seq 100); do [ -S "$sock" ] && return; sleep 0.05; done
  fail "$name: the gateway did not listen: $(cat "$name.err")"
}
stop_gateway() {
  kill -TERM "$gw" 2>/dev/null
  wait "$gw" || fail "$1: the gateway's status $?: $(tail -3 "$1.err")"
  if grep -qE 'Sanitizer|runtime error:' "$1.err"; then fail "$1: sanitizer report: $(head -5 "$1.err")"; fi
}
# fetch_ok NAME: a method reads the whole distribution from the gateway.
fetch_ok() {
  ZEL_GATEWAY_SOCKET=$sock timeout 30 "$METHOD" fetch "$1.data" >"$1.method" 2>&1 &&
    cmp -s expected "$1.data" || fail "$1: a method could not read the distribution: $(cat "$1.method")"
}

head -c 300 /dev/urandom >a
head -c 70000 /dev/urandom >b
cat a b >expected
"$TOLVA" dist new dist --id D1 a b >/dev/null || fail "dist new"

# ---- many short sessions -----------------------------------------------------

# Each session's thread is joined when it ends: the gateway's memory stays
# flat over SESSIONS sessions (a hello, a TOC request, close).
start_gateway churn --quiet
"$CLIENT" churn "$sock" "$gw" "$SESSIONS" >churn.txt 2>&1 ||
  fail "churn: $SESSIONS sessions: $(cat churn.txt)"
fetch_ok churn
stop_gateway churn
echo "churn: $SESSIONS sessions: $(cat churn.txt)"

# ---- crowds -------------------------------------------------------------------

# 2000 silent and 1000 half-open connections: methods still get served,
# and each crowd connection is closed (past --max-pending, or at the hello
# deadline) without the gateway spinning.
ulimit -n "$(ulimit -Hn)"
start_gateway crowd --quiet --hello-timeout-ms 2000
"$CLIENT" crowd "$sock" "$gw" 2000 1000 20 >crowd.txt 2>&1 &
crowd=$!
for _ in $(seq 200); do grep -q ready crowd.txt && break; sleep 0.05; done
for i in 1 2 3; do fetch_ok "crowd-$i"; done
wait "$crowd" || fail "crowd: not every connection was closed: $(cat crowd.txt)"
stop_gateway crowd
echo "crowd: $(tail -1 crowd.txt)"

# Out of descriptors: the accept loop backs off instead of spinning, and
# makes room by closing the connection that waited longest for its hello.
# (Not under the sanitizers: their runtime checks memory through a pipe.)
if [ "$BUILD" != sanitized ]; then
  (
    ulimit -n 64
    exec "$TOLVA" gateway serve dist --socket "$sock" --quiet --hello-timeout-ms 1000 \
      >emfile.out 2>emfile.err
  ) &
  gw=$!
  for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
  "$CLIENT" crowd "$sock" "$gw" 300 0 30 >emfile.txt 2>&1 &
  crowd=$!
  for _ in $(seq 200); do grep -q ready emfile.txt && break; sleep 0.05; done
  fetch_ok emfile
  wait "$crowd" || fail "out of descriptors: $(cat emfile.txt)"
  cpu=$(sed -n 's/.*cpu-ms \([0-9]*\).*/\1/p' emfile.txt)
  [ "${cpu:-99999}" -lt 3000 ] || fail "out of descriptors: the gateway spun: $(cat emfile.txt)"
  stop_gateway emfile
  echo "out of descriptors: $(tail -1 emfile.txt)"
fi

# ---- write-back bounds and planted links ----------------------------------------

# 1000-byte blocks, at most 2500 bytes and 2 outputs a session: a block
# longer than announced gets -6, one past the bytes -7, a third output -7;
# a 16 MiB block is refused without ending the session. Data after a
# refused announcement gets -1.
mkdir -p store
echo precious >victim
echo precious >victim2
ln -s ../victim store/session-1-1
ln -s victim2 report.json
start_gateway wb --store store --block-size 1000 --store-max-bytes 2500 --store-max-outputs 2 \
  --report report.json
"$CLIENT" writeback "$sock" 3 1000 2000 1000 >wb.txt 2>&1 || fail "write-back: $(cat wb.txt)"
"$CLIENT" writeback "$sock" 1 16777216 10 >wb16.txt 2>&1 || fail "16 MiB block: $(cat wb16.txt)"
stop_gateway wb
[ "$(tr '\n' ' ' <wb.txt)" = "begin 1000 data 1000 data -6 data 1000 begin 1000 data -7 data -6 data -7 begin -7 data -1 data -1 data -1 " ] ||
  fail "write-back bounds: replies $(tr '\n' ' ' <wb.txt)"
[ "$(tr '\n' ' ' <wb16.txt)" = "begin 1000 data -6 data 10 " ] || fail "16 MiB block: replies $(tr '\n' ' ' <wb16.txt)"
[ "$(cat victim)" = precious ] || fail "write-back followed a planted link"
[ -f store/session-1-1 ] && [ ! -L store/session-1-1 ] && [ "$(stat -c %s store/session-1-1)" -eq 2000 ] ||
  fail "write-back: store/session-1-1 is not the 2000 bytes taken"
[ "$(cat victim2)" = precious ] || fail "the report followed a planted link"
[ ! -L report.json ] && [ "$(jq '.sessions | length' report.json)" = 2 ] &&
  [ "$(jq '.received.bytes' report.json)" = 2010 ] || fail "report: $(cat report.json)"
[ -z "$(find . -maxdepth 1 -name 'report.json?*')" ] || fail "report: a temporary was left"

# ---- the window -----------------------------------------------------------------

# A method that credits only once the gateway stops: the gateway never has
# more uncredited than the window, and fills it. 10000-byte blocks (10001
# with the status byte; the 300-byte segment makes one of 301): from
# version 3 a window of 35000 bytes holds three blocks, one of 5000 still
# lets one block through at a time, a window of 2 blocks stops at two
# however many bytes it allows; an older method's window is counted in
# blocks only.
start_gateway window --quiet --block-size 10000
for c in "3 1000 35000:bytes-filled" "3 1000 5000:blocks 1 bytes 10001" "3 2 1000000:blocks 2 bytes 20002" \
  "1 3 10:blocks 3 bytes 30003" "2 1 10:blocks 1 bytes 10001"; do
  args=${c%%:*} want=${c#*:}
  # shellcheck disable=SC2086
  out=$("$CLIENT" window "$sock" $args 2>&1) || fail "window $args: $out"
  [[ "$out" == *" data 70300" ]] || fail "window $args: not all the data: $out"
  if [ "$want" = bytes-filled ]; then
    most=$(echo "$out" | awk '{ print $4 }')
    [ "$most" -le 35000 ] && [ "$most" -gt $((35000 - 10001)) ] || fail "window $args: $out"
  else
    [[ "$out" == "$want data 70300" ]] || fail "window $args: $out, expected $want"
  fi
done
stop_gateway window

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all gateway limit checks passed"
