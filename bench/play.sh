#!/usr/bin/env bash
# The play command against curl on 127.0.0.1, in one run, with its figures printed:
#   1. overhead: 200 segments of 1 MB, buffer never full; sum of kelvo's delivery times over
#      the sum of curl's per-transfer time_total on one kept connection (target <= 1.1);
#   2. fidelity: the same segments behind nginx's limit_rate 512k (the first 20 of them, to
#      keep the run short); kelvo's mean Del_Rate over curl's mean speed_download (target
#      within 3 %). nginx sends a request's first LIMIT bytes at once and LIMIT more every
#      second, so below 1 MB at 2m nothing is limited; at 512k a 1 MB segment takes a second;
#   3. memory: peak resident set of a run of 100 MB segments (target < 16 MiB).
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

bench_build kelvo
kelvo=$bench_build_dir/kelvo
bench_workdir

# kelvo_play NAME URL [flags...]: plays in $work/NAME with a log file; prints the log's path.
kelvo_play() {
  local name=$1 url=$2
  shift 2
  mkdir -p "$work/$name"
  (cd "$work/$name" && "$kelvo" play "$url" -turnlogon true -logname play.log "$@" >stdout.txt)
  find "$work/$name" -name play.log
}

# curl_fetch NAME BASE COUNT: fetches BASE/seg-1.m4s .. seg-COUNT.m4s in one curl process
# (one kept connection) into files; prints one line per transfer: time_total speed_download.
curl_fetch() {
  local name=$1 base=$2 count=$3 i
  mkdir -p "$work/$name"
  for ((i = 1; i <= count; i++)); do
    printf 'url = "%s/seg-%d.m4s"\noutput = "%s/seg-%d.m4s"\n' "$base" "$i" "$work/$name" "$i"
  done >"$work/$name.cfg"
  curl -s --config "$work/$name.cfg" -w '%{time_total} %{speed_download}\n'
}

# The log file's columns: Seg_# Arr_time Del_Time Stall_Dur Rep_Level Del_Rate Act_Rate
# Byte_Size Buff_Level RTT. Del_Time is whole milliseconds, so the delivery time is taken
# back from Byte_Size and Del_Rate (kbit/s): seconds = bytes * 8 / (rate * 1000).
kelvo_delivery_seconds() { awk 'NR > 1 { s += $8 * 8 / ($6 * 1000) } END { printf "%.6f", s }' "$1"; }
kelvo_mean_rate() { awk 'NR > 1 { s += $6; n++ } END { printf "%.3f", s / n }' "$1"; }
kelvo_segments() { awk 'NR > 1 { n++ } END { print n + 0 }' "$1"; }
curl_total_seconds() { awk '{ s += $1 } END { printf "%.6f", s }'; }
curl_mean_rate() { awk '{ s += $2 * 8 / 1000; n++ } END { printf "%.3f", s / n }'; }  # kbit/s

echo "== generating the presentations"
# 4,000,000 bit/s x 2 s / 8 = 1,000,000 bytes per segment.
scripts/make-sample "$work/www" --segments 200 --duration 2 --fixed \
  --levels "4000000:1280x720:avc1.64001f:30" >/dev/null
# 400,000,000 bit/s x 2 s / 8 = 100,000,000 bytes per segment.
scripts/make-sample "$work/www-big" --segments 3 --duration 2 --fixed \
  --levels "400000000:1920x1080:avc1.640028:30" >/dev/null

echo "== 1. overhead"
nginx_start "$work/nginx" "$work/www"
base="http://127.0.0.1:$NGINX_PORT"
curl_fetch warm "$base/rep1" 200 >/dev/null  # page cache and nginx warm
log=$(kelvo_play overhead "$base/sample.mpd" -maxbuf 100000)
curl_times=$(curl_fetch curl-overhead "$base/rep1" 200)
nginx_stop
kelvo_sum=$(kelvo_delivery_seconds "$log")
curl_sum=$(curl_total_seconds <<<"$curl_times")
overhead=$(awk -v k="$kelvo_sum" -v c="$curl_sum" 'BEGIN { printf "%.3f", k / c }')
cmp -s "$work/overhead/"*/seg-200.m4s "$work/www/rep1/seg-200.m4s" || echo "WARNING: seg-200.m4s differs from the served file"

echo "== 2. fidelity behind limit_rate 512k"
nginx_start "$work/nginx-limited" "$work/www" "limit_rate 512k;"
base="http://127.0.0.1:$NGINX_PORT"
limited_log=$(kelvo_play fidelity "$base/sample.mpd" -maxbuf 100000 -lastsegmindex 20)
limited_curl=$(curl_fetch curl-fidelity "$base/rep1" 20)
nginx_stop
kelvo_rate=$(kelvo_mean_rate "$limited_log")
curl_rate=$(curl_mean_rate <<<"$limited_curl")
fidelity=$(awk -v k="$kelvo_rate" -v c="$curl_rate" 'BEGIN { printf "%.4f", k / c }')

echo "== 3. memory with 100 MB segments"
nginx_start "$work/nginx-big" "$work/www-big"
mkdir -p "$work/memory"
(cd "$work/memory" && /usr/bin/time -f '%M' -o rss.txt "$kelvo" play "http://127.0.0.1:$NGINX_PORT/sample.mpd" \
  -maxbuf 100000 >stdout.txt)
nginx_stop
rss_kib=$(tail -n 1 "$work/memory/rss.txt")
big_bytes=$(awk 'NR > 1 && $1 ~ /^[0-9]+$/ { print $8; exit }' "$work/memory/stdout.txt")

echo
echo "== figures"
printf '1. overhead   %3d segments of 1 MB: kelvo %.3f s, curl %.3f s, ratio %s (target <= 1.1)\n' \
  "$(kelvo_segments "$log")" "$kelvo_sum" "$curl_sum" "$overhead"
printf '2. fidelity   %3d segments at limit_rate 512k: kelvo %s kbit/s, curl %s kbit/s, ratio %s (target 0.97..1.03)\n' \
  "$(kelvo_segments "$limited_log")" "$kelvo_rate" "$curl_rate" "$fidelity"
printf '3. memory     segments of %s bytes: peak RSS %d KiB = %.1f MiB (target < 16 MiB)\n' \
  "$big_bytes" "$rss_kib" "$(awk -v k="$rss_kib" 'BEGIN { print k / 1024 }')"
