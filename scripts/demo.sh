#!/usr/bin/env bash
# Builds Tolva (once) and runs its demo. Nothing to set up.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
if [ ! -f build/demo/build.ninja ]; then
  cmake -S . -B build/demo -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTOLVA_BUILD_TESTS=OFF -DTOLVA_BUILD_BENCH=OFF >/dev/null
fi
cmake --build build/demo --target tolva-demo >/dev/null
exec build/demo/tools/tolva-demo "$@"
