#!/usr/bin/env bash
# Runs the tolva command over small fixtures made in a scratch directory.
# Usage: cli_test.sh TOLVA WORKDIR FIXTURE [DEMO]
#   FIXTURE: the cli_fixture program; DEMO: tools/tolva/demo.sh
# Every check prints a line on failure; the script exits non-zero when any
# check failed.
set -u

TOLVA=$1
WORK=$2
FIXTURE=$3
DEMO=${4:-}
HERE=$(cd "$(dirname "$0")" && pwd)
rm -rf "$WORK" && mkdir -p "$WORK" || exit 1
cd "$WORK" || exit 1
unset ZEL_WORK_DIR
export LC_ALL=C.UTF-8

. "$HERE/helpers.sh"

# ---- command line -------------------------------------------------------

for cmd in "" receive gateway "gateway serve" dist "dist new" props "props show" "props new" \
           status "status show" "status clean" depot "depot add" "depot list" "depot find" \
           explain help; do
  # shellcheck disable=SC2086
  run $cmd --help
  expect_rc 0 "tolva $cmd --help"
  expect_out "Usage: tolva${cmd:+ $cmd}" "tolva $cmd --help"
done

run
expect_rc 2 "no subcommand"
expect_err "A subcommand is required" "no subcommand"
run frobnicate
expect_rc 2 "unknown subcommand"
# The word that was not understood is named, at the level it was read.
while IFS='|' read -r args message; do
  # shellcheck disable=SC2086
  run $args
  expect_rc 2 "tolva $args"
  expect_err "$message" "tolva $args"
