#!/usr/bin/env bash
# tolva key new and tolva dist new --sign, checked with verify_dist.
# Usage: sign_cli_test.sh TOLVA VERIFY WORKDIR
set -u
TOLVA=$1
VERIFY=$2
WORK=$3
rm -rf "$WORK" && mkdir -p "$WORK" && cd "$WORK" || exit 1
unset ZEL_WORK_DIR
export LC_ALL=C.UTF-8

failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
run() {
  out=$("$@" 2>"$WORK/.err")
  rc=$?
  err=$(cat "$WORK/.err")
  if grep -qE 'Sanitizer|runtime error:' <<<"$err"; then fail "sanitizer report for $*: $err"; fi
}
expect_rc() { [ "$rc" -eq "$1" ] || fail "$2: exit status $rc, expected $1 (stdout: $out, stderr: $err)"; }
expect_out() { [[ "$out" == *"$1"* ]] || fail "$2: stdout lacks '$1'; got: $out"; }
expect_err() { [[ "$err" == *"$1"* ]] || fail "$2: stderr lacks '$1'; got: $err"; }

# ---- key new -------------------------------------------------------------
run "$TOLVA" key new signer
expect_rc 0 "key new"
expect_out "signer.pub: public key, id " "key new"
[ "$(stat -c %a signer.key)" = 600 ] || fail "signer.key has mode $(stat -c %a signer.key), not 600"
[ -f signer.pub ] || fail "signer.pub was not written"
before=$(cat signer.key)
run "$TOLVA" key new signer
expect_rc 1 "key new over an existing key"
expect_err "signer.key: exists; key files are never overwritten" "key new over an existing key"
[ "$(cat signer.key)" = "$before" ] || fail "key new changed an existing key"
mkdir trusted && run "$TOLVA" key new trusted/other && expect_rc 0 "key new other"
run "$TOLVA" key new stranger && expect_rc 0 "key new stranger"

# ---- dist new --sign -----------------------------------------------------
printf 'alpha\n' >a.dat
printf 'beta\n' >b.dat
run "$TOLVA" dist new dist --id demo-1 --sign signer.key --depot depot a.dat b.dat
expect_rc 0 "dist new --sign"
expect_out "dist/toc.sig: version 1 signed with key " "dist new --sign"
[ -f dist/toc.sig ] || fail "dist/toc.sig was not written"
cmp -s dist/toc.sig depot/demo-1.sig || fail "the depot's demo-1.sig differs from dist/toc.sig"
run "$VERIFY" dist signer.pub
expect_rc 0 "verify version 1"
expect_out "verified version 1" "verify version 1"
run "$VERIFY" dist signer.pub 0 depot/demo-1.sig
expect_rc 0 "verify the depot's copy"

# The version grows by one each time unless given; it never goes back.
run "$TOLVA" dist new dist --force --id demo-1 --sign signer.key --expires 2h a.dat b.dat
expect_rc 0 "dist new --sign again"
expect_out "version 2 signed" "dist new --sign again"
run "$TOLVA" dist new dist --force --id demo-1 --sign signer.key --version 7 a.dat b.dat
expect_out "version 7 signed" "dist new --version 7"
run "$VERIFY" dist signer.pub 6
expect_rc 0 "version 7 after 6"
expect_out "verified version 7" "version 7 after 6"
run "$VERIFY" dist signer.pub 8
expect_rc 8 "version 7 after 8 is a rollback"
run "$TOLVA" dist new dist --force --id demo-1 --sign signer.key --version 3 a.dat b.dat
expect_rc 1 "dist new --version lower than signed"
expect_err "versions only grow" "dist new --version lower than signed"

# What a receiver refuses: another key, changed contents left unsigned.
run "$VERIFY" dist stranger.pub
expect_rc 3 "signed by a key that is not trusted"
run "$VERIFY" dist trusted
expect_rc 3 "a trust directory without the signer"
cp signer.pub trusted/
run "$VERIFY" dist trusted
expect_rc 0 "a trust directory with the signer"
printf 'gamma\n' >c.dat
run "$TOLVA" dist new dist --force --id demo-1 a.dat b.dat c.dat
expect_rc 0 "dist new without --sign over a signed directory"
run "$VERIFY" dist signer.pub
expect_rc 6 "the old signature does not cover the new contents"
rm dist/toc.sig
run "$VERIFY" dist signer.pub
expect_rc 1 "no metadata while a key is trusted"

# Command-line mistakes.
run "$TOLVA" dist new dist2 --id demo-2 --expires 30d a.dat
expect_rc 2 "--expires without --sign"
for bad in 0d 3x -1h 2001-01-01 2027-13-01; do
  run "$TOLVA" dist new dist3 --id demo-3 --sign signer.key --expires "$bad" a.dat
  expect_rc 1 "--expires $bad"
done
run "$TOLVA" dist new dist3 --id demo-3 --sign missing.key a.dat
expect_rc 1 "--sign with a missing key"
expect_err "missing.key: cannot read the key file" "--sign with a missing key"
run "$TOLVA" dist new dist3 --id demo-3 --sign signer.pub a.dat
expect_rc 1 "--sign with a public key"
expect_err "not a key file" "--sign with a public key"
printf 'x' >toc.sig
run "$TOLVA" dist new dist3 --id demo-3 toc.sig
expect_rc 1 "a segment named toc.sig"

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all signing command checks passed"
