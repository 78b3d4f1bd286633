# The checks the tolva command tests share: sourced by a script that has set
# TOLVA (the program) and WORK (its scratch directory).
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}

# A sanitizer build reports leaks and undefined behaviour on stderr, also
# on paths that fail on purpose.
check_sanitizers() {
  if grep -qE 'Sanitizer|runtime error:' <<<"$err"; then fail "sanitizer report for tolva $*: $err"; fi
}
# run ARGS...: runs tolva, keeping stdout in $out, stderr in $err, status in $rc.
run() {
  out=$("$TOLVA" "$@" 2>"$WORK/.err")
  rc=$?
  err=$(cat "$WORK/.err")
  check_sanitizers "$@"
}
# run_in INPUT ARGS...: the same with INPUT on stdin.
run_in() {
  local input=$1
  shift
  out=$(printf '%s' "$input" | "$TOLVA" "$@" 2>"$WORK/.err")
  rc=$?
  err=$(cat "$WORK/.err")
  check_sanitizers "$@"
}

expect_rc() { [ "$rc" -eq "$1" ] || fail "$2: exit status $rc, expected $1 (stderr: $err)"; }
# Literal substring checks; an expected text may span several lines.
expect_out() { [[ "$out" == *"$1"* ]] || fail "$2: stdout lacks '$1'; got: $out"; }
expect_err() { [[ "$err" == *"$1"* ]] || fail "$2: stderr lacks '$1'; got: $err"; }
expect_no_out() { [[ "$out" != *"$1"* ]] || fail "$2: stdout has '$1'"; }
hex() { od -An -v -tx1 "$1" | tr -d ' \n'; }

# finish: the script's exit status, after the failures were counted.
finish() {
  if [ "$failures" -ne 0 ]; then
    echo "$failures check(s) failed" >&2
    exit 1
  fi
  echo "all checks passed"
}