done <<'EOF_CASES'
frobnicate|tolva: unknown command "frobnicate"
prop show x|tolva: unknown command "prop"
props shw x|tolva props: unknown command "shw"
depot --bogus|tolva depot: unknown option "--bogus"
explain abc|"abc" is not a number
explain 188|there is no message 188
EOF_CASES
run --version
expect_rc 0 "--version"
[[ "$out" =~ ^tolva\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "--version: $out"
run --help
expect_out "tools.md" "--help points at the documentation"
run props show
expect_rc 2 "props show without FILE"
expect_err "tolva props show: FILE is required" "props show without FILE"
expect_err "Run 'tolva props show --help'" "props show without FILE"
run depot add . x.dat --version 1
expect_rc 2 "depot add without --id"
expect_err "--id is required" "depot add without --id"
run props new out.bin --with-length --without-length
expect_rc 2 "props new with both layouts"
for n in 0 188 x; do
  run explain "$n"
  expect_rc 2 "explain $n"
done

# Argument errors found after parsing give the same status and hint.
exec 9>&-
while IFS='|' read -r args message; do
  # shellcheck disable=SC2086
  run $args
  expect_rc 2 "tolva $args"
  expect_err "$message" "tolva $args"
done <<'EOF_CASES'
receive t --depot d --progress-fd 9|tolva receive: --progress-fd: descriptor 9 is not open
receive t --depot d --progress-fd x|tolva receive: --progress-fd: "x" is not a descriptor number
gateway serve d|Run 'tolva gateway serve --help' for more information.
dist new d --id d --max-segment-bytes 0 f|Run 'tolva dist new --help' for more information.
help depot nosuch|tolva help: tolva depot has no command "nosuch"
EOF_CASES

# The help leads with the main jobs, then the commands that look around.
run --help
order=$(sed -n 's/^  \([a-z]*\)  .*/\1/p' <<<"$out" | tr '\n' ' ')
[ "$order" = "receive gateway dist key status depot props explain help " ] || fail "tolva --help order: $order"
# tolva help COMMAND is COMMAND's --help; --man its manual page.
for cmd in "" "depot add" "status clean"; do
  # shellcheck disable=SC2086
  want=$("$TOLVA" $cmd --help)
  # shellcheck disable=SC2086
  run help $cmd
  [ "$out" = "$want" ] || fail "tolva help $cmd differs from tolva $cmd --help: $out"
done
run help --man dist new
expect_out '.TH TOLVA\-DIST\-NEW 1' "help --man dist new"
expect_out '.B \-\-max\-segment\-bytes " " \fIINT\fR' "help --man dist new"
expect_out '.BR tolva\-dist (1)' "help --man dist new"
# The completion offers a level's commands and options.
run help --completion
printf '%s\n' "$out" >completion.bash
complete_words() {
  bash -c '. ./completion.bash; COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); _tolva; printf "%s\n" "${COMPREPLY[@]}"' sh "$@"
}
[ "$(complete_words tolva depot a)" = add ] || fail "completion of 'tolva depot a': $(complete_words tolva depot a)"
[[ "$(complete_words tolva dist new --m)" == "--max-segment-bytes" ]] ||
  fail "completion of 'tolva dist new --m': $(complete_words tolva dist new --m)"
# depot add takes --dist-version; --version, the old spelling, still works.
printf 'v' >v.dat
mkdir vdepot
run depot add vdepot --id v --dist-version 3 v.dat
expect_rc 0 "depot add --dist-version"
run depot add vdepot --id v --version 3 v.dat
expect_rc 0 "depot add --version"
run help --man dist new
expect_out '\-\-sign\-version, \-\-version' "dist new --sign-version"

# ---- explain --------------------------------------------------------------

run explain 12 /etc/x 2
expect_rc 0 "explain 12"
[ "$out" = "Cannot create the file /etc/x. The error code is 2. (No such file or directory)" ] ||
  fail "explain 12: $out"
# A code a message carries is spelled out: a codec error, an errno; a
# message without one is left as it is.
run explain 35 7
[ "$out" = "Failed to decode data. The error code is 7. (bad byte-order octet)" ] ||
  fail "explain 35 7: $out"
run explain 19 f 4 5
expect_out "the error code is 5. (Input/output error)" "explain 19"
run explain 35 7 --json
expect_out '"reason": "bad byte-order octet"' "explain 35 --json"
# Message 61 numbers its placeholders out of order: arguments pair by number.
run explain 61 T D C
[ "$out" = "The C command would not be executed for the distribution D because the target T is invalid." ] ||
  fail "explain 61: $out"
run explain 19 f
expect_rc 0 "explain with too few arguments"
expect_out "Cannot read from file f. The number of bytes to read was %2\$d" "explain 19 f"
expect_err "message 19 takes 3 arguments, 1 given" "explain 19 f"
run explain 11 f --json
expect_out '"number": 11' "explain --json"
expect_out '"text": "Cannot open the file f.\n"' "explain --json"

# ---- props: exact bytes -----------------------------------------------------

# {"size": long 5} as the codec writes it (docs/codec.md).
size5=01000000010000000500000073697a65000000000300000005000000
run_in '[{"key": "size", "type": "long", "value": 5}]' props new plain.prop
expect_rc 0 "props new without length"
[ "$(hex plain.prop)" = "$size5" ] || fail "props new without length: $(hex plain.prop)"
run_in '[{"key": "size", "type": "long", "value": 5}]' props new --with-length len.prop
[ "$(hex len.prop)" = "1c000000$size5" ] || fail "props new --with-length: $(hex len.prop)"

run props show plain.prop
expect_out "plain.prop: property file without length, 1 entry" "props show without length"
expect_out "size: long 5" "props show without length"
run props show len.prop
expect_out "len.prop: property file with length, 1 entry" "props show with length"
run props show --json len.prop
expect_out '"layout": "with-length"' "props show --json with length"

# ---- props: the JSON form round trip ---------------------------------------

ior=IOR:010000000600000049444c3a58000000010000000000000002000000abcd
fixture='{"entries": [
  {"key": "id", "type": "string", "value": "s1"},
  {"key": "size", "type": "long", "value": -2147483648},
  {"key": "total", "type": "ulong", "value": 4294967295},
  {"key": "pri", "type": "short", "value": -1},
  {"key": "disposable", "type": "boolean", "value": true},
  {"key": "o", "type": "octet", "value": 255},
  {"key": "checksum", "type": "OctetList", "value": "DEADbeef"},
  {"key": "names", "type": "StringList", "value": ["a", "b c", "line\nfeed"]},
  {"key": "latin1", "type": "string", "value": {"hex": "e97465"}},
  {"key": {"hex": "ff"}, "type": "string", "value": ""},
  {"key": "segment", "type": "properties", "value": [
    {"key": "inner", "type": "properties", "value": [{"key": "x", "type": "long", "value": 1}]}]},
  {"key": "toc", "type": "properties_list",
   "value": [[{"key": "id", "type": "string", "value": "a"}], []]},
  {"key": "nil", "type": "object", "value": null},
  {"key": "cb_target", "type": "object", "value": "'$ior'"},
  {"key": "rpt", "type": "ZEL_Tolva2::Repeater", "value": "'$ior'"},
  {"key": "key", "type": "ZEL_Tolva2::StreamKey", "value": "0102"},
  {"key": "args", "type": "any", "value": {"type": "StringList", "value": ["x"]}},
  {"key": "nested_any", "type": "any", "value": {"type": "any", "value": {"type": "long", "value": 7}}},
  {"key": "ratio", "type": "double", "value": 0.1},
  {"key": "limit", "type": "float", "value": "-inf"},
  {"key": "big", "type": "longlong", "value": -9223372036854775808},
  {"key": "ctx", "type": "ZEL_Types::MsgContext", "value": [{"type": "string", "value": "m"}]},
  {"key": "size", "type": "long", "value": 2}
]}'
for layout in without-length with-length; do
  run_in "$fixture" props new --$layout "a.$layout"
  expect_rc 0 "props new fixture ($layout)"
  run props show --json "a.$layout"
  expect_rc 0 "props show --json fixture ($layout)"
  expect_out "\"layout\": \"$layout\"" "props show --json fixture ($layout)"
  json=$out
  # No flag: the layout comes from the JSON.
  run_in "$json" props new "b.$layout"
  expect_rc 0 "props new from show --json ($layout)"
  cmp -s "a.$layout" "b.$layout" || fail "round trip changed the bytes ($layout)"
  run props show --json "b.$layout"
  [ "$out" = "$json" ] || fail "show --json differs after the round trip ($layout)"
  [ -z "$err" ] || fail "round trip ($layout): unexpected stderr: $err"
