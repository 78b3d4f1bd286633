#!/usr/bin/env bash
# tolva status over status directories made with props new: one row per
# distribution, the states, the target, cleaning, and the table's columns.
# Usage: status_test.sh TOLVA WORKDIR
set -u

TOLVA=$1
WORK=$2
HERE=$(cd "$(dirname "$0")" && pwd)
rm -rf "$WORK" && mkdir -p "$WORK" || exit 1
cd "$WORK" || exit 1
unset ZEL_WORK_DIR
export LC_ALL=C.UTF-8
. "$HERE/helpers.sh"

# status_file PATH ID CLOSE [TARGET]: a status file as a receive leaves it.
status_file() {
  local target=""
  [ -n "${4:-}" ] && target=", {\"key\": \"target\", \"type\": \"string\", \"value\": \"$4\"}"
  run_in "[{\"key\": \"msid\", \"type\": \"string\", \"value\": \"$2\"},
    {\"key\": \"err\", \"type\": \"boolean\", \"value\": false},
    {\"key\": \"close\", \"type\": \"boolean\", \"value\": $3},
    {\"key\": \"t_len\", \"type\": \"string\", \"value\": \"100\n\"},
    {\"key\": \"c_len\", \"type\": \"string\", \"value\": \"40\n\"}$target]" props new "$1"
  [ "$rc" -eq 0 ] || fail "could not write $1: $err"
}
# row ID: the table row of distribution ID.
row() { grep -E "^$1 " <<<"$out"; }

mkdir -p w/mstat
# done: finished after an earlier interrupted run; the open file is older.
status_file w/mstat/done.mds done true
touch -d '2026-01-01 10:00' w/mstat/done.mds
status_file w/mstat/done.mdf done true /srv/target-done
touch -d '2026-01-01 11:00' w/mstat/done.mdf
# again: finished once, received again since and interrupted.
status_file w/mstat/again.mdf again true
touch -d '2026-01-01 10:00' w/mstat/again.mdf
status_file w/mstat/again.mds again true
touch -d '2026-01-01 11:00' w/mstat/again.mds
# live: a receive that has its stream open.
status_file w/mstat/live.mds live false
# wide: a name that takes two columns a character.
status_file w/mstat/日本.mds 日本 true

# state and target of each row, one row per distribution.
run status w
expect_rc 0 "status"
while IFS='|' read -r id state target; do
  line=$(row "$id")
  [ "$(grep -c . <<<"$line")" = 1 ] || fail "status: $id has $(grep -c . <<<"$line") rows: $out"
  read -r _ got_state _ _ _ _ got_target _ <<<"$line"
  [ "$got_state" = "$state" ] || fail "status: $id is $got_state, expected $state"
  [ "$got_target" = "$target" ] || fail "status: $id has target $got_target, expected $target"
done <<'EOF_CASES'
done|finished|/srv/target-done
again|interrupted|-
live|open|-
日本|interrupted|-
EOF_CASES
# Columns line up by what a terminal shows, not by bytes: the wide id's two
# characters take four columns.
line=$(row 日本)
[ "$line" = "日本   interrupted  40        100    40%      no     -                 -        -    -" ] ||
  fail "status: the wide name's row is not aligned: '$line'"
[ "$(row done)" = "done   finished     40        100    40%      no     /srv/target-done  -        -    -" ] ||
  fail "status: done's row: '$(row done)'"

run status w --json
expect_out '"target": "/srv/target-done"' "status --json target"
expect_out '"state": "interrupted"' "status --json interrupted"

# The directory three ways: DIR, -d/--dir, --work-dir (as ZEL_WORK_DIR).
for args in "w" "-d w" "--dir w/mstat" "--work-dir $WORK/w" "show done -d w" "show done --work-dir $WORK/w"; do
  # shellcheck disable=SC2086
  run status $args
  expect_rc 0 "status $args"
  expect_out "done" "status $args"
done
ZEL_WORK_DIR=$WORK/w run status
expect_out "again  interrupted" "status from ZEL_WORK_DIR"

# clean: finished rows and what they replaced go; open and interrupted
# receives stay, only their older files go.
run status clean -n w
expect_rc 0 "status clean -n"
expect_out "would remove w/mstat/done.mds" "status clean -n"
[ -e w/mstat/done.mdf ] || fail "status clean -n removed a file"
run status clean w
expect_rc 0 "status clean"
left=$(cd w/mstat && ls | sort | tr '\n' ' ')
[ "$left" = "again.mds live.mds 日本.mds " ] || fail "status clean left: $left"
run status clean w
expect_out "nothing to remove" "status clean twice"

# Nothing to list: an empty directory, and none at all.
mkdir -p empty/mstat
run status empty --json
expect_rc 0 "status --json of an empty directory"
[ "$out" = "[]" ] || fail "status --json of an empty directory: $out"
run status --json --work-dir "$WORK/none"
expect_rc 1 "status --json without a status directory"
[ "$out" = "[]" ] || fail "status --json without a status directory: $out"
expect_err "there is no status directory" "status --json without a status directory"

finish
