#!/usr/bin/env bash
# The HEAD collection of segment sizes for a 5-level, 300-segment presentation served by a
# private nginx on 127.0.0.1 (1,500 HEAD requests, each on a fresh connection), beside
# `ab -i -n 1500 -c 1` on one of its segment URLs. Target: at least 0.8 of ab's rate.
# The figures are printed, not checked. Usage: bench/sizes.sh [rounds]   (default 5)
set -euo pipefail
cd "$(dirname "$0")/.."
rounds=${1:-5}
. bench/common.sh

bench_build bench_sizes
sizes=$bench_build_dir/bench/bench_sizes
bench_workdir

# Small segments: the figure is the cost of a request, not of its bytes.
scripts/make-sample "$work/www" --segments 300 --duration 1 \
  --levels "8000:320x180:avc1.42c00d:24,16000:640x360:avc1.4d401e:24,24000:854x480:avc1.4d401f:24,32000:1280x720:avc1.64001f:30,40000:1920x1080:avc1.640028:30" \
  >/dev/null
nginx_start "$work/nginx" "$work/www" "access_log off;"
base=http://127.0.0.1:$NGINX_PORT

echo "== 1500 HEAD requests on fresh connections ($rounds rounds, alternating)"
: >"$work/kelvo.rates"
: >"$work/ab.rates"
for _ in $(seq "$rounds"); do
  k=$("$sizes" "$base/sample.mpd" | awk '/requests per second/ { print $NF }')
  a=$(ab -q -i -n 1500 -c 1 "$base/rep3/seg-150.m4s" 2>/dev/null | awk '/Requests per second/ { print $4 }')
  echo "  kelvo $k/s   ab $a/s"
  echo "$k" >>"$work/kelvo.rates"
  echo "$a" >>"$work/ab.rates"
done
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
awk -v k="$(median "$work/kelvo.rates")" -v a="$(median "$work/ab.rates")" 'BEGIN {
  printf "  median: kelvo %.0f/s, ab %.0f/s, ratio %.3f; target >= 0.8\n", k, a, k / a
}'