done

run props show a.with-length
expect_out "a.with-length: property file with length, 23 entries" "props show fixture"
expect_out "checksum: OctetList deadbeef" "props show octet list"
expect_out 'latin1: string "\xe9te"' "props show non-UTF-8 string"
expect_out "segment: properties (1 entry)" "props show nested"
expect_out $'segment: properties (1 entry)\n  inner: properties (1 entry)\n    x: long 1' "props show nesting"
expect_out $'toc: properties_list (2 lists)\n  [0] properties (1 entry)\n    id: string "a"\n  [1] properties (0 entries)' \
  "props show properties_list"
expect_out "nil: object nil" "props show nil object"
expect_out "cb_target: object $ior" "props show object"
expect_out "rpt: ZEL_Tolva2::Repeater $ior" "props show typed object"
expect_out "key: ZEL_Tolva2::StreamKey 0102" "props show named sequence"
expect_out "nested_any: any any long 7" "props show any"
expect_out "limit: float -inf" "props show float"
# Both "size" entries are kept, in order.
expect_out $'size: long -2147483648' "props show first size"
expect_out $'size: long 2' "props show second size"

# A file the library would not write decodes, with a note.
cp plain.prop trailing.prop && printf 'X' >>trailing.prop
run props show trailing.prop
expect_rc 0 "props show with trailing bytes"
expect_err '"trailing.prop" holds bytes the library does not write' "props show with trailing bytes"

# Big-endian bytes decode all the same ({"size": long 5} again).
printf '\0\0\0\0\0\0\0\001\0\0\0\005size\0\0\0\0\0\0\0\003\0\0\0\005' >big-endian.prop
run props show big-endian.prop
expect_rc 0 "props show big-endian"
expect_out "size: long 5" "props show big-endian"
expect_err '"big-endian.prop" holds bytes the library does not write' "props show big-endian"

# A value the tool shows by its type but cannot write back.
"$FIXTURE" exception.prop || fail "cli_fixture"
run props show exception.prop
expect_rc 0 "props show of an exception value"
expect_out "failure: any ZEL_Tolva2::ExInvalidCall (not shown: structure values are not supported)" \
  "props show of an exception value"
expect_out "after: long 1" "props show goes on after an exception value"
run props show --json exception.prop
expect_out '"unsupported": "structure values are not supported"' "props show --json of an exception value"
run_in "$out" props new exception-copy.prop
expect_rc 1 "props new of an exception value"
expect_err "entries[0].value: values of type ZEL_Tolva2::ExInvalidCall cannot be written: structure values are not supported" \
  "props new of an exception value"

# ---- props: bad input ---------------------------------------------------------

run props show missing.prop
expect_rc 1 "props show missing file"
expect_err "tolva: error 11: Cannot open the file missing.prop. (No such file or directory)" \
  "props show missing file"
[ "$(grep -c . <<<"$err")" -eq 1 ] || fail "one error line, not: $err"
head -c 12 plain.prop >cut.prop
run props show cut.prop
expect_rc 1 "props show truncated file"
expect_err "tolva: error 35: Failed to decode data." "props show truncated file"
head -c -1 len.prop >cut-len.prop
run props show cut-len.prop
expect_rc 1 "props show with-length file cut short"
expect_err 'read as a file with length, "cut-len.prop" would be 32 bytes long; it is 31' "cut short"
expect_err "tolva: error 35:" "props show with-length file cut short"
: >empty.prop
run props show empty.prop
expect_rc 1 "props show empty file"
expect_err "tolva: error 35:" "props show empty file"
expect_err '(input truncated; "empty.prop" is not a property file)' "props show empty file"

