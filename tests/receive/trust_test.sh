#!/usr/bin/env bash
# Signed distributions through every kind of source: the gateway (which
# hands DIR/toc.sig over the channel), a depot (DEPOT/ID.sig) and a list of
# files (TOCFILE.sig). Each refusal is permanent, names the failed check,
# and leaves the target and the version record exactly as they were.
# Usage: trust_test.sh TOLVA WORKDIR GATEWAY_CLIENT
TOLVA=$1
WORK=$2
CLIENT=$3
# shellcheck source=lib.sh
. "$(dirname "$0")/lib.sh"

make_files src a.bin:200000 b.bin:3000
run key new k1
expect_rc 0 "key new k1"
k1_id=$(sed -n 's/.*public key, id \([0-9a-f]*\).*/\1/p' <<<"$out$err")
[ ${#k1_id} -eq 16 ] || fail "no key id from key new: $out$err"
run key new k2
expect_rc 0 "key new k2"
VER=$ZEL_WORK_DIR/mstat/d1.ver

# sign DIR KEY [ARGS...]: a fresh distribution d1 in DIR, in depot DIR.depot.
sign() {
  local dir=$1 key=$2
  shift 2
  rm -rf "$dir" "$dir.depot" "$dir.plain"
  run dist new "$dir" --id d1 --depot "$dir.depot" src/a.bin src/b.bin --sign "$key" "$@"
  expect_rc 0 "dist new $dir"
  # The depot's own metadata is looked for when the toc file has none beside it.
  mkdir -p "$dir.plain" && cp "$dir/toc" "$dir.plain/toc"
}
# Fixtures, one per case (made first: the short expiry runs out meanwhile).
sign good k1.key --version 2
sign toc k1.key --version 2
sign sig k1.key --version 2
sign untrusted k2.key --version 2
sign expired k1.key --version 2 --expires 1s
sign old k1.key --version 2
sign unsigned k1.key --version 2
# One byte of the table of contents (the last one, inside the last
# segment's "mtime") and one of each signature.
for f in toc/toc toc.plain/toc; do flip "$f" $(($(stat -c %s "$f") - 1)); done
flip sig/toc.sig 131
flip sig.depot/d1.sig 131
rm unsigned/toc.sig unsigned.depot/d1.sig

# receive_from SOURCE DIR TARGET ARGS...: one receive of DIR's distribution.
receive_from() {
  local source=$1 dir=$2 target=$3
  shift 3
  case $source in
    gateway) run gateway serve "$dir" -- "$TOLVA" receive "$target" "$@" ;;
    depot) run receive "$target" --toc "$dir.plain/toc" --depot "$dir.depot" "$@" ;;
    files) run receive "$target" --toc "$dir/toc" --files src/a.bin src/b.bin "$@" ;;
    remote)
      mkdir -p "remote-$dir" && printf '%s\n' "$WORK/nosuch" "$WORK/$dir.depot" >"remote-$dir/remote.dir"
      run receive "$target" --toc "$dir.plain/toc" --remote --datdir "remote-$dir" "$@" ;;
    cdrom) run receive "$target" --toc "$dir.plain/toc" --cdrom --cdrom-roots "/nonexistent:$WORK/$dir.depot" "$@" ;;
  esac
}

# What a refusal must leave alone: every name, size and time in the target
# (the partial area included) and the version record.
listing() {
  find "$1" -exec stat -c '%n %s %y %a' {} + 2>/dev/null | sort
  cat "$VER" 2>/dev/null
}
# A target a run was interrupted in: a partial segment and its lock file.
partial_target() {
  rm -rf "$1" && mkdir -p "$1/.partial" && head -c 50000 src/a.bin >"$1/.partial/a.bin"
}

sleep 1.2  # the expired fixture has run out
# case DIR EXPECTED-TEXT [RECORDED-VERSION]: refused with the text.
cases=(
  "toc:is not the one signed"
  "sig:does not match its metadata"
  "untrusted:which is not trusted"
  "expired:expired at"
  "old:is older than version 3, received before:3"
  "unsigned:is not signed, and this endpoint accepts only signed distributions"
)
for source in gateway depot files remote cdrom; do
  rm -f "$VER" "$ZEL_WORK_DIR/mstat/d1.signer"
  for c in "${cases[@]}"; do
    IFS=: read -r dir text recorded <<<"$c"
    [ -n "$recorded" ] && printf '%s\n' "$recorded" >"$VER"
    target=t-$source-$dir
    partial_target "$target"
    before=$(listing "$target")
    receive_from "$source" "$dir" "$target" --trust k1.pub
    expect_rc 1 "$source/$dir refused"
    expect_err "signature check failed: " "$source/$dir"
    expect_err "$text" "$source/$dir"
    [ "$(listing "$target")" = "$before" ] || fail "$source/$dir: the target changed: $(listing "$target")"
    rm -f "$VER"
  done

  # A target that is not there yet is not made by a refusal.
  receive_from "$source" unsigned "t-$source-none" --trust k1.pub
  expect_rc 1 "$source: unsigned into a new target"
  [ ! -e "t-$source-none" ] || fail "$source: a refused run made its target"

  # Allowed unsigned: received; metadata that is there is checked still.
  receive_from "$source" unsigned "t-$source-allowed" --trust k1.pub --allow-unsigned
  expect_rc 0 "$source: --allow-unsigned"
  same_tree src "t-$source-allowed" a.bin b.bin
  [ ! -e "$VER" ] || fail "$source: an unsigned distribution recorded a version"
  receive_from "$source" sig "t-$source-allowed-bad" --trust k1.pub --allow-unsigned
  expect_rc 1 "$source: --allow-unsigned with a bad signature"
  expect_err "does not match its metadata" "$source: --allow-unsigned with a bad signature"

  # Valid: received, its version and key recorded for tolva status; the
  # same version again (a resumed transfer) passes, an older one not.
  receive_from "$source" good "t-$source-good" --trust k1.pub
  expect_rc 0 "$source: valid"
  same_tree src "t-$source-good" a.bin b.bin
  [ "$(cat "$VER" 2>/dev/null)" = 2 ] || fail "$source: version not recorded: $(cat "$VER" 2>/dev/null)"
  [ "$(cat "$ZEL_WORK_DIR/mstat/d1.signer" 2>/dev/null)" = "$k1_id" ] || fail "$source: signer not recorded"
  receive_from "$source" good "t-$source-good" --trust k1.pub
  expect_rc 0 "$source: valid again"
