#!/usr/bin/env bash
# Builds Tolva (once) and runs the main job of an endpoint in a fresh
# temporary directory, with nothing to set up: a sample distribution is
# served by a gateway and received with tolva receive, interrupted half-way
# and resumed, verified, and received once more from a depot. With --tour,
# also runs tolva-demo, a tour of the library itself; with --keep, the
# demo's work directory is left in place.
# Usage: scripts/demo.sh [--keep] [--tour]
set -euo pipefail
keep=() tour=no
for arg in "$@"; do
  case $arg in
    --keep) keep=(--keep) ;;
    --tour) tour=yes ;;
    *) echo "usage: $0 [--keep] [--tour]" >&2; exit 2 ;;
  esac
done
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ ! -f build/demo/build.ninja ]; then
  cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTOLVA_BUILD_TESTS=OFF -DTOLVA_BUILD_BENCH=OFF >/dev/null
fi
cmake --build build/demo --target tolva-cli tolva-demo >/dev/null
sh tools/tolva/demo.sh "${keep[@]}" build/demo/tools/tolva
if [ $tour = yes ]; then
  echo
  build/demo/tools/tolva-demo
fi