# A directory or an empty name where a file is wanted is named as such.
mkdir -p adir
while IFS='|' read -r args message; do
  # shellcheck disable=SC2086
  run_in '[]' $args
  expect_rc 1 "tolva $args"
  expect_err "$message" "tolva $args"
done <<'EOF_CASES'
props show adir|tolva: "adir" is a directory
props new adir|tolva: "adir" is a directory
props new x.prop -i adir|tolva: "adir" is a directory
EOF_CASES
run props show ""
expect_rc 1 'props show ""'
expect_err "tolva: the file name is empty" 'props show ""'

# "-" reads standard input, as a file is read.
for f in plain.prop len.prop; do
  want=$("$TOLVA" props show --json "$f")
  out=$("$TOLVA" props show --json - <"$f" 2>"$WORK/.err")
  [ "$out" = "$want" ] || fail "props show - <$f: $out"
done
out=$(cat len.prop | "$TOLVA" props show - 2>&1)
[[ "$out" == *"property file with length, 1 entry"* ]] || fail "props show - from a pipe: $out"

while IFS='|' read -r input message; do
  rm -f bad.prop
  run_in "$input" props new bad.prop
  expect_rc 1 "props new $input"
  expect_err "$message" "props new $input"
  [ -e bad.prop ] && fail "props new $input left a file"
