#!/usr/bin/env bash
# tolva gateway against real endpoint methods (channel_method) over its
# channel: resume offsets, write-back framing, faults, reports, and many
# methods at once on one listening gateway.
# Usage: gateway_test.sh TOLVA CHANNEL_METHOD WORKDIR [LOAD_METHODS]
set -u

TOLVA=$1
METHOD=$2
WORK=$3
LOAD=${4:-200}
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1
unset ZEL_GATEWAY_FD ZEL_GATEWAY_SOCKET ZEL_STREAM_KEY
export ZEL_GATEWAY_TIMEOUT=20000

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
# serve OUTPREFIX GATEWAY-ARGS... -- METHOD-ARGS...: stdout/stderr/status kept
serve() {
  local name=$1
  shift
  timeout 60 "$TOLVA" gateway serve dist "$@" >"$name.out" 2>"$name.err"
  rc=$?
  out=$(cat "$name.out")
  err=$(cat "$name.err")
  if grep -qE 'Sanitizer|runtime error:' "$name.err"; then fail "$name: sanitizer report: $err"; fi
}
expect_rc() { [ "$rc" -eq "$1" ] || fail "$2: status $rc, expected $1 (stderr: $err)"; }
expect_out() { [[ "$out" == *"$1"* ]] || fail "$2: stdout lacks '$1'; got: $out"; }
expect_err() { [[ "$err" == *"$1"* ]] || fail "$2: stderr lacks '$1'; got: $err"; }
# The message types of a trace, in order, as "recv 20,send 21,...".
trace_types() { awk '$1 == "trace:" { printf "%s%s %s", sep, $2, $3; sep="," }' "$1.err"; }

head -c 300 /dev/urandom >a
head -c 200000 /dev/urandom >b
: >empty
head -c 2500 /dev/urandom >w2500
"$TOLVA" dist new dist --id D1 a b empty >/dev/null || fail "dist new"

# ---- reading -------------------------------------------------------------

# Everything, in the TOC's order; the TOC travels once, with the first read.
serve all --trace --report all.json --block-size 4096 -- "$METHOD" fetch all.data
expect_rc 0 "fetch all"
cat a b empty | cmp -s - all.data || fail "fetch all: data differs"
[ "$(grep -c ' start ' all.err)" -eq 1 ] || fail "fetch all: not exactly one start: $err"
expect_out "bytes 200300" "fetch all"
grep -q '"transfers":1' all.json || fail "fetch all: report: $(cat all.json)"

# Resume: offset 100 on the 300-byte segment sends its last 200 bytes; a
# segment whose offset is its size sends nothing.
serve resume --block-size 64 -- "$METHOD" fetch resume.data a=100 b=200000
expect_rc 0 "resume"
tail -c 200 a | cmp -s - resume.data || fail "resume: data differs"
expect_err "a 1: 100-300" "resume report"
[[ "$err" != *"b 1:"* ]] || fail "resume: sent bytes of a complete segment: $err"

# An error status from the gateway ends the transfer: status 5 gives -5.
serve failing --fail-after-blocks 2 --block-size 100 -- "$METHOD" fetch failing.data
expect_rc 3 "fail after blocks"
expect_out "result -5" "fail after blocks"
head -c 200 a | cmp -s - failing.data || fail "fail after blocks: the first 200 bytes differ"

# A dropped connection: exactly N data bytes arrive, then the channel fails.
serve dropped --drop-after-bytes 1000 --block-size 300 --report dropped.json -- "$METHOD" fetch dropped.data
expect_rc 3 "drop after bytes"
expect_out "result -121" "drop after bytes"
cat a b | head -c 1000 | cmp -s - dropped.data || fail "drop after bytes: data differs"
grep -q '"end":"dropped on request after 1000 bytes"' dropped.json || fail "dropped: $(cat dropped.json)"

