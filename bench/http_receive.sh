#!/usr/bin/env bash
# tolva receive --url from nginx on loopback against its floor: the same
# file fetched by curl into a file, and SHA-256 of the same bytes alone. A
# receive writes what it fetches and checks its SHA-256, so it cannot beat
# the slower of the two (SHA-256 by openssl, the library the receive uses,
# else sha256sum); the ratio printed is floor / receive (1.0: as fast
# as the floor; the goal is >= 0.8).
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
for r in $(seq "$rounds"); do
  rm -rf "$dir/t" "$dir/curl"
  mkdir "$dir/curl"
  t0=$(now)
  for f in $data; do curl -sS -o "$dir/curl/$f" "${NGINX_URL}$f"; done
  t1=$(now)
  got=$(digest <"$dir/big.bin")
  t2=$(now)
  "$tolva" receive -q "$dir/t" --url "$NGINX_URL"
  t3=$(now)
  [ "$got" = "$want" ] || { echo "the digest run gave $got" >&2; exit 1; }
  cmp -s "$dir/big.bin" "$dir/t/big.bin" || { echo "the receive differs" >&2; exit 1; }
  t4=$t3 t5=$t3
  if [ -n "$baseline" ]; then
    rm -rf "$dir/t"
    t4=$(now)
    "$baseline" receive -q "$dir/t" --url "$NGINX_URL"
    t5=$(now)
    cmp -s "$dir/big.bin" "$dir/t/big.bin" || { echo "the baseline's receive differs" >&2; exit 1; }
  fi
  for f in $data; do
    cmp -s "$dir/dist/$f" "$dir/curl/$f" || { echo "curl's copy of $f differs" >&2; exit 1; }
  done
  echo "$t0 $t1 $t2 $t3 $t4 $t5" | awk '{print $2-$1, $3-$2, $4-$3, $6-$5}' >>"$dir/times"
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
