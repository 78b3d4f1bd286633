#!/usr/bin/env bash
# tolva receive end to end: every source, resuming, checksums, the progress
# descriptor, the status file and the exit statuses.
# Usage: receive_test.sh TOLVA WORKDIR
TOLVA=$1
WORK=$2
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

# A distribution of three segments (one empty), its depot and its files.
make_files src a.bin:300000 b.bin:70000 empty.bin:0
names=(a.bin b.bin empty.bin)
total=370000
run dist new dist --id d1 src/a.bin src/b.bin src/empty.bin
expect_rc 0 "dist new"
run dist new dist-depot --id d1 --depot depot src/a.bin src/b.bin src/empty.bin
expect_rc 0 "dist new --depot"

# ---- every source gives the same bytes ----------------------------------------

sources=(
  "depot:--depot depot"
  "files:--files src/a.bin src/b.bin src/empty.bin"
  "remote:--remote --datdir remote"
  "cdrom:--cdrom --cdrom-roots /nonexistent:$WORK/depot"
  "remote-cdrom:--remote-cdrom --datdir remote --cdrom-roots /nonexistent"
)
mkdir -p remote && printf '# depots\n%s\n' "$WORK/depot" >remote/remote.dir
for entry in "${sources[@]}"; do
  label=${entry%%:*}
  # shellcheck disable=SC2086
  run receive "t-$label" --toc dist/toc ${entry#*:}
  expect_rc 0 "receive from $label"
  same_tree src "t-$label" "${names[@]}"
  # Off a terminal, stdout holds nothing but the result line.
  [ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] || fail "$label: more than the result line: $out"
  expect_out "Fetched 361.3 KiB in" "$label result line"
  expect_out "3 of 3 segments complete and verified" "$label result line"
  [ ! -e "t-$label/.partial" ] || fail "$label: partial area left behind"
done

# The finished status file holds the totals; a second run fetches nothing.
run status show d1 --json
expect_rc 0 "status show"
[ "$(jq -r '.[0].state' <<<"$out")" = finished ] || fail "status not finished: $out"
[ "$(jq -r '.[0].received' <<<"$out")" = "$total" ] || fail "c_len is not the total: $out"
[ "$(jq -r '.[0].total' <<<"$out")" = "$total" ] || fail "t_len is not the total: $out"
# The status file names the target the data went to, as an absolute path.
[ "$(jq -r '.[0].target' <<<"$out")" = "$(realpath t-remote-cdrom)" ] || fail "no target in the status: $out"
run receive t-depot --toc dist/toc --depot depot --progress-fd 3 3>again.txt
expect_rc 0 "second receive"
expect_out "Fetched 0 B" "second receive fetches nothing"
grep -qx "segment:kept:300000:300000:a.bin" again.txt || fail "a.bin not kept: $(cat again.txt)"

# A toc file in the layout with the length prefix is read the same.
python3 -c 'import struct, sys; d = open(sys.argv[1], "rb").read(); open(sys.argv[2], "wb").write(struct.pack("<I", len(d)) + d)' \
  dist/toc with-length.toc
run receive t-with-length --toc with-length.toc --depot depot
expect_rc 0 "toc file with its length"
same_tree src t-with-length "${names[@]}"

# ---- the progress descriptor ---------------------------------------------------

run receive t-fd --toc dist/toc --depot depot --progress-fd 3 3>fd.txt
expect_rc 0 "receive --progress-fd"
head -1 fd.txt | grep -qx "start:$total:0:3:d1" || fail "start line: $(head -1 fd.txt)"
grep -qx "segment:new:300000:0:a.bin" fd.txt || fail "no new line for a.bin: $(cat fd.txt)"
grep -qx "segment:verified:70000:70000:b.bin" fd.txt || fail "b.bin not verified: $(cat fd.txt)"
grep -qE "^progress:$total:$total:100\.0:[0-9]+:0$" fd.txt || fail "no final progress line"
tail -1 fd.txt | grep -qE "^done:0:$total:$total:$total:[0-9.]+$" || fail "done line: $(tail -1 fd.txt)"
# Every line is one of the documented forms.
grep -vqE '^(start|segment|progress|error|done):' fd.txt && fail "undocumented line in: $(cat fd.txt)"

# ---- the display on a terminal ----------------------------------------------------

# Off a terminal nothing is drawn; on one (a pseudo-terminal 40 columns
# wide) one line is redrawn with carriage returns, never wider than 39.
[[ "$err" != *$'\r'* ]] || fail "progress drawn off a terminal: $err"
if command -v script >/dev/null; then
  script -qec "stty cols 40; '$TOLVA' receive t-tty --toc dist/toc --depot depot" /dev/null >tty.txt
  grep -q $'\r100%  361.3 KiB of 361.3 KiB' tty.txt || fail "no final display line: $(od -c tty.txt | head)"
  long=$(tr '\r' '\n' <tty.txt | grep -E '^[0-9]+%' | awk 'length > 39' | head -1)
  [ -z "$long" ] || fail "display line wider than the terminal: '$long'"
  grep -q "Fetched 361.3 KiB" tty.txt || fail "no result line on the terminal"
  same_tree src t-tty "${names[@]}"
fi

# ---- resuming: partial files are kept and continued ------------------------------

mkdir -p t-resume/.partial
head -c 123456 src/a.bin >t-resume/.partial/a.bin
run receive t-resume --toc dist/toc --depot depot --progress-fd 3 3>resume.txt
expect_rc 0 "resume from a partial file"
same_tree src t-resume "${names[@]}"
grep -qx "segment:resumed:300000:123456:a.bin" resume.txt || fail "not resumed at 123456"
grep -qx "start:$total:123456:3:d1" resume.txt || fail "start does not count the kept bytes"
expect_out "Fetched 240.8 KiB" "resume fetches the rest only"

# ---- checksums -------------------------------------------------------------------

# A complete file damaged on disk between runs is found and fetched again.
flip t-resume/b.bin 1000
run receive t-resume --toc dist/toc --depot depot
expect_rc 0 "refetch of a damaged complete file"
expect_err "b.bin does not match its checksum; fetching it again" "damaged complete file"
same_tree src t-resume "${names[@]}"

# A partial file damaged on disk: caught once complete, not kept.
rm t-resume/a.bin
mkdir -p t-resume/.partial
head -c 200000 src/a.bin >t-resume/.partial/a.bin
flip t-resume/.partial/a.bin 5
run receive t-resume --toc dist/toc --depot depot
expect_rc 65 "damaged partial file"
expect_err "segment a.bin: checksum mismatch: the data's SHA-256 is" "mismatch message"
expect_err "it was not kept, the next run fetches it again" "mismatch message"
[ ! -e t-resume/a.bin ] && [ ! -e t-resume/.partial/a.bin ] || fail "bad segment kept"
same_tree src t-resume b.bin empty.bin
# The status file stays open (ID.mds, beside the finished one of the
# earlier run) and holds the error.
run status show d1 --json
open_status=$(jq '[.[] | select(.state != "finished")][0]' <<<"$out")
[ "$(jq -r '.error' <<<"$open_status")" = true ] || fail "status file lacks the error: $out"
[[ "$(jq -r '.error_text' <<<"$open_status")" == *"checksum mismatch"* ]] || fail "err_msg: $out"
run receive t-resume --toc dist/toc --depot depot
expect_rc 0 "the next run fetches the bad segment again"
same_tree src t-resume "${names[@]}"

# Data damaged at the source: every run says so, nothing bad is kept.
cp -r depot depot-bad
flip depot-bad/b.bin 69999
run receive t-bad --toc dist/toc --depot depot-bad
expect_rc 65 "damaged source"
expect_err "segment b.bin: checksum mismatch" "damaged source"
same_tree src t-bad a.bin empty.bin
[ ! -e t-bad/b.bin ] || fail "a segment with a bad checksum was kept"

# ---- checksums the receiver cannot verify, and other refusals -----------------------

# A table of contents whose checksum is 20 bytes long.
"$TOLVA" props show --json dist/toc |
  jq '(.entries[] | select(.key == "j_toc") | .value[0][] | select(.key == "checksum") | .value) |= .[0:40]' \
    >short.json
"$TOLVA" props new short.toc -i short.json >/dev/null || fail "props new short.toc"
# A segment whose location would leave the target directory.
"$TOLVA" props show --json dist/toc |
  jq '(.entries[] | select(.key == "j_toc") | .value[1][] | select(.key == "location") | .value) |= "../b.bin"' \
    >escape.json
"$TOLVA" props new escape.toc -i escape.json >/dev/null || fail "props new escape.toc"
# Two segments that would be stored under one name.
"$TOLVA" props show --json dist/toc |
  jq '(.entries[] | select(.key == "j_toc") | .value[1][] | select(.key == "location") | .value) |= "a.bin"' \
    >twice.json
"$TOLVA" props new twice.toc -i twice.json >/dev/null || fail "props new twice.toc"
cases=(
  "1|tolva: error 11: Cannot open the file missing.toc.|receive t-x --toc missing.toc --depot depot"
  "1|its checksum has 20 bytes; only SHA-256 checksums (32 bytes) can be verified|receive t-x --toc short.toc --depot depot"
  "2|missing a source: run under a gateway|receive t-x --toc dist/toc"
  "2|missing --toc FILE, the distribution's toc file|receive t-x --depot depot --id d1"
  "1|no segment of the table of contents is called c.bin|receive t-x --toc dist/toc --files src/a.bin c.bin"
  "1|no file given for segment b.bin|receive t-x --toc dist/toc --files src/a.bin src/empty.bin"
  "1|the lookup in the depot directory src failed: error 182:|receive t-x --toc dist/toc --depot src"
  "1|cannot look in the depot directory no-such: No such file or directory|receive t-x --toc dist/toc --depot no-such"
  "2|--depot excludes --cdrom|receive t-x --toc dist/toc --depot depot --cdrom"
  "2|missing TARGET, the directory to receive into; and a source:|receive"
  "2|missing TARGET, the directory to receive into; and --toc FILE|receive --depot depot"
)
for c in "${cases[@]}"; do
  IFS='|' read -r want text args <<<"$c"
  # shellcheck disable=SC2086
  run $args
  expect_rc "$want" "$args"
  expect_err "$text" "$args"
done
# The work directory is checked before anything is fetched: made when its
# parent exists, refused with the real cause otherwise.
printf 'x' >not-a-dir
workdirs=(
  "0|$WORK/fresh-work|"
  "1|$WORK/no/such|is missing, and so is its parent"
  "1|$WORK/not-a-dir|is not a directory"
)
if [ "$(id -u)" -ne 0 ]; then
  mkdir -p locked && chmod 500 locked
  workdirs+=("1|$WORK/locked|Permission denied")
fi
for c in "${workdirs[@]}"; do
  IFS='|' read -r want dir text <<<"$c"
  ZEL_WORK_DIR=$dir run receive t-work --toc dist/toc --depot depot
  expect_rc "$want" "work directory $dir"
  if [ "$want" -eq 0 ]; then
    [ -d "$dir/mstat" ] || fail "work directory $dir: no status directory made"
    same_tree src t-work "${names[@]}"
  else
    expect_err "$text" "work directory $dir"
    [ ! -e t-work/a.bin ] && [ ! -e t-work/.partial/a.bin ] || fail "work directory $dir: data fetched"
  fi
  rm -rf t-work
done

# A location that climbs out of the target is refused before anything is
# fetched.
run receive t-escape --toc escape.toc --depot depot
expect_rc 1 "a location that climbs out"
expect_err '"../b.bin" cannot be a path in the target directory (path refused)' "climbing out"
[ ! -e b.bin ] && [ ! -e t-escape/a.bin ] || fail "a location ../b.bin was acted on"
run receive t-twice --toc twice.toc --depot depot
expect_rc 1 "two segments under one name"
expect_err 'segments a.bin and b.bin would both be stored as a.bin' "two segments under one name"
[ ! -e t-twice/a.bin ] || fail "two segments under one name: data fetched"

# ---- the gateway ----------------------------------------------------------------------

# Interrupted by a dropped connection: resumable, and the second session
# sends only what the first did not deliver.
run gateway serve dist --report g1.json --drop-after-bytes 150000 -- "$TOLVA" receive t-gw
expect_rc 75 "dropped connection"
expect_err "run again to resume" "dropped connection"
run status show d1 --json
[ "$(jq '[.[] | select(.state != "finished")] | length' <<<"$out")" = 1 ] || fail "status after a drop: $out"
run gateway serve dist --report g2.json -- "$TOLVA" receive t-gw --progress-fd 3 3>gw.txt
expect_rc 0 "resumed from the gateway"
same_tree src t-gw "${names[@]}"
first=$(sent g1.json)
second=$(sent g2.json)
have=$(sed -n 's/^start:[0-9]*:\([0-9]*\):.*/\1/p' gw.txt)
[ "$second" -eq $((total - have)) ] || fail "second session sent $second, $((total - have)) were missing"
[ "$((first + second))" -le $((total + 16384)) ] || fail "sent $first + $second for $total"

# An error status from the gateway is its refusal, not a lost connection:
# a permanent failure (the same request would be refused again). What
# arrived is kept, and a run against a gateway that serves resumes.
run gateway serve dist --block-size 16384 --fail-after-blocks 2 -- "$TOLVA" receive t-fail
expect_rc 1 "error status from the gateway"
expect_err "segment a.bin: the gateway failed on purpose (an injected fault) (error status 5)" "error status"
expect_out "Failed after" "error status"
[[ "$err" != *"run again to resume"* ]] || fail "an error status called resumable: $err"
run gateway serve dist -- "$TOLVA" receive t-fail
expect_rc 0 "resumed after an error status"
same_tree src t-fail "${names[@]}"

# Data damaged at the gateway is caught whether the segment arrives in one
# block (default size: it is hashed as it is written) or in many (hashed on
# the hashing thread), and the good segments around it are kept.
cp -r dist dist-bad
flip dist-bad/b.bin 69999
for blocks in "one:" "many:--block-size 4096"; do
  # shellcheck disable=SC2086
  run gateway serve dist-bad ${blocks#*:} -- "$TOLVA" receive "t-gwbad-${blocks%%:*}"
  expect_rc 65 "damaged data from the gateway in ${blocks%%:*} block(s)"
  expect_err "segment b.bin: checksum mismatch" "damaged data in ${blocks%%:*} block(s)"
  [ ! -e "t-gwbad-${blocks%%:*}/b.bin" ] || fail "${blocks%%:*}: damaged segment kept"
  same_tree src "t-gwbad-${blocks%%:*}" a.bin empty.bin
done

# A gateway that serves another distribution than the one asked for.
run gateway serve dist -- "$TOLVA" receive t-other --id other
expect_rc 1 "another distribution"
expect_err "the gateway serves distribution d1, not other" "another distribution"
[ -z "$(ls -A t-other/.partial 2>/dev/null)" ] || fail "data kept from another distribution"

# Through a listening gateway, with the table of contents from the file;
# a slow one, so that SIGTERM arrives while data is moving.
"$TOLVA" gateway serve dist --socket "$WORK/gw.sock" --block-size 4096 --slow-ms 5 \
  >gw-serve.log 2>&1 &
gw=$!
for _ in $(seq 100); do [ -S "$WORK/gw.sock" ] && break; sleep 0.05; done
"$TOLVA" receive t-sock --socket "$WORK/gw.sock" --toc dist/toc >sig.out 2>sig.err &
receiver=$!
for _ in $(seq 200); do [ -s t-sock/.partial/a.bin ] && break; sleep 0.02; done
kill -TERM "$receiver"
wait "$receiver"
rc=$? err=$(cat sig.err) out=$(cat sig.out)
expect_rc 75 "SIGTERM"
expect_err "interrupted by a signal (SIGTERM); run again to resume" "SIGTERM"
expect_out "Stopped after" "SIGTERM"
run receive t-sock --socket "$WORK/gw.sock" --toc dist/toc
expect_rc 0 "receive --socket"
same_tree src t-sock "${names[@]}"
kill "$gw" 2>/dev/null
wait "$gw" 2>/dev/null

# Where an unnamed file cannot be given a name (no /proc/self/fd, hidden
# here in a mount namespace of the receiver's own), segments that arrive
# whole go through the partial area under their names instead.
if unshare -m --propagation private true 2>/dev/null; then
  mkdir -p no-fd
  # shellcheck disable=SC2016
  run gateway serve dist -- unshare -m --propagation private \
    sh -c 'mount --bind "$2" /proc/$$/fd && exec "$0" receive -q "$1"' "$TOLVA" t-no-fd "$WORK/no-fd"
  expect_rc 0 "receive without /proc/self/fd"
  same_tree src t-no-fd "${names[@]}"
  [ ! -e t-no-fd/.partial ] || fail "without /proc/self/fd: partial area left behind"
else
  echo "skipped: no mount namespace for a receiver without /proc/self/fd"
fi

finish