# A segment file cut short after the gateway sized it: the blocks before
# the failed read arrive (they were gathered for one write with it), then
# status 4 gives -4, and the report has exactly the blocks that went out.
mkdir -p cut && head -c 5000 /dev/urandom >cut/c1 && head -c 5000 /dev/urandom >cut/c2
cat cut/c1 >cut.expected && head -c 2000 cut/c2 >>cut.expected
"$TOLVA" dist new dist-cut --id D3 cut/c1 cut/c2 >/dev/null || fail "dist new, cut"
timeout 60 "$TOLVA" gateway serve dist-cut --socket cut.sock --max-sessions 1 --block-size 1000 \
  --report cut.json >cut.out 2>cut.err &
gwc=$!
for _ in $(seq 100); do [ -S cut.sock ] && break; sleep 0.05; done
truncate -s 2500 dist-cut/c2
ZEL_GATEWAY_SOCKET=$PWD/cut.sock timeout 60 "$METHOD" fetch cut.data >cut.method 2>&1
rc=$?
wait "$gwc" || fail "cut: the gateway's status $?: $(cat cut.err)"
[ "$rc" -eq 3 ] && grep -q "result -4" cut.method || fail "cut: status $rc: $(cat cut.method)"
cmp -s cut.expected cut.data || fail "cut: the data before the failed read differs"
[ "$(jq -c '.sessions[0] | [.sent.bytes, .sent.blocks, ([.segments[].ranges[] | .to - .from] | add)]' cut.json)" = "[7000,7,7000]" ] ||
  fail "cut: report $(cat cut.json)"

# Segment files are looked at when a transfer reads them, not when the
# gateway starts: one changed after `dist new` ends the transfer with status
# 4 where its read fails, after the bytes before it; one grown is sent as
# large as the toc says. A FIFO in a segment's place fails, it does not
# block the gateway.
# case | what is done to c2 | status | bytes that arrive (from c1 c2)
while IFS='|' read -r name change want_rc want_bytes; do
  rm -rf late && mkdir late && head -c 5000 /dev/urandom >late/c1 && head -c 5000 /dev/urandom >late/c2
  "$TOLVA" dist new dist-late --id D4 late/c1 late/c2 >/dev/null || fail "dist new, $name"
  cat late/c1 late/c2 | head -c "$want_bytes" >late.expected
  (cd dist-late && eval "$change")
  timeout 20 "$TOLVA" gateway serve dist-late --block-size 1000 -- "$METHOD" fetch late.data \
    >late.out 2>late.err
  rc=$?
  [ "$rc" -eq "$want_rc" ] || fail "$name: status $rc, expected $want_rc: $(cat late.out late.err)"
  if [ "$want_rc" -ne 0 ]; then grep -q "result -4" late.out || fail "$name: $(cat late.out)"; fi
  cmp -s late.expected late.data || fail "$name: the bytes that arrived differ"
  rm -rf dist-late
done <<'CASES'
missing|rm c2|3|5000
shorter|truncate -s 2500 c2|3|7000
a directory|rm c2 && mkdir c2|3|5000
a FIFO|rm c2 && mkfifo c2|3|5000
longer|head -c 100 /dev/urandom >>c2|0|10000
CASES

# ---- what the session line and the report say --------------------------------

# A read sends nothing back: the line has no "received" part. --quiet
# leaves the session line out.
[[ "$(cat resume.err)" != *received* ]] || fail "resume: the line names nothing received: $(cat resume.err)"
serve quiet --quiet -- "$METHOD" fetch quiet.data
expect_rc 0 "quiet"
[ -z "$err" ] || fail "quiet: stderr: $err"
# A blank in a segment id: quoted in the line, whole in the report.
mkdir spaced && head -c 500 /dev/urandom >"spaced/x y"
"$TOLVA" dist new dist-spaced --id D2 "spaced/x y" >/dev/null || fail "dist new, a blank in a name"
timeout 60 "$TOLVA" gateway serve dist-spaced --report spaced.json -- "$METHOD" fetch spaced.data \
  >spaced.out 2>spaced.err
