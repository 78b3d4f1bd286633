# Shared pieces of the receive tests: checks, runs of the tolva command and
# sample distributions. Sourced by the test scripts with TOLVA and WORK set.
set -u
export LC_ALL=C.UTF-8
unset ZEL_GATEWAY_FD ZEL_GATEWAY_SOCKET ZEL_STREAM_KEY PXO_DATDIR TOLVA_CDROM_ROOTS
rm -rf "$WORK" && mkdir -p "$WORK" || exit 1
cd "$WORK" || exit 1
# Status files go to a work directory of the test's own.
export ZEL_WORK_DIR=$WORK/workdir
mkdir -p "$ZEL_WORK_DIR"

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}

check_sanitizers() {
  if grep -qE 'Sanitizer|runtime error:' <<<"$err"; then fail "sanitizer report for $*: $err"; fi
}
# run ARGS...: runs tolva, keeping stdout in $out, stderr in $err, status in $rc.
run() {
  out=$("$TOLVA" "$@" 2>"$WORK/.err")
  rc=$?
  err=$(cat "$WORK/.err")
  check_sanitizers "$@"
}
expect_rc() { [ "$rc" -eq "$1" ] || fail "$2: exit status $rc, expected $1 (stderr: $err; stdout: $out)"; }
expect_out() { [[ "$out" == *"$1"* ]] || fail "$2: stdout lacks '$1'; got: $out"; }
expect_err() { [[ "$err" == *"$1"* ]] || fail "$2: stderr lacks '$1'; got: $err"; }
expect_no_err() { [[ "$err" != *"$1"* ]] || fail "$2: stderr has '$1': $err"; }

# make_files DIR NAME:BYTES...: data files of random bytes.
make_files() {
  local dir=$1 file
  shift
  mkdir -p "$dir"
  for file in "$@"; do
    head -c "${file#*:}" /dev/urandom >"$dir/${file%%:*}"
  done
}

# same_tree SOURCE-DIR TARGET NAME...: every segment in TARGET, byte for byte.
same_tree() {
  local src=$1 target=$2 name ok=0
  shift 2
  for name in "$@"; do
    cmp -s "$src/$name" "$target/$name" || { fail "$target/$name differs from $src/$name"; ok=1; }
  done
  return $ok
}

# flip FILE OFFSET: inverts one byte in place.
flip() {
  local byte
  byte=$(od -An -tu1 -j "$2" -N1 "$1" | tr -d ' ')
  printf "$(printf '\\%03o' $((255 - byte)))" | dd of="$1" bs=1 seek="$2" conv=notrunc status=none
}

# sent REPORT: data bytes the gateway's sessions sent, from its JSON report.
sent() { jq '[.sessions[].sent.bytes] | add // 0' "$1"; }