done

# A genuine rollback: version 3 received, then version 2 offered.
sign newer k1.key --version 3
rm -f "$VER"
receive_from gateway newer t-newer --trust k1.pub
expect_rc 0 "version 3"
receive_from gateway good t-older --trust k1.pub
expect_rc 1 "version 2 after 3"
expect_err "version 2 is older than version 3, received before" "version 2 after 3"
[ "$(cat "$VER")" = 3 ] || fail "the version record went back: $(cat "$VER")"
[ ! -e t-older ] || fail "a rollback made its target"
rm -f "$VER"
receive_from gateway good t-good-again --trust k1.pub
expect_rc 0 "version 2 once the record is gone"

# tolva status shows what was received: the version and the signing key.
run status
expect_out "VERSION  KEY" "status heading"
expect_out "2        $k1_id" "status row"
run status --json
[ "$(jq -r '[.[] | select(.msid == "d1")][0].key_id' <<<"$out")" = "$k1_id" ] || fail "status --json: $out"
run status show d1
expect_out "signed:       version 2, key $k1_id" "status show"

# Without a trusted key nothing is checked: the stale signature passes.
receive_from files toc t-untrusting
expect_rc 0 "no key trusted"

# The trust directory under the work directory counts without any flag;
# one given with --trust-dir must exist.
mkdir -p "$ZEL_WORK_DIR/trust" && cp k1.pub "$ZEL_WORK_DIR/trust/"
receive_from depot untrusted t-default-dir
expect_rc 1 "default trust directory"
expect_err "which is not trusted" "default trust directory"
rm -rf "$ZEL_WORK_DIR/trust"
receive_from depot good t-missing-dir --trust-dir "$WORK/nosuch"
expect_rc 1 "missing --trust-dir"
expect_err "trust directory: " "missing --trust-dir"

# On the wire: a second-version session gets DIR/toc.sig byte for byte, an
# unsigned directory nothing; a first-version session is welcomed in its
# version and a signature request in it ends the session.
"$TOLVA" gateway serve good --socket "$WORK/gw.sock" --quiet --max-sessions 3 2>gw.err &
gw=$!
for _ in $(seq 100); do [ -S "$WORK/gw.sock" ] && break; sleep 0.05; done
out=$("$CLIENT" signature "$WORK/gw.sock" 2)
[ "$out" = "welcome 2"$'\n'"signature 132 $(od -An -tx1 -v good/toc.sig | tr -d ' \n')" ] ||
  fail "second-version session: $out"
out=$("$CLIENT" signature "$WORK/gw.sock" 1)
[ "$out" = "welcome 1"$'\n'"closed" ] || fail "first-version session: $out"
out=$("$CLIENT" signature "$WORK/gw.sock" 4)
[ "${out%%$'\n'*}" = "welcome 3" ] || fail "a newer method is welcomed in version 3: $out"
wait "$gw" || fail "the gateway ended with $?: $(cat gw.err)"
"$TOLVA" gateway serve unsigned --socket "$WORK/gw2.sock" --quiet --max-sessions 1 2>gw.err &
gw=$!
for _ in $(seq 100); do [ -S "$WORK/gw2.sock" ] && break; sleep 0.05; done
out=$("$CLIENT" signature "$WORK/gw2.sock" 2)
[ "$out" = "welcome 2"$'\n'"signature 0 " ] || fail "unsigned directory: $out"
wait "$gw" || fail "the gateway ended with $?: $(cat gw.err)"

# The gateway reads DIR/toc.sig only as a regular file of bounded size.
cp -r good big && head -c 5000 /dev/zero >big/toc.sig
run gateway serve big -- true
expect_rc 1 "gateway with an oversized toc.sig"
expect_err "more than signed metadata can" "gateway with an oversized toc.sig"
cp -r good notfile && rm notfile/toc.sig && mkdir notfile/toc.sig
run gateway serve notfile -- true
expect_rc 1 "gateway with a directory as toc.sig"
expect_err "is not a regular file" "gateway with a directory as toc.sig"
# The receiver too refuses it when it trusts a key, and passes it by when not.
receive_from files notfile t-dir-sig --trust k1.pub
expect_rc 1 "receive with a directory as toc.sig"
expect_err "the signed metadata is not a regular file" "receive with a directory as toc.sig"
receive_from files notfile t-dir-sig-untrusting
expect_rc 0 "receive with a directory as toc.sig, no key trusted"

finish