rc=$? err=$(cat spaced.err)
expect_rc 0 "a blank in a segment id"
expect_err '"x y" 1: 0-500' "a blank in a segment id"
[ "$(jq -c '.sessions[0].segments[0] | [.id, .version]' spaced.json)" = '["x y","1"]' ] ||
  fail "a blank in a segment id: report $(cat spaced.json)"
# A method gone while the gateway waits for its credit (one block in
# flight; stopped, then killed): the ranges reported add up to the bytes
# sent.
ZEL_GATEWAY_WINDOW=1 "$TOLVA" gateway serve dist --slow-ms 2 --block-size 1000 --report killed.json \
  -- "$METHOD" fetch killed.data >killed.out 2>killed.err &
gwk=$!
sleep 0.2
method=$(pgrep -P "$gwk")
[ -n "$method" ] && kill -STOP "$method" && sleep 0.1 && kill -KILL "$method"
wait "$gwk"
sent=$(jq '.sessions[0].sent.bytes' killed.json)
ranges=$(jq '[.sessions[0].segments[].ranges[] | .to - .from] | add // 0' killed.json)
[ "$sent" -gt 0 ] && [ "$sent" = "$ranges" ] || fail "killed method: sent $sent, ranges $ranges: $(cat killed.json)"

# The line names at most 20 segments and counts the rest, which the report
# names; at 20 it names them all.
# case | files | --report | what the line ends with
while IFS='|' read -r name files report want; do
  rm -rf lined dist-lined && mkdir lined
  for i in $(seq -w "$files"); do printf '%s' "$i" >"lined/s$i"; done
  "$TOLVA" dist new dist-lined --id L lined/* >/dev/null || fail "dist new, $name"
  timeout 60 "$TOLVA" gateway serve dist-lined ${report:+--report lined.json} -- "$METHOD" \
    fetch lined.data >lined.out 2>lined.err
  rc=$? err=$(cat lined.err)
  expect_rc 0 "$name"
  [ "$(grep -o '; s[0-9]* 1: ' lined.err | wc -l)" -eq 20 ] || fail "$name: not 20 segments named: $err"
  [[ "$err" == *"$want" ]] || fail "$name: the line does not end with '$want': $err"
  if [ -n "$report" ]; then
    [ "$(jq '.sessions[0].segments | length' lined.json)" -eq "$files" ] || fail "$name: $(cat lined.json)"
  fi
done <<'CASES'
at the bound|20||; s20 1: 0-2
one over|21||; s20 1: 0-2; and 1 more segment (--report FILE lists all)
many over, with a report|45|yes|; s20 1: 0-2; and 25 more segments (all in the --report file)
CASES

# ---- starting the method while the distribution loads ----------------------

# The method is started before the toc is loaded whole. A load that fails
# after that stops it: the run ends with the message and status a gateway
# that starts no method gives (one listening), and the method does nothing
# more (it would leave a file).
while IFS='|' read -r name change; do
  rm -rf dist-bad && cp -r dist dist-bad && (cd dist-bad && eval "$change")
  timeout 10 "$TOLVA" gateway serve dist-bad --socket bad.sock >/dev/null 2>bad.listening
  timeout 10 "$TOLVA" gateway serve dist-bad -- sh -c "sleep 1; : >'ran $name'" >/dev/null 2>bad.err
  rc=$? err=$(cat bad.err)
  expect_rc 1 "$name"
  [ -s bad.listening ] && [ "$err" = "$(cat bad.listening)" ] ||
    fail "$name: '$err', listening: '$(cat bad.listening)'"
done <<'CASES'
a toc cut short|truncate -s 100 toc
toc.sig a directory|mkdir toc.sig
CASES
# A method that exits at once, before a distribution of many entries has
# loaded: its status, and a session refused for want of a hello.
mkdir -p manyfiles && (cd manyfiles && seq -f 'e%g' 4000 | xargs touch)
"$TOLVA" dist new dist-many --id M manyfiles/* >/dev/null || fail "dist new, many entries"
timeout 60 "$TOLVA" gateway serve dist-many -- sh -c 'exit 7' >/dev/null 2>early.err
rc=$? err=$(cat early.err)
expect_rc 7 "a method that exits at once"
[ "$err" = "tolva gateway: session 0 refused (no hello): sent 0 bytes in 0 blocks" ] ||
  fail "a method that exits at once: $err"
sleep 1
[ -z "$(find . -maxdepth 1 -name 'ran *')" ] || fail "a method kept running after a failed load: $(ls ran*)"

# ---- writing back ----------------------------------------------------------

# 1000-byte blocks: a 2500-byte output is 1000, 1000, 500, each with its
# reply, then end of data.
serve wb --trace --store store --block-size 1000 -- "$METHOD" send w2500
expect_rc 0 "write back"
cmp -s w2500 store/session-1-1 || fail "write back: stored data differs"
[ "$(trace_types wb)" = "recv 1,send 2,recv 20,send 21,recv 11,send 21,recv 11,send 21,recv 11,send 21,recv 23" ] ||
  fail "write back: messages $(trace_types wb)"
[ "$(awk '$3 == 11 { printf "%s ", $NF }' wb.err)" = "1000 1000 500 " ] || fail "write back: block lengths: $err"

# An empty output: the announcement and end of data only.
serve wbempty --trace --store store-empty -- "$METHOD" send empty
expect_rc 0 "empty write back"
[ "$(trace_types wbempty)" = "recv 1,send 2,recv 20,send 21,recv 23" ] ||
  fail "empty write back: messages $(trace_types wbempty)"
[ -f store-empty/session-1-1 ] && [ ! -s store-empty/session-1-1 ] || fail "empty write back: stored file"

# -3 to the second data block; -2 to the announcement. Either way the
# method sees the code and ends the output.
serve rejectblock --trace --store store-r --reject-block 2:3 --block-size 1000 -- "$METHOD" send w2500
expect_rc 3 "reject block"
expect_out "result -3" "reject block"
[ "$(trace_types rejectblock | tr ',' '\n' | tail -1)" = "recv 23" ] || fail "reject block: no end of data"
[ "$(stat -c %s store-r/session-1-1)" -eq 1000 ] || fail "reject block: stored a rejected block"
serve rejectbegin --reject-begin 2 -- "$METHOD" send w2500
expect_rc 3 "reject begin"
expect_out "block-size -2" "reject begin"

# ---- the same through net streams -------------------------------------------

export ZEL_WORK_DIR=$WORK/endpoint
mkdir -p "$ZEL_WORK_DIR"
head -c 300 /dev/urandom >f300
# Reading: the TOC travels with the first read only; status 5 gives -5.
serve sread --trace --block-size 1000 -- "$METHOD" stream-read sread.data
expect_rc 0 "stream read"
cat a b empty | cmp -s - sread.data || fail "stream read: data differs"
[ "$(grep -c ' start ' sread.err)" -eq 1 ] || fail "stream read: not exactly one start"
serve sfail --fail-after-blocks 1 -- "$METHOD" stream-read sfail.data
expect_out "result -5" "stream read, error status"
# Writing: 1000-byte blocks, a 2500-byte write.
serve swrite --trace --store s-store --block-size 1000 -- "$METHOD" stream-write 2500
expect_rc 0 "stream write"
expect_out "write 2500 end 0" "stream write"
[ "$(trace_types swrite)" = "recv 1,send 2,recv 20,send 21,recv 11,send 21,recv 11,send 21,recv 11,send 21,recv 23" ] ||
  fail "stream write: messages $(trace_types swrite)"
[ "$(stat -c %s s-store/session-1-1)" -eq 2500 ] || fail "stream write: stored size"
serve swrite3 --reject-block 1:3 --block-size 1000 -- "$METHOD" stream-write 2500
expect_out "result -3" "stream write, -3 to a block"
serve swrite2 --trace --reject-begin 2 -- "$METHOD" stream-write 2500
expect_out "result -2" "stream write, -2 to the announcement"
[ "$(trace_types swrite2)" = "recv 1,send 2,recv 20,send 21,recv 23" ] ||
  fail "stream write -2: messages $(trace_types swrite2)"
# Sending files: offset 100 of 300 bytes sends the last 200; an empty file
# sends the announcement and end of data only.
serve ssend --store ss-store -- "$METHOD" stream-send f300 100
expect_rc 0 "send file from offset"
tail -c 200 f300 | cmp -s - ss-store/session-1-1 || fail "send file from offset: stored data differs"
serve sempty --trace --store se-store -- "$METHOD" stream-send empty 0
expect_rc 0 "send empty file"
[ "$(trace_types sempty)" = "recv 1,send 2,recv 20,send 21,recv 23" ] ||
  fail "send empty file: messages $(trace_types sempty)"
unset ZEL_WORK_DIR

# ---- the command line ------------------------------------------------------

serve status -- sh -c 'exit 7'
expect_rc 7 "exit status of the program"
# Argument errors exit 2 and point at --help, before anything is served.
while IFS='|' read -r what args; do
  # shellcheck disable=SC2086
  serve usage $args
  expect_rc 2 "$what"
  expect_err "Run 'tolva gateway serve --help'" "$what"
done <<'EOF'
no socket, no program|--trace
socket and program|--socket x.sock -- true
block size 0|--block-size 0 -- true
block size past the largest|--block-size 16777217 -- true
reject-block without a colon|--reject-block 3 -- true
reject-block code 0|--reject-block 1:0 -- true
reject-block trailing text|--reject-block 1:2x -- true
negative store bound|--store-max-bytes -1 -- true
no concurrent sessions|--max-concurrent 0 --socket x.sock
EOF
# A missing distribution is named as such, not as a missing toc.
timeout 10 "$TOLVA" gateway serve nosuchdir -- true >/dev/null 2>nosuchdir.err
rc=$? err=$(cat nosuchdir.err)
expect_rc 1 "missing distribution"
expect_err 'cannot read the distribution directory "nosuchdir": No such file or directory' "missing distribution"
"$TOLVA" dist new bad --id X a a >/dev/null 2>&1 && fail "dist new accepted two files of one name"

# ---- many methods at once -----------------------------------------------------

# LOAD methods connect to one listening gateway; each receives everything
# and writes it back, and every output must equal the distribution's data.
sock=$WORK/gw.sock
timeout 120 "$TOLVA" gateway serve dist --socket "$sock" --max-sessions "$LOAD" --store load \
  --block-size 8192 --report load.json >load.out 2>load.err &
gw=$!
for _ in $(seq 100); do [ -S "$sock" ] && break; sleep 0.05; done
pids=()
for i in $(seq "$LOAD"); do
  ZEL_GATEWAY_SOCKET=$sock "$METHOD" echo >"load.$i.out" 2>&1 &
  pids+=($!)
done
bad=0
for p in "${pids[@]}"; do wait "$p" || bad=$((bad + 1)); done
wait "$gw" || fail "load: the gateway's status $?: $(tail -5 load.err)"
[ "$bad" -eq 0 ] || fail "load: $bad methods failed"
cat a b empty >expected
n=0
for f in load/session-*; do
  cmp -s expected "$f" || fail "load: $f differs"
  n=$((n + 1))
done
[ "$n" -eq "$LOAD" ] || fail "load: $n outputs, expected $LOAD"
[ "$(grep -c 'closed: sent 200300 bytes' load.err)" -eq "$LOAD" ] ||
  fail "load: not every session sent everything once: $(grep -v 'closed: sent 200300 bytes' load.err | head -3)"

if [ "$failures" -gt 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all gateway checks passed"
