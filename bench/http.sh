#!/usr/bin/env bash
# Benchmarks the HTTP client against a private nginx on 127.0.0.1 and prints, side by side:
#   1. streaming: wall time of a 1 GiB GET with the body dropped piece by piece, against
#      `curl -s -o /dev/null` of the same URL (target: kelvo/curl at most 1.1);
#   2. memory: peak resident set of that fetch and of a 64 MiB fetch (target: under 16 MiB);
#   3. fresh connections: 2000 HEAD requests in a row, each on its own connection, against
#      `ab -i -n 2000 -c 1` (target: at least 0.8 of ab's rate).
# The figures are printed, not checked. Usage: bench/http.sh [runs]   (default 10)
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-10}
. bench/common.sh

bench_build bench_http_fetch
fetch=$bench_build_dir/bench/bench_http_fetch
bench_workdir

# Sparse files: nginx reads zeros from the page cache, so the disk plays no part.
mkdir -p "$work/root"
truncate -s 1G "$work/root/1g.bin"
truncate -s 64M "$work/root/64m.bin"
echo small >"$work/root/small.txt"

nginx_start "$work/nginx" "$work/root" "access_log off;" "keepalive_requests 100000;"
url=http://127.0.0.1:$NGINX_PORT

echo "== 1. streaming 1 GiB ($runs runs each, after 2 warm-up runs)"
hyperfine -N --warmup 2 --runs "$runs" --export-csv "$work/stream.csv" \
  -n kelvo "$fetch get $url/1g.bin" \
  -n curl "curl -s -o /dev/null $url/1g.bin" >/dev/null
awk -F, 'NR > 1 { printf "  %-6s mean %.3f s  median %.3f s  min %.3f s\n", $1, $2, $4, $7 }' "$work/stream.csv"
awk -F, 'NR > 1 { mean[$1] = $2; median[$1] = $4 }
  END { printf "  ratio kelvo/curl: %.3f (mean), %.3f (median); target <= 1.1\n",
        mean["kelvo"] / mean["curl"], median["kelvo"] / median["curl"] }' "$work/stream.csv"

echo "== 2. peak resident set"
for file in 1g.bin 64m.bin; do
  kib=$( { /usr/bin/time -f "%M" "$fetch" get "$url/$file" >/dev/null; } 2>&1 | tail -1)
  awk -v f="$file" -v k="$kib" 'BEGIN { printf "  %-8s %6d KiB = %.1f MiB; target < 16 MiB\n", f, k, k / 1024 }'
done

echo "== 3. 2000 HEAD requests, each on a fresh connection (5 rounds, alternating)"
: >"$work/kelvo.rates"
: >"$work/ab.rates"
for _ in 1 2 3 4 5; do
  k=$("$fetch" heads "$url/small.txt" 2000 | awk '/requests per second/ { print $4 }')
  a=$(ab -q -i -n 2000 -c 1 "$url/small.txt" 2>/dev/null | awk '/Requests per second/ { print $4 }')
  echo "  kelvo $k/s   ab $a/s"
  echo "$k" >>"$work/kelvo.rates"
  echo "$a" >>"$work/ab.rates"
done
median() { sort -n "$1" | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }
best() { sort -n "$1" | tail -1; }
awk -v km="$(median "$work/kelvo.rates")" -v am="$(median "$work/ab.rates")" \
    -v kb="$(best "$work/kelvo.rates")" -v ab="$(best "$work/ab.rates")" 'BEGIN {
  printf "  median: kelvo %.0f/s, ab %.0f/s, ratio %.3f\n", km, am, km / am
  printf "  best:   kelvo %.0f/s, ab %.0f/s, ratio %.3f; target >= 0.8\n", kb, ab, kb / ab
}'
