#!/bin/sh
# A short tour of the tolva command: stores a file as a segment in a depot
# made in a fresh temporary directory, lists the depot and shows the depot
# file. Usage: demo.sh TOLVA (the built or installed tolva binary).
set -eu

if [ $# -ne 1 ]; then
  echo "usage: $0 TOLVA" >&2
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
trap 'rm -rf "$work"' EXIT INT TERM
cd "$work"

# Prints the command (with "tolva" for the binary's path), then runs it.
step() {
  printf '$ tolva %s\n' "$*"
  "$tolva" "$@"
}

mkdir depot
printf 'Hello from a software distribution.\n' > hello.txt
step depot add depot --id hello --version 1.0 hello.txt
echo
step depot list depot
echo
step props show depot/hello.txt.toc
