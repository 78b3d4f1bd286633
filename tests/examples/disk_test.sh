#!/usr/bin/env bash
# The receive library's method (examples/receive_method.c) started by the
# gateway, into a target on a small tmpfs that fills: refused before the
# first byte with the bytes needed and free, nothing complete lost, and a
# resume once space is freed; a disk that fills while data arrives. Then
# two methods receiving into one target at once: one is told the target is
# in use by the other's process, the other completes.
# Needs root for the tmpfs; without it the disk cases are skipped, saying
# why. Usage: disk_test.sh TOLVA EXAMPLES-BUILD-DIR WORKDIR
TOLVA=$1
EXAMPLES=$2
WORK=$3
# shellcheck source=../receive/lib.sh
. "$(dirname "$0")/../receive/lib.sh"

block=65536
make_files src a.bin:2500000 b.bin:2500000 c.bin:1000000
names=(a.bin b.bin c.bin)
total=6000000
"$TOLVA" dist new dist --id f1 src/a.bin src/b.bin src/c.bin >/dev/null || fail "dist new"

# serve TARGET [GATEWAY-OPTIONS...]: one session of receive_method.
serve() {
  local target=$1
  shift
  rm -f report.json
  "$TOLVA" gateway serve dist -q --block-size "$block" --report report.json "$@" -- \
    "$EXAMPLES/receive_method" "$target" >"$WORK/.out" 2>"$WORK/.err"
  rc=$?
  out=$(cat "$WORK/.out")
  err=$(cat "$WORK/.err")
}

# fill DIR LEAVE: a ballast file that leaves about LEAVE bytes free.
fill() {
  local avail
  avail=$(($(stat -f -c '%a * %S' "$1")))
  if [ "$avail" -gt "$2" ]; then
    head -c $((avail - $2)) /dev/zero >"$1/ballast" 2>/dev/null
  fi
}

small=$WORK/small
mkdir -p "$small"
if [ "$(id -u)" -ne 0 ]; then
  echo "SKIP full disk: needs root to mount a tmpfs (running as uid $(id -u))"
elif ! mount -t tmpfs -o size=8m tmpfs "$small" 2>mount.err; then
  echo "SKIP full disk: cannot mount a tmpfs here: $(cat mount.err)"
else
  trap 'umount -l "$small" 2>/dev/null' EXIT
  t=$small/t

  # Two segments complete, the third partial.
  serve "$t" --drop-after-bytes 5200000
  expect_rc 75 "connection dropped after two segments"
  same_tree src "$t" a.bin b.bin || fail "the first two segments are not complete"
  part=$(stat -c %s "$t/.partial/c.bin" 2>/dev/null || echo 0)
  [ "$part" -eq 200000 ] || fail "c.bin: $part bytes in the partial area, expected 200000"

  # The disk fills: refused before the first byte, naming what it needs.
  fill "$small" 300000
  serve "$t"
  expect_rc 1 "no room for the rest"
  expect_err "800000 bytes needed" "no room for the rest"
  expect_err " free" "no room for the rest"
  [ "$(jq '[.sessions[].sent.bytes] | add // 0' report.json)" -eq 0 ] ||
    fail "no room: the gateway sent data all the same"
  same_tree src "$t" a.bin b.bin || fail "no room: a complete segment was lost"
  [ "$(stat -c %s "$t/.partial/c.bin")" -eq 200000 ] || fail "no room: the partial file changed"

  # Space freed: the resume fetches only what is missing.
  rm -f "$small/ballast"
  serve "$t"
  expect_rc 0 "resume after space was freed"
  same_tree src "$t" "${names[@]}" || fail "resume after space was freed: not identical"
  sent=$(sent report.json)
  [ "$sent" -le 800000 ] || fail "resume after space was freed: sent $sent bytes for 800000"

  # The disk fills while data arrives (after the check before the first
  # byte): the write fails, what is there stays a prefix, and the run
  # after space is freed completes.
  t2=$small/t2
  rm -rf "$t"
  rm -f pid
  "$TOLVA" gateway serve dist -q --block-size "$block" --slow-ms 20 -- \
    sh -c 'echo $$ > pid; exec "$0" "$1"' "$EXAMPLES/receive_method" "$t2" >/dev/null 2>fill.err &
  job=$!
  for _ in $(seq 500); do [ -s "$t2/.partial/a.bin" ] && break; sleep 0.01; done
  fill "$small" 0
  wait "$job"
  rc=$?
  err=$(cat fill.err)
  expect_rc 1 "disk full while data arrives"
  expect_err "No space left on device" "disk full while data arrives"
  part=$(stat -c %s "$t2/.partial/a.bin" 2>/dev/null || echo 0)
  cmp -s -n "$part" src/a.bin "$t2/.partial/a.bin" || fail "disk full: the partial file is no prefix"
  rm -f "$small/ballast"
  serve "$t2"
  expect_rc 0 "resume after the disk filled"
  same_tree src "$t2" "${names[@]}" || fail "resume after the disk filled: not identical"
  umount -l "$small" && trap - EXIT
fi

# Two methods into one target at once: the second is refused with the
# first's process id; the first completes.
rm -f pid
"$TOLVA" gateway serve dist -q --block-size "$block" --slow-ms 10 -- \
  sh -c 'echo $$ > pid; exec "$0" "$1"' "$EXAMPLES/receive_method" shared >/dev/null 2>first.err &
job=$!
for _ in $(seq 500); do [ -s shared/.partial/.lock ] && break; sleep 0.01; done
first=$(cat pid)
serve shared
expect_rc 1 "a second receive into a target in use"
expect_err "is in use by process $first" "a second receive into a target in use"
wait "$job" || fail "the first receive into the shared target failed: $(cat first.err)"
same_tree src shared "${names[@]}" || fail "shared target: not identical"

finish