done <<'EOF'
not json|tolva: standard input is not JSON: line 1, byte 1: expected a value, found "not"
[1 2]|standard input is not JSON: line 1, byte 4: expected ',' or ']', found "2"
{"a" 1}|standard input is not JSON: line 1, byte 6: expected ':' after "a", found "1"
{"a": }|standard input is not JSON: line 1, byte 7: expected the value of "a", found "}"
{"a": 1,}|standard input is not JSON: line 1, byte 9: expected a member name, found "}"
[1, truex]|standard input is not JSON: line 1, byte 5: expected a value, found "truex"
[{"key": "a"|standard input is not JSON: line 1, byte 13: expected ',' or '}', found the end of the input
[] []|standard input is not JSON: line 1, byte 4: expected nothing more, found "["
5|input: expected an array of entries
{"entries": [], "layout": "sideways"}|layout: expected "with-length" or "without-length"
[{"key": "a", "type": "long", "value": 2147483648}]|input[0].value: expected an integer from -2147483648 to 2147483647 (long)
[{"key": "a", "type": "ulong", "value": -1}]|input[0].value: expected an integer from 0 to 4294967295 (ulong)
[{"key": "a", "type": "boolean", "value": 1}]|input[0].value: expected true or false
[{"key": "a", "type": "float", "value": 1e39}]|input[0].value: out of the range of a float
[{"key": "a", "type": "OctetList", "value": "abc"}]|input[0].value: an odd number of hex digits
[{"key": "a", "type": "OctetList", "value": "zz"}]|input[0].value: not a hex digit
[{"key": "a", "type": "string", "value": "a\u0000b"}]|input[0].value: a text cannot hold a NUL byte
[{"key": "a", "type": "object", "value": "IOR:zz"}]|input[0].value: not an object reference
[{"key": "a", "type": "nosuch", "value": 1}]|input[0].type: unknown type "nosuch"
[{"key": "a", "type": "ZEL_Types::Exception", "value": {}}]|input[0].type: values of type ZEL_Types::Exception cannot be written: structure values are not supported
[{"key": "a", "type": "ZEL_Types::XOpenMessage", "value": []}]|input[0].type: values of type ZEL_Types::XOpenMessage cannot be written: its elements are ZEL_Types::XOpenMessageEntry, structure values are not supported
[{"key": "a", "type": "long"}]|input[0]: "value" is missing
[{"type": "long", "value": 1}]|input[0]: expected {"key"
{"entries": [{"key": "s", "type": "properties", "value": [{"key": "b", "type": "short", "value": "x"}]}]}|entries[0].value[0].value: expected an integer
EOF
# Nesting: beyond what the codec encodes (the library refuses), and far
# beyond (refused while reading, without exhausting the stack).
nest() {
  local v='{"type": "long", "value": 1}' i
  for ((i = 0; i < $1; i++)); do v="{\"type\": \"any\", \"value\": $v}"; done
  printf '[{"key": "a", "type": "any", "value": %s}]' "$v"
}
# nest N: the entry's any, the any it holds and N more, N + 2 levels; the
# codec takes 64.
run_in "$(nest 62)" props new deep.prop
expect_rc 0 "props new nested 64 levels deep"
run props show --json deep.prop
expect_rc 0 "props show nested 64 levels deep"
run_in "$(nest 63)" props new deep.prop
expect_rc 1 "props new nested 65 levels deep"
expect_err "tolva: error 34: Failed to encode data. The error code is 6. (nesting too deep)" \
  "props new nested 65 levels deep"
run_in "$(nest 5000)" props new deep.prop
expect_rc 1 "props new nested 5000 deep"
expect_err "the input nests deeper than a property file can hold (64 levels of property lists)" \
  "props new nested 5000 deep"

run_in '[]' props new /nonexistent-dir/out.prop
expect_rc 1 "props new into a missing directory"
expect_err "tolva: error 12: Cannot create the file /nonexistent-dir/out.prop" "props new into a missing directory"

# ---- depot ---------------------------------------------------------------------

mkdir depot
printf 'hello, depot\n' >hello.txt
run depot add depot --id hello --version 1.0 hello.txt
expect_rc 0 "depot add"
expect_out "added segment hello 1.0: depot/hello.txt (13 bytes), depot file depot/hello.txt.toc" "depot add"
cmp -s hello.txt depot/hello.txt || fail "depot add: data file differs"
run props show --json depot/hello.txt.toc
expect_out '"layout": "without-length"' "depot file layout"
run props show depot/hello.txt.toc
[ "$out" = 'depot/hello.txt.toc: property file without length, 1 entry
segment: properties (3 entries)
  id: string "hello"
  version: string "1.0"
  location: string "hello.txt"' ] || fail "depot file content: $out"

run depot add depot --id hello --version 1.0 hello.txt
expect_rc 0 "depot add again, same content"
expect_out "already there" "depot add again"
mkdir other && printf 'other\n' >other/hello.txt
run depot add depot --id hello --version 1.0 other/hello.txt
expect_rc 1 "depot add over other content"
expect_err "depot/hello.txt exists with other content; --force replaces it" "depot add over other content"
cmp -s hello.txt depot/hello.txt || fail "refused add changed the data file"
run depot add depot --id hello2 --version 1.0 hello.txt
expect_rc 1 "depot add of another segment under the same name"
expect_err "depot/hello.txt.toc describes segment hello 1.0" "depot add, other segment"
run depot add depot --id hello --version 1.0 --force other/hello.txt
expect_rc 0 "depot add --force"
cmp -s other/hello.txt depot/hello.txt || fail "depot add --force did not replace the data"
printf 'x' >copy.dat
run depot add depot --id hello --version 1.0 copy.dat
expect_rc 1 "depot add of a segment the depot holds"
expect_err "segment hello 1.0 is already in depot/hello.txt.toc" "depot add duplicate segment"
run depot add depot --id s --version 1 missing.dat
expect_rc 1 "depot add missing file"
expect_err "tolva: error 11: Cannot open the file missing.dat." "depot add missing file"
# A missing depot directory is made, owner-only; its parent is not.
run depot add newdepot --id s --version 1 hello.txt
expect_rc 0 "depot add to a missing directory"
[ "$(stat -c %a newdepot)" = 700 ] || fail "new depot directory mode: $(stat -c %a newdepot)"
cmp -s hello.txt newdepot/hello.txt || fail "depot add to a new directory: data file differs"
run depot add no/such/depot --id s --version 1 hello.txt
expect_rc 1 "depot add below a missing directory"
expect_err "cannot create the depot directory no/such/depot: No such file or directory" \
  "depot add below a missing directory"
run depot add depot --id "" --version 1 hello.txt
expect_rc 1 "depot add with an empty id"
expect_err "the segment id (--id) must not be empty" "depot add with an empty id"
run depot add depot --id s --version "" hello.txt
expect_rc 1 "depot add with an empty version"
expect_err "the segment version (--version) must not be empty" "depot add with an empty version"
printf 'x' >data.toc
run depot add depot --id s --version 1 data.toc
expect_rc 1 "depot add of a *.toc data file"

printf 'seg2 data' >seg2.dat
run depot add depot/ --id seg2 --version 2 seg2.dat
expect_rc 0 "depot add with a trailing slash"
rm depot/seg2.dat
printf 'junk' >depot/junk.TOC
run depot list depot
expect_rc 1 "depot list with a bad depot file"
expect_err "tolva: depot/junk.TOC: error 35: Failed to decode data." "depot list bad file"
expect_out "hello.txt.toc  hello  1.0      hello.txt  present, 6 bytes" "depot list present"
expect_out "seg2.dat.toc   seg2   2        seg2.dat   missing" "depot list missing"
expect_out "junk.TOC" "depot list lists the bad file"
run depot list --json depot
expect_out '"unreadable": "error 35: Failed to decode data. The error code is 7. (bad byte-order octet)"' "depot list --json bad"
expect_out '"present": false' "depot list --json missing"
expect_out '"size": 6' "depot list --json size"
rm depot/junk.TOC
run depot list depot
expect_rc 0 "depot list"
# A depot file without "segment" is reported with the library's message.
run_in '[{"key": "id", "type": "string", "value": "x"}]' props new depot/nosegment.toc
run depot list depot
expect_rc 1 "depot list, no segment key"
expect_err "error 36: Unable to find the property associated with the key segment." "depot list, no segment key"
run depot list nodepot
expect_rc 1 "depot list of a missing directory"
expect_err "there is no depot directory nodepot" "depot list of a missing directory"

# depot find: the library's own lookup over a TOC file ("j_toc").
mkdir finddepot
printf 'alpha\n' >alpha.dat
printf 'beta beta\n' >beta.dat
run depot add finddepot --id alpha --version 1 alpha.dat
run depot add finddepot --id beta --version 2 beta.dat
toc_json() { # entries as "id:version" words; the TOC file holds them in order
  local sep="" e
  printf '{"layout": "%s", "entries": [{"key": "id", "type": "string", "value": "d1"},' "$1"
  printf '{"key": "j_toc", "type": "properties_list", "value": ['
  shift
  for e in "$@"; do
    printf '%s[{"key": "id", "type": "string", "value": "%s"}, {"key": "version", "type": "string", "value": "%s"},' \
      "$sep" "${e%%:*}" "${e#*:}"
    # A stale "dat_file" must not count: only the depot decides.
    printf '{"key": "dat_file", "type": "string", "value": "/stale/%s"}]' "${e%%:*}"
    sep=", "
  done
  printf ']}]}'
}
run_in "$(toc_json without-length beta:2 alpha:1)" props new find.toc
run depot find finddepot/ find.toc
expect_rc 0 "depot find, every segment"
expect_out "beta   2        finddepot/beta.dat   10" "depot find table"
expect_out "alpha  1        finddepot/alpha.dat  6" "depot find table"
expect_out "2 of 2 segments found in finddepot" "depot find summary"
run_in "$(toc_json with-length alpha:1 gamma:3 beta:1)" props new find-missing.toc
run depot find --json finddepot find-missing.toc
expect_rc 1 "depot find, missing segments"
expect_err "tolva: error 182: The segment gamma^3 required for this distribution could not be found." "depot find 182"
expect_out '"complete": false' "depot find --json complete"
expect_out '"data_file": "finddepot/alpha.dat",
      "size": 6' "depot find --json found"
expect_out '"id": "beta",
      "version": "1",
      "found": false,
      "data_file": null' "depot find --json version counts"
printf 'junk' >finddepot/junk.toc
run depot find finddepot find.toc
expect_rc 1 "depot find with a bad depot file"
expect_err "tolva: error 35: Failed to decode data." "depot find bad depot file"
expect_err "'tolva depot list finddepot' shows which depot file is bad" "depot find note"
rm finddepot/junk.toc
run depot find nodepot find.toc
expect_rc 1 "depot find in a missing directory"
expect_err "there is no depot directory nodepot" "depot find missing directory"
run depot find finddepot alpha.dat
expect_rc 1 "depot find with a file that is no TOC"
run_in '[{"key": "id", "type": "string", "value": "d1"}]' props new notoc.prop
run depot find finddepot notoc.prop
expect_rc 1 "depot find without j_toc"
expect_err "error 36: Unable to find the property associated with the key j_toc." "depot find without j_toc"

# ---- status ----------------------------------------------------------------------

mkdir -p work/mstat
run_in '[{"key": "msid", "type": "string", "value": "d42"},
  {"key": "err", "type": "boolean", "value": false},
  {"key": "close", "type": "boolean", "value": false},
  {"key": "t_len", "type": "string", "value": "16384\n"},
  {"key": "c_len", "type": "string", "value": "4096\n"}]' props new work/mstat/d42.mds
run_in '[{"key": "msid", "type": "string", "value": "d7"},
  {"key": "err", "type": "boolean", "value": true},
  {"key": "close", "type": "boolean", "value": true},
  {"key": "err_msg", "type": "string", "value": "disk full"},
  {"key": "t_len", "type": "string", "value": "0000\n"},
  {"key": "c_len", "type": "string", "value": "0000\n"}]' props new work/mstat/d7.adf
printf 'readme' >work/mstat/notes.txt

export ZEL_WORK_DIR=$WORK/work
run status
expect_rc 0 "status"
expect_out "ID   STATE         RECEIVED  TOTAL  PERCENT  ERROR  TARGET  VERSION  KEY  MESSAGE" "status heading"
expect_out "d42  open          4096      16384  25%      no     -       -        -    -" "status open"
expect_out 'd7   finished,alt  0         0      100%     yes    -       -        -    "disk full"' "status finished"
expect_no_out "notes" "status lists only status files"
run status --json
expect_out '"percent": 25' "status --json"
expect_out '"error_text": "disk full"' "status --json"
expect_out '"state": "finished"' "status --json"
run status show d7
expect_rc 0 "status show"
expect_out "  received:     0 of 0 bytes (100%)" "status show"
expect_out '  error:        yes, "disk full"' "status show"
expect_out '    err_msg: string "disk full"' "status show entries"
run status show nope
expect_rc 1 "status show of an unknown id"
expect_err "no status file for distribution nope in $WORK/work/mstat" "status show unknown"
run status show ../d42
expect_rc 1 "status show of an id that cannot be a file name"
unset ZEL_WORK_DIR

# The directory argument, and TMPDIR when there is no work directory.
run status work/mstat
expect_out "d42  open" "status DIR"
run status work/
expect_out "d42  open" "status of a work directory"
TMPDIR=$WORK/work run status
expect_out "d42  open" "status under TMPDIR"
run status show d42 --dir work/mstat --json
expect_out '"entries": [' "status show --json"

printf 'junk' >work/mstat/bad.mds
run status work/mstat
expect_rc 1 "status with a bad status file"
expect_err "tolva: work/mstat/bad.mds: error 35:" "status with a bad status file"
expect_out "d42  open" "status goes on after a bad file"

# Listing is read-only: no status directory is made.
mkdir fresh
ZEL_WORK_DIR=$WORK/fresh run status
expect_rc 1 "status without a status directory"
expect_err "there is no status directory $WORK/fresh/mstat" "status without a status directory"
[ -e fresh/mstat ] && fail "status created the status directory"

# ---- hostile names and inputs ------------------------------------------------------

# The data copy never writes through a link planted at its temporary's
# name (the name the tool used to take: DIR/NAME.tmp.<its pid>).
mkdir linkdepot
printf 'precious' >victim.txt
printf 'segment data' >link.dat
out=$(bash -c 'ln -s "$1/victim.txt" "linkdepot/link.dat.tmp.$$" && exec "$2" depot add linkdepot --id l --version 1 link.dat' \
  sh "$WORK" "$TOLVA" 2>"$WORK/.err")
rc=$?
err=$(cat "$WORK/.err")
expect_rc 0 "depot add beside a planted link"
[ "$(cat victim.txt)" = precious ] || fail "depot add wrote through a planted link: $(cat victim.txt)"
[ -f linkdepot/link.dat ] && [ ! -L linkdepot/link.dat ] || fail "depot add: the data file is not a plain file"
cmp -s link.dat linkdepot/link.dat || fail "depot add beside a planted link: data differs"
[ -z "$(find linkdepot -name '.tolva.*')" ] || fail "depot add left a temporary: $(ls -A linkdepot)"

# add and list print a depot's files in one form: names within the depot.
run depot add --json linkdepot --id l --version 1 link.dat
expect_out '"directory": "linkdepot"' "depot add --json directory"
expect_out '"depot_file": "link.dat.toc"' "depot add --json depot file"
expect_out '"data_file": "link.dat"' "depot add --json data file"
run depot list --json linkdepot
expect_out '"depot_file": "link.dat.toc"' "depot list --json depot file"
expect_out '"data_file": "link.dat"' "depot list --json data file"

# --json prints exactly one JSON document, also when names and the error
# texts holding them are not UTF-8 (given in hex, as other texts are).
one_json() { printf '%s' "$out" | "$FIXTURE" --one-json || fail "$1: not one JSON document: $out"; }
mkdir -p hostile/mstat hostile-depot
run_in '[{"key": "msid", "type": "string", "value": {"hex": "ff"}}]' props new $'hostile/mstat/\xff.mds'
mkdir $'hostile/mstat/dir\xfe.mds'
ln -s /nonexistent $'hostile-depot/gone\xfd.toc'
run status --json hostile
expect_rc 1 "status --json with names that are not UTF-8"
one_json "status --json"
expect_out '"hex": "ff"' "status --json: a name in hex"
expect_out '"unreadable": {' "status --json: an error text in hex"
expect_err 'hostile/mstat/dir\xfe.mds' "status: the path escaped on stderr"
run depot list --json hostile-depot
expect_rc 1 "depot list --json with names that are not UTF-8"
one_json "depot list --json"
expect_out '"unreadable": {' "depot list --json: an error text in hex"
expect_err 'hostile-depot/gone\xfd.toc' "depot list: the path escaped on stderr"
run explain --json 11 $'\xff'
one_json "explain --json with an argument that is not UTF-8"
expect_out '"arguments": [' "explain --json arguments"

# Text output shows what is not printable escaped: control bytes, C1
# controls, bytes that are not UTF-8.
run_in '[{"key": "\u001b[31mred", "type": "string", "value": "\u009b2J"},
  {"key": {"hex": "c3bcff"}, "type": "long", "value": 1},
  {"key": "msid", "type": "string", "value": "id\u0007bell"}]' props new $'hostile/mstat/esc\x1b.mds'
run props show $'hostile/mstat/esc\x1b.mds'
expect_out 'hostile/mstat/esc\x1b.mds: property file without length, 3 entries' "props show: the path escaped"
expect_out '"\x1b[31mred": string "\xc2\x9b2J"' "props show: control bytes escaped"
expect_out $'"\xc3\xbc\\xff": long 1' "props show: a key that is not UTF-8"
run status hostile
expect_out '"id\x07bell"' "status: an id with a control byte"
expect_out '"\xff"' "status: an id that is not UTF-8"
run status show $'bad\x1b[2J/id' --dir hostile
expect_rc 1 "status show of an id with control bytes"
expect_err '"bad\x1b[2J/id" cannot be a distribution id' "status show: the id escaped"
run props show $'gone\x1b[2J.prop'
expect_err 'tolva: error 11: Cannot open the file gone\x1b[2J.prop.' "a library error echoing a path, escaped"
[[ "$out$err" != *$'\x1b'* ]] || fail "raw escape bytes reached the terminal"

# A file's JSON errors name the file and count lines from 1.
printf '[\n  {"key": "a",\n   "type" "long"}]\n' >bad.json
run props new bad.prop -i bad.json
expect_rc 1 "props new -i with a syntax error"
expect_err 'tolva: "bad.json" is not JSON: line 3, byte 11: expected '"':'"' after "type", found "\"long\""' \
  "props new -i with a syntax error"

# Members named twice in one object are refused, wherever they are.
while IFS='|' read -r input message; do
  rm -f dup.prop
  run_in "$input" props new dup.prop
  expect_rc 1 "props new $input"
  expect_err "$message" "props new $input"
  [ -e dup.prop ] && fail "props new $input left a file"
done <<'EOF'
[{"key": "a", "key": "b", "type": "long", "value": 1}]|tolva: input[0]: the member "key" appears twice in one object
{"entries": [], "entries": []}|tolva: input: the member "entries" appears twice in one object
{"entries": [{"key": "a", "type": "any", "value": {"type": "long", "value": 1, "type": "short"}}]}|tolva: entries[0].value: the member "type" appears twice
EOF

# Bytes that decode to an empty list are not taken for an empty property
# file; props show reads at most --max-bytes.
head -c 100000 /dev/zero >zeros.prop
run props show zeros.prop
expect_rc 1 "props show of zero bytes"
expect_err '"zeros.prop" is not a property file: 100000 bytes that decode to an empty list' \
  "props show of zero bytes"
run props show --max-bytes 1000 zeros.prop
expect_rc 1 "props show beyond --max-bytes"
expect_err '"zeros.prop" is larger than 1000 bytes' "props show beyond --max-bytes"
run_in '[]' props new empty-list.prop
run props show empty-list.prop
expect_rc 0 "props show of an empty list"
expect_out "empty-list.prop: property file without length, 0 entries" "props show of an empty list"
# ---- the demo ----------------------------------------------------------------------

if [ -n "$DEMO" ]; then
  mkdir demo-tmp
  out=$(TMPDIR=$WORK/demo-tmp sh "$DEMO" "$TOLVA" 2>&1)
  rc=$?
  expect_rc 0 "demo"
  expect_out '$ tolva dist new dist --id demo-1 files/base.img files/apps.img files/config.tar' "demo"
  expect_out "exit status 75: interrupted, resumable" "demo"
  expect_out "target/ matches files/ byte for byte" "demo"
  expect_out "target-depot/ matches files/ byte for byte" "demo"
  expect_out "3 of 3 segments complete and verified" "demo"
  # Counted from the reports by the demo itself (jq is not needed).
  expect_out "bytes for 41943040: no byte twice" "demo"
  [ -z "$(ls -A demo-tmp)" ] || fail "demo left files behind: $(ls -A demo-tmp)"
  # --keep leaves the work directory and says where.
  out=$(TMPDIR=$WORK/demo-tmp sh "$DEMO" --keep "$TOLVA" 2>&1)
  rc=$?
  expect_rc 0 "demo --keep"
  kept=$(ls -d demo-tmp/tolva-demo.* 2>/dev/null)
  expect_out "the demo's files are kept in $WORK/$kept" "demo --keep"
  [ -f "$kept/target/base.img" ] || fail "demo --keep: no target in '$kept'"
  rm -rf demo-tmp/tolva-demo.*
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures check(s) failed" >&2
  exit 1
fi
echo "all checks passed"
