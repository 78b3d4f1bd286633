#!/usr/bin/env bash
# tolva receive --url and the gateway bridged to a web server, against nginx
# on loopback: what lands, the exit status of each class, the progress
# lines, and range requests for what a target already holds.
# Usage: http_tool_test.sh TOLVA WORKDIR
TOLVA=$1
WORK=$2
HERE=$(cd "$(dirname "$0")" && pwd)
# shellcheck source=lib.sh
. "$HERE/lib.sh"
# shellcheck source=nginx.sh
. "$HERE/nginx.sh"
export no_proxy='*'

make_files src a.bin:700000 b.bin:90000
names=(a.bin b.bin)
"$TOLVA" dist new dist --id w1 src/a.bin src/b.bin >/dev/null || fail "dist new"
cp -r dist bad
printf 'X' | dd of=bad/a.bin bs=1 seek=1000 conv=notrunc status=none
mkdir -p short && cp dist/toc short/ && cp dist/a.bin short/ && head -c 100 dist/b.bin >short/b.bin
mkdir -p www && mv dist bad short www/
trap stop_nginx EXIT
if ! start_nginx "$WORK/nginx" "$WORK/www"; then
  echo "nginx is not available: skipped"
  exit 77
fi
log=$WORK/nginx/access.log

# ---- tolva receive --url ----------------------------------------------------
run receive t1 --url "${NGINX_URL}dist/" --connections 2 --limit-rate 64M --progress-fd 3 3>progress
expect_rc 0 "receive --url"
same_tree src t1 "${names[@]}"
grep -q '^segment:verified:700000:700000:a.bin$' progress ||
  fail "no verified line for a.bin: $(cat progress)"

# Each class has its exit status; a permanent failure is never 75.
while read -r where want what; do
  run receive "t-$where" --url "${NGINX_URL}$where/"
  expect_rc "$want" "$where"
  expect_err "$what" "$where"
  [ ! -e "t-$where/a.bin" ] || [ "$where" = short ] || fail "$where: a.bin kept"
done <<'CASES'
bad 65 checksum mismatch
short 1 size mismatch
nowhere 1 nowhere/toc
CASES

for bad in 0 -5 k 1.5k 9G; do
  run receive t-rate --url "${NGINX_URL}dist/" --limit-rate "$bad"
  [ "$rc" -ne 0 ] && [ "$rc" -ne 75 ] || fail "--limit-rate $bad was taken (exit $rc)"
done

for bad in 0 3601 x; do
  run receive t-stall --url "${NGINX_URL}dist/" --stall-timeout "$bad"
  expect_rc 2 "--stall-timeout $bad"
done

# A server that sends the headers and ten bytes, then nothing: with
# --stall-timeout 1 every attempt is given up after a second, and the run
# ends interrupted (the retries take about 14 s in all, not six times 30).
python3 - >stall.port <<'PY' &
import socket, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(16)
s.settimeout(0.5)
print(s.getsockname()[1], flush=True)
held, end = [], time.time() + 60
while time.time() < end:
    try:
        c, _ = s.accept()
    except socket.timeout:
        continue
    c.recv(65536)
    c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n" + b"x" * 10)
    held.append(c)
PY
stall_pid=$!
for _ in $(seq 100); do [ -s stall.port ] && break; sleep 0.05; done
run receive t-stall --url "http://127.0.0.1:$(cat stall.port)/d/" --stall-timeout 1
kill "$stall_pid" 2>/dev/null
wait "$stall_pid" 2>/dev/null
expect_rc 75 "a stalled server"
expect_err "the last 1 seconds" "a stalled server"

# ---- the gateway bridged to the web server ----------------------------------
run gateway serve "${NGINX_URL}dist/" -- "$TOLVA" receive -q t-gw
expect_rc 0 "gateway serve URL"
same_tree src t-gw "${names[@]}"

# A target holding a prefix: the method asks from its offset, and the
# gateway asks the web server for that range.
mkdir -p t-gw2/.partial
head -c 300000 src/a.bin >t-gw2/.partial/a.bin
: >"$log"
run gateway serve "${NGINX_URL}dist/" -- "$TOLVA" receive -q t-gw2
expect_rc 0 "gateway serve URL, resumed"
same_tree src t-gw2 "${names[@]}"
grep -q '^GET /dist/a.bin HTTP/1.1|bytes=300000-|206|400000|' "$log" ||
  fail "the resume was not a range request: $(cat "$log")"

# The web server does not have the distribution: the gateway says so.
run gateway serve "${NGINX_URL}nowhere/" -- "$TOLVA" receive -q t-gw3
[ "$rc" -ne 0 ] || fail "gateway serve of a missing URL succeeded"
expect_err "nowhere/toc" "gateway serve of a missing URL"
finish
