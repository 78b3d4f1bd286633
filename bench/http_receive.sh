#!/usr/bin/env bash
# tolva receive --url from nginx on loopback against its floor: the same
# file fetched by curl into a file, and SHA-256 of the same bytes alone. A
# receive writes what it fetches and checks its SHA-256, so the slower of
# the two (SHA-256 by openssl, the library the receive uses, else
# sha256sum) is its floor; the ratio printed is floor / receive (1.0: as
# fast as the floor; the goal is >= 0.9). openssl reads its input 8 KiB at
# a time, the receive hashes blocks of up to 256 KiB: a receive bound by
# its hash can come out a little under the floor.
# Every step runs after a sync, so that none pays for the writeback of the
# one before, and the two receives (with BASELINE) take turns to go first.
#
#   bench/http_receive.sh [TOLVA [BASELINE]]   (default build/release/tools/tolva)
# With BASELINE (another build's tolva), its receive is timed in the same
# rounds too and receive / baseline printed: before and after under one load.
# Environment: HTTP_RECEIVE_MIB (256; 2048 for the 2 GiB figure),
# HTTP_RECEIVE_ROUNDS (3; the median of each measure is printed),
# HTTP_RECEIVE_DIR (scratch, default under TMPDIR).
# Every receive is compared byte for byte with the source and the digest
# with the toc's. Not run by ctest: it takes gigabytes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
. "$here/programs.sh"
mib=${HTTP_RECEIVE_MIB:-256}
rounds=${HTTP_RECEIVE_ROUNDS:-3}
dir=${HTTP_RECEIVE_DIR:-$(mktemp -d "${TMPDIR:-/tmp}/tolva-http-receive-XXXXXX")}
mkdir -p "$dir"
WORK=$dir/run
mkdir -p "$WORK"
# shellcheck source=../tests/receive/nginx.sh
. "$here/../tests/receive/nginx.sh"
export no_proxy='*' ZEL_WORK_DIR=$dir/work
mkdir -p "$ZEL_WORK_DIR"
trap 'stop_nginx; rm -rf "$dir"' EXIT

head -c "$((mib << 20))" /dev/urandom >"$dir/big.bin"
# A file of 2 GiB or more is split into parts (a segment's size is a
# 32-bit number); the receive puts each in its place in one file.
"$tolva" dist new "$dir/dist" --id bench1 "$dir/big.bin" >/dev/null
start_nginx "$WORK/nginx" "$dir/dist" || { echo "nginx did not start" >&2; exit 1; }
# The checksum the toc holds, to check the digest runs against.
want=$(sha256sum "$dir/big.bin" | cut -d' ' -f1)
data=$(cd "$dir/dist" && ls | grep -vx 'toc\|toc.sig')

now() { date +%s.%N; }
# SHA-256 as the receive computes it (libcrypto), else coreutils'.
if command -v openssl >/dev/null; then
  digest() { openssl dgst -sha256 -r | cut -d' ' -f1; }
else
  digest() { sha256sum | cut -d' ' -f1; }
fi
median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
# timed VAR CMD...: runs CMD after a sync (so that no step pays for the
# writeback of the one before) and sets VAR to its seconds.
timed() {
  local var=$1 t0 t1
  shift
  sync
  t0=$(now)
  "$@"
  t1=$(now)
  printf -v "$var" '%s' "$(awk -v a="$t0" -v b="$t1" 'BEGIN {print b - a}')"
}
fetch_all() { for f in $data; do curl -sS -o "$dir/curl/$f" "${NGINX_URL}$f"; done; }
# receive_with TOLVA WHAT: one receive into an empty target, checked.
receive_with() {
  rm -rf "$dir/t"
  timed took "$1" receive -q "$dir/t" --url "$NGINX_URL"
  cmp -s "$dir/big.bin" "$dir/t/big.bin" || { echo "$2 differs" >&2; exit 1; }
  rm -rf "$dir/t"
}
for r in $(seq "$rounds"); do
  rm -rf "$dir/curl"
  mkdir "$dir/curl"
  timed curl_t fetch_all
  for f in $data; do
    cmp -s "$dir/dist/$f" "$dir/curl/$f" || { echo "curl's copy of $f differs" >&2; exit 1; }
  done
  rm -rf "$dir/curl"
  timed digest_t eval 'got=$(digest <"$dir/big.bin")'
  [ "$got" = "$want" ] || { echo "the digest run gave $got" >&2; exit 1; }
  # The two receives take turns to go first.
  base_t=0
  if [ -n "$baseline" ] && [ $((r % 2)) -eq 0 ]; then
    receive_with "$baseline" "the baseline's receive"
    base_t=$took
  fi
  receive_with "$tolva" "the receive"
  recv_t=$took
  if [ -n "$baseline" ] && [ $((r % 2)) -eq 1 ]; then
    receive_with "$baseline" "the baseline's receive"
    base_t=$took
  fi
  echo "$curl_t $digest_t $recv_t $base_t" >>"$dir/times"
done
curl_s=$(cut -d' ' -f1 "$dir/times" | median)
digest_s=$(cut -d' ' -f2 "$dir/times" | median)
recv_s=$(cut -d' ' -f3 "$dir/times" | median)
base_s=$(cut -d' ' -f4 "$dir/times" | median)
awk -v m="$mib" -v c="$curl_s" -v d="$digest_s" -v r="$recv_s" -v b="$base_s" -v n="$rounds" \
    -v with_base="${baseline:+yes}" 'BEGIN {
  floor = c > d ? c : d
  printf "%d MiB, median of %d rounds, load %s\n", m, n, "'"$(cut -d' ' -f1-3 /proc/loadavg)"'"
  printf "  curl -o         %7.3f s  %7.1f MiB/s\n", c, m / c
  printf "  sha256 alone    %7.3f s  %7.1f MiB/s\n", d, m / d
  printf "  tolva receive   %7.3f s  %7.1f MiB/s\n", r, m / r
  printf "  floor / receive %7.2f  (floor: the slower of curl and sha256)\n", floor / r
  if (with_base == "yes") {
    printf "  baseline        %7.3f s  %7.1f MiB/s\n", b, m / b
    printf "  floor / baseline %6.2f, receive / baseline %.2f\n", floor / b, r / b
  }
}'
