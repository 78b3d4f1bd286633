#!/usr/bin/env bash
# Installs what a fresh Debian machine lacks to build, test and benchmark
# Tolva. Does nothing when everything is present.
set -euo pipefail

packages=(
  cmake ninja-build g++ gcc clang libclang-rt-14-dev pkgconf
  libgtest-dev libbenchmark-dev locales
  # The command-line tool: JSON and argument parsing.
  nlohmann-json3-dev libcli11-dev
  # tolva receive: SHA-256 of the segments; its tests read JSON reports.
  libssl-dev jq
  # Tests that make odd files and a server that stalls.
  python3
  # HTTP(S) fetching (libcurl); its tests and benchmark serve files with
  # nginx (over TLS with a certificate made by openssl) and compare with
  # the curl program.
  libcurl4-openssl-dev nginx-light curl openssl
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
sudo=""
[ "$(id -u)" -ne 0 ] && sudo="sudo"
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# The wildcard matcher's tests need a code set whose trail bytes can be a
# backslash.
if ! locale -a 2>/dev/null | grep -qix 'zh_TW.big5'; then
  echo "setup: generating the zh_TW.BIG5 locale"
  $sudo localedef -i zh_TW -f BIG5 zh_TW.BIG5
fi
