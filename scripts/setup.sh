#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build, test and benchmark
# Tolva. Does nothing when everything is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ gcc clang libclang-rt-14-dev pkgconf
  libgtest-dev libbenchmark-dev
  # Test- and benchmark-only: an independent CDR implementation and a
  # reference CDR serialiser.
  omniidl libomniorb4-dev omniorb-idl libfastcdr-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "setup: installing ${missing[*]}"
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
