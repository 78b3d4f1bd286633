#!/usr/bin/env bash
# tolva dist new over small trees: names, parts, the keys of each segment,
# and that a refused or failed run leaves nothing behind.
# Usage: dist_test.sh TOLVA WORKDIR
set -u

TOLVA=$1
WORK=$2
HERE=$(cd "$(dirname "$0")" && pwd)
rm -rf "$WORK" && mkdir -p "$WORK" || exit 1
cd "$WORK" || exit 1
export LC_ALL=C.UTF-8
. "$HERE/helpers.sh"

# entry ID KEY [DIR]: the value of KEY in the toc entry of segment ID, as
# props show prints it ("-" when the entry lacks it).
entry() {
  "$TOLVA" props show "${3:-out}/toc" | awk -v id="$1" -v key="$2" '
    function flush() { if (seg == id) { print (key in kv) ? kv[key] : "-"; found = 1 } delete kv; seg = "" }
    /^  \[[0-9]+\] properties/ { flush(); next }
    /^    [a-z_]+: / {
      k = $1; sub(/:$/, "", k); v = $0; sub(/^    [a-z_]+: [A-Za-z_]+ /, "", v)
      if (v ~ /^".*"$/) v = substr(v, 2, length(v) - 2)
      kv[k] = v; if (k == "id") seg = v
    }
    END { flush(); if (!found) print "(no segment)" }'
}
# leftovers: what a failed run may have left beside out/.
leftovers() { ls -A | grep -E '^\.out\.(new|old)-' ; }

mkdir -p tree/a/b tree/c
printf 'top' >tree/top.txt
head -c 2500 /dev/urandom >tree/a/b/big.bin
printf 'pct' >'tree/c/50%'
chmod 640 tree/top.txt
touch -d @1000000000 tree/top.txt
printf 'single' >one.txt

# ---- names, parts and keys ----------------------------------------------------

run dist new out --id d1 --max-segment-bytes 1000 tree one.txt
expect_rc 0 "dist new of a tree"
expect_out "out: distribution d1, 6 segments, 2512 bytes" "dist new of a tree"
# id|key|value: a table of what the toc says.
while IFS='|' read -r id key want; do
  got=$(entry "$id" "$key")
  [ "$got" = "$want" ] || fail "toc of $id: $key is $got, expected $want"
done <<'EOF_CASES'
top.txt|mode|416
top.txt|mtime|1000000000
top.txt|join|-
top.txt|size|3
c/50%|location|c%2F50%25
a/b/big.bin.part0|join|a/b/big.bin
a/b/big.bin.part0|part|0
a/b/big.bin.part0|parts|3
a/b/big.bin.part0|size|1000
a/b/big.bin.part2|part|2
a/b/big.bin.part2|size|500
a/b/big.bin.part2|location|a%2Fb%2Fbig.bin.part2
one.txt|size|6
EOF_CASES
# The parts put together are the file again.
cat out/a%2Fb%2Fbig.bin.part0 out/a%2Fb%2Fbig.bin.part1 out/a%2Fb%2Fbig.bin.part2 |
  cmp -s - tree/a/b/big.bin || fail "the parts of big.bin are not the file"
cmp -s out/c%2F50%25 'tree/c/50%' || fail "c/50% not copied"
# The order: the arguments as given, a directory's files sorted by name.
order=$("$TOLVA" props show out/toc | sed -n 's/^    id: string "\(.*\)"$/\1/p' | tr '\n' ' ')
[ "$order" = "a/b/big.bin.part0 a/b/big.bin.part1 a/b/big.bin.part2 c/50% top.txt one.txt " ] ||
  fail "segment order: $order"

# ---- an existing distribution -----------------------------------------------------

run dist new out --id d2 one.txt
expect_rc 1 "dist new over an existing distribution"
expect_err '"out" exists; use --force to replace it' "dist new over an existing distribution"
[ "$(entry one.txt size)" = 6 ] && [ -e out/top.txt ] || fail "the refused run changed out/"
run dist new out --id d2 --force one.txt
expect_rc 0 "dist new --force"
[ -e out/top.txt ] && fail "dist new --force kept the old files"
[ "$(entry one.txt size)" = 6 ] || fail "dist new --force did not write the new toc"
mkdir precious && printf 'x' >precious/keep
run dist new precious --id d3 --force one.txt
expect_rc 1 "dist new --force over a directory that is no distribution"
expect_err '"precious" is not a distribution directory' "dist new --force over a directory"
[ -e precious/keep ] || fail "dist new --force removed a directory that was no distribution"
[ -z "$(leftovers)" ] || fail "left behind: $(leftovers)"

# ---- refusals ---------------------------------------------------------------------

ln -s top.txt tree/link
mkfifo fifo
mkdir dup && printf 'x' >dup/one.txt
while IFS='|' read -r args message; do
  rm -rf new
  # shellcheck disable=SC2086
  run dist new new $args
  expect_rc 1 "dist new $args"
  expect_err "$message" "dist new $args"
  [ -e new ] && fail "dist new $args made new/"
done <<'EOF_CASES'
--id d1 tree|"tree/link" is a symbolic link
--id d1 fifo|"fifo" is not a regular file or a directory
--id d1 one.txt dup|two segments are named "one.txt"
EOF_CASES
rm tree/link
# Ids that cannot name a status file are argument errors.
for id in "" . .. bad/id $'bell\a'; do
  run dist new new --id "$id" one.txt
  expect_rc 2 "dist new --id $(printf %q "$id")"
  expect_err "cannot be a distribution id" "dist new --id $(printf %q "$id")"
  expect_err "Run 'tolva dist new --help'" "dist new --id $(printf %q "$id")"
  [ -e new ] && fail "dist new --id $(printf %q "$id") made new/"
done

for dir in . .. out/.. /; do
  run dist new "$dir" --id d1 --force one.txt
  expect_rc 2 "dist new $dir"
  expect_err "cannot be a distribution directory" "dist new $dir"
done

# ---- a depot beside it --------------------------------------------------------------

rm -rf out
run dist new out --id d1 --depot depot tree
expect_rc 0 "dist new --depot"
# One copy of the data: the depot's data file is the distribution's.
[ "$(stat -c %i out/top.txt)" = "$(stat -c %i depot/top.txt)" ] ||
  fail "dist new --depot stored the data twice"
[ -e depot/a%2Fb%2Fbig.bin.toc ] || fail "dist new --depot: no depot file for a/b/big.bin"

# A failure at the last step, after every byte was copied, leaves neither
# the distribution, nor its scratch copy, nor what went into the depot.
rm -rf out depot && mkdir -p depot/c%2F50%25
run dist new out --id d1 --depot depot tree
expect_rc 1 "dist new --depot with a directory in the way"
expect_err "is in the way of a data file" "dist new --depot with a directory in the way"
[ -e out ] && fail "the failed dist new left out/"
[ -z "$(leftovers)" ] || fail "the failed dist new left $(leftovers)"
[ "$(ls -A depot)" = "c%2F50%25" ] || fail "the failed dist new left in the depot: $(ls -A depot)"

finish
