#!/bin/sh
# The main job of an endpoint, on this machine, in a fresh temporary
# directory: makes a sample distribution, serves it with a gateway, receives
# it with tolva receive (interrupted half-way, then resumed), verifies it,
# shows the status file, and receives it once more from a depot.
# Usage: demo.sh [--keep] TOLVA (the built or installed tolva binary);
# --keep leaves the work directory in place and prints where it is.
set -eu

keep=no
if [ "${1:-}" = --keep ]; then
  keep=yes
  shift
fi
if [ $# -ne 1 ]; then
  echo "usage: $0 [--keep] TOLVA" >&2
  exit 2
fi
# The demo changes directory: a relative path or a bare name is resolved first.
case $1 in
  /*) tolva=$1 ;;
  */*) tolva=$(pwd)/$1 ;;
  *) tolva=$(command -v "$1" || true) ;;
esac
[ -n "$tolva" ] && [ -x "$tolva" ] || { echo "$0: $1 is not an executable" >&2; exit 2; }

work=$(mktemp -d "${TMPDIR:-/tmp}/tolva-demo.XXXXXX")
if [ $keep = yes ]; then
  trap 'echo; echo "the demo'"'"'s files are kept in $work"' EXIT
else
  trap 'rm -rf "$work"' EXIT INT TERM
fi
cd "$work"
# The endpoint's work directory: status files go to endpoint/mstat.
export ZEL_WORK_DIR="$work/endpoint"
mkdir endpoint files
unset ZEL_GATEWAY_FD ZEL_GATEWAY_SOCKET ZEL_STREAM_KEY

say() { printf '\n== %s\n' "$*"; }
# Prints the command (with "tolva" for the binary's path), then runs it.
step() {
  printf '$ tolva %s\n' "$*" | sed "s|$tolva|tolva|g"
  "$tolva" "$@"
}
mib=1048576

say "A sample distribution: three segments, 40 MiB, each with its SHA-256"
head -c $((24 * mib)) /dev/urandom >files/base.img
head -c $((12 * mib)) /dev/urandom >files/apps.img
head -c $((4 * mib)) /dev/urandom >files/config.tar
step dist new dist --id demo-1 files/base.img files/apps.img files/config.tar

say "Receive it from a gateway; the connection drops after 20 MiB"
status=0
step gateway serve dist --report first.json --drop-after-bytes $((20 * mib)) -- \
  "$tolva" receive target || status=$?
echo "exit status $status: interrupted, resumable"
[ "$status" -eq 75 ] || { echo "demo: expected exit status 75" >&2; exit 1; }
step status

say "Run it again: it resumes where the data stopped"
step gateway serve dist --report second.json -- "$tolva" receive target
# The report's top-level "sent" (indented once) holds the bytes the gateway
# sent in all its sessions: the first "bytes" from that line on.
sent() { sed -n '/^  "sent":/,/}/s/.*"bytes": *\([0-9]*\).*/\1/p' "$1" | head -n 1; }
first=$(sent first.json)
second=$(sent second.json)
if [ $((first + second)) -eq $((40 * mib)) ]; then
  echo "the gateway sent $first + $second = $((first + second)) bytes for $((40 * mib)): no byte twice"
else
  echo "demo: the gateway sent $first + $second bytes for $((40 * mib))" >&2
  exit 1
fi

say "Verify: the target holds the distribution byte for byte, and the status file is finished"
for f in base.img apps.img config.tar; do
  cmp files/$f target/$f
done
echo "target/ matches files/ byte for byte"
step status

say "The same distribution from a depot, without a gateway"
step dist new dist-copy --id demo-1 --depot depot files/base.img files/apps.img files/config.tar
step receive target-depot --toc dist/toc --depot depot
for f in base.img apps.img config.tar; do
  cmp files/$f target-depot/$f
done
echo "target-depot/ matches files/ byte for byte"
