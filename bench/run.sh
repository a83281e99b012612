#!/usr/bin/env bash
# The built program end to end, side by side with its peers, against a private nginx on
# 127.0.0.1: builds kelvo (Release, build-bench), generates the presentations, then runs every
# figure below once per round, kelvo and its peer one after the other (the order swapped every
# round), and prints one table: median and best over the rounds of each side, their ratio, the
# target and whether the median meets it. The figures are printed, never checked. The
# presentations come from bench/lib/make-list-mpd (SegmentList MPDs whose segment files are
# hard links to one file per level, in the page cache); nginx runs through bench/lib/nginx
# for its log format and 4096 connections.
#
#   1  10 segments of 100 MB on one kept connection, to files: wall of `kelvo play` (conv,
#      -initb 1, -maxbuf 10000000) against one `curl` process fetching the same 10 URLs, each
#      to its own file (-o per URL, one connection). Both start with the disk synced, and
#      their files are removed afterwards. Ratio kelvo/curl, target <= 1.0.
#   2  2,000 segments of 10 kB: wall per request. kelvo makes a kept GET and an RTT probe (a
#      GET on a fresh connection) per segment, 4,000 requests. The peer is one curl process
#      with a config file of 4,000 transfers separated by `next`: the segment's GET to a file
#      on the kept connection, then the probe, to /dev/null, with "Connection: close" and to a
#      second port of the same nginx, so that it neither reuses the kept connection nor keeps
#      its own (curl's num_connects must add up to 1 + 2,000; a run where it does not is
#      reported). Both walls, start-up included, are divided by the 4,000 requests. Ratio
#      kelvo/curl, target <= 0.8.
#   3  HEAD collection, 2,000 HEADs on fresh connections (one level of 2,000 segments), host
#      127.0.0.1 and host localhost: `kelvo play URL -adapt bba-1 -no-segs 0` timed from the
#      moment its line "Starting of downloading headers for representation 1" reaches the
#      reader (the start-up, MPD fetch and level table are before it) to the end of its
#      output at exit, against `ab -i -n 2000 -c 1` on one segment URL with the same host.
#      Rates in HEADs per second; ratio kelvo/ab, target >= 1.0 for both hosts.
#   4  HEAD collection at scale, 10 levels x 10,000 segments (100,000 HEADs): wall of
#      `kelvo play URL -adapt bba-1 -no-segs 0`, start-up included. Target < 15 s.
#   5  An MPD of one level with 1,000,000 SegmentURL entries (53 MB): wall and peak resident
#      set of `kelvo play URL -no-segs 0` (fetching it from nginx) against `xmllint --noout`
#      on the same file on disk; each runs once for the wall and once more under
#      /usr/bin/time for the peak (%M). Targets: wall ratio <= 0.6, kelvo's peak
#      RSS <= 2x the MPD's bytes (the ratio shown is RSS / MPD bytes).
#   6  Per-segment cost with a 1,000,000-entry list against a 200-entry list (1 kB segments,
#      conv): the 1M list plays 1,000 segments (-lastsegmindex 1000), the 200-entry list all
#      of its 200; the cost is the time between the first and the last segment line as they
#      reach the reader, over the segments between them (start-up and MPD parse left out).
#      Ratio 1M/200, target <= 1.2.
#   7  Fidelity behind nginx limit_rate 256k, 1m and 4m (KiB/s and MiB/s, as nginx counts):
#      kelvo's mean Del_Rate over 2 segments (conv) against curl's mean speed_download over
#      the same 2 segments in one process, and against nginx's own figure for kelvo's segment
#      GETs in its access log ($body_bytes_sent x 8 / $request_time). The three limits and
#      both programs run at the same time on their own connections (each connection has its
#      own limit), which keeps the row to one long transfer per round. nginx sends a request's
#      first LIMIT bytes at once and LIMIT more every second, so segments are k x LIMIT + 4 kB
#      (2 MiB + 4 kB at 256k and 1m, 8 MiB + 4 kB at 4m) and take k seconds. Target: kelvo
#      within 1 % of both.
#   8  100 clients at once, limit_rate 2m each, bba-0, 3 segments of 4 MiB + 4 kB (2 s each):
#      each client's CPU (user + sys from its shell's `times`, over its wall) and its mean
#      Del_Rate against the limit (2 MiB/s = 16777 kbit/s), for 100 clients started together
#      and for one client alone. The figure for the 100 is the worst client's.
#      Targets: < 1 % of a core each, every client within 3 % of the limit.
#
# Usage: bench/run.sh                 5 rounds at the sizes above (about 6 minutes)
#        ROUNDS=N bench/run.sh        N rounds
#        QUICK=1 bench/run.sh         1 round unless ROUNDS says otherwise, smaller sizes (10 MB,
#                                     200 segments and HEADs, 10 x 1,000, 100,000 entries, 1
#                                     segment per limit, 20 clients of 2 segments): 20 s
#        ROWS="1 5" bench/run.sh      only those rows
# The figures are noisy on a machine that other jobs share; the best-of column shows it.
set -euo pipefail
cd "$(dirname "$0")/.."

QUICK=${QUICK:-0}
if [ "$QUICK" = 1 ]; then ROUNDS=${ROUNDS:-1}; else ROUNDS=${ROUNDS:-5}; fi
ROWS=${ROWS:-1 2 3 4 5 6 7 8}
[[ "$ROUNDS" =~ ^[1-9][0-9]*$ ]] || { echo "bench/run.sh: ROUNDS must be a positive whole number" >&2; exit 2; }

if [ "$QUICK" = 1 ]; then
  big_bytes=10000000 small_segments=200 scale_segments=1000 list_entries=100000 list_plays=200
  fidelity_segments=1 clients=20 client_segments=2
else
  big_bytes=100000000 small_segments=2000 scale_segments=10000 list_entries=1000000 list_plays=1000
  fidelity_segments=2 clients=100 client_segments=3
fi
short_entries=200

. bench/common.sh
bench_build kelvo
kelvo=$bench_build_dir/kelvo
bench_workdir
res=$work/results
runs=$work/runs
mkdir -p "$res" "$runs"

fail() {
  echo "bench/run.sh: $*" >&2
  exit 1
}
has_row() { [[ " $ROWS " == *" $1 "* ]]; }

# Background clients of rows 7 and 8 are stopped with the rest: the processes in
# client_pids, and the kelvo processes whose ids row 8's shells wrote into pid files.
client_pids=()
stop_clients() {
  local pid
  for pid in "${client_pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  # A pid file can outlive its process: only a kelvo still running is stopped.
  for pid in $(cat "$runs"/r8/*/pid 2>/dev/null); do
    [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" != "$(readlink -f "$kelvo")" ] || kill "$pid" 2>/dev/null || true
  done
  client_pids=()
}
trap 'stop_clients; bench_cleanup' EXIT
trap 'exit 130' INT TERM

need_kib=$((QUICK == 1 ? 1024 * 1024 : 4 * 1024 * 1024))
avail_kib=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
[ "$avail_kib" -ge "$need_kib" ] ||
  fail "$((need_kib / 1024)) MiB of free disk needed under $work, $((avail_kib / 1024)) MiB free"

# ---------------------------------------------------------------- figures kept per round

record() { echo "$2" >>"$res/$1"; }  # KEY VALUE
# figure KEY med|min|max: the figure over the rounds ("nan" when there is none).
figure() {
  if [ ! -s "$res/$1" ]; then echo nan; return; fi
  sort -g "$res/$1" | awk -v what="$2" '{ v[NR] = $1 } END {
    if (what == "min") print v[1]
    else if (what == "max") print v[NR]
    else print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
# calc EXPRESSION: its value, or "nan" when a figure is missing or it divides by zero.
calc() {
  [[ "$1" != *nan* ]] && awk "BEGIN { v = $1; printf \"%.6f\", v }" 2>/dev/null || echo nan
}
seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.6f", b - a }'; }

# Each line of standard input with the time it arrived in front ("SECONDS LINE"), and a last
# line "SECONDS END" when the input ends, that is when the writer has exited.
stamp() { perl -MTime::HiRes=time -ne 'printf "%.6f %s", time, $_; END { printf "%.6f END\n", time }'; }

fresh() { rm -rf "$1" && mkdir -p "$1"; }
# kelvo_run DIR ARGS...: `kelvo play ARGS` in the directory DIR (see fresh), standard output
# in DIR/out. No subshell: the timed rows time kelvo's process and nothing more.
kelvo_run() {
  local dir=$1 back=$PWD status=0
  shift
  cd "$dir"
  "$kelvo" play "$@" >out || status=$?
  cd "$back"
  [ "$status" = 0 ] || { tail -n 5 "$dir/out" >&2; fail "kelvo play $* failed"; }
}
# kelvo_stamped DIR ARGS...: the same with every output line stamped (see stamp).
kelvo_stamped() {
  local dir=$1
  shift
  fresh "$dir"
  (cd "$dir" && "$kelvo" play "$@") | stamp >"$dir/out" || { tail -n 5 "$dir/out" >&2; fail "kelvo play $* failed"; }
}
# timed KEY CMD...: runs CMD and records its wall time in seconds under KEY.
timed() {
  local key=$1 t0 t1
  shift
  t0=$EPOCHREALTIME
  "$@" || fail "$* failed"
  t1=$EPOCHREALTIME
  record "$key" "$(seconds_between "$t0" "$t1")"
}
# in_turn ROUND A B: runs A then B in odd rounds, B then A in even ones.
in_turn() {
  if (($1 % 2)); then "$2"; "$3"; else "$3"; "$2"; fi
}
# Segment lines of kelvo's standard output (stamped or not): the value of column COLUMN.
segment_column() {  # FILE COLUMN [STAMPED]
  awk -v c="$2" -v s="${3:-0}" '{ n = $(1 + s) } n ~ /^[0-9]+$/ && NF >= 10 + s { print $(c + s) }' "$1"
}
mean() { awk '{ s += $1; n++ } END { if (n) printf "%.6f", s / n; else print "nan" }'; }

# ---------------------------------------------------------------- presentations and nginx

echo "== generating the presentations in $work"
www=$work/www
mkdir -p "$www"
gen() { bench/lib/make-list-mpd "$@" || fail "could not generate $1"; }
kib=1024
mib=$((1024 * 1024))
has_row 1 && gen "$www/big" big.mpd 10 10 "$big_bytes"
{ has_row 2 || has_row 3; } && gen "$www/small" small.mpd "$small_segments" "$small_segments" 10000
has_row 4 && gen "$www/scale" scale.mpd "$scale_segments" "$scale_segments" 1000,2000,3000,4000,5000,6000,7000,8000,9000,10000
if has_row 5 || has_row 6; then
  gen "$www/list" list.mpd "$list_entries" 1000 1000
  gen "$www/short" short.mpd "$short_entries" "$short_entries" 1000
fi
limits=(256k 1m 4m)
limit_bytes=(262144 "$mib" $((4 * mib)))
limit_steps=(8 2 2)  # whole seconds per segment: 2 MiB, 2 MiB, 8 MiB, then 4 kB more
if has_row 7; then
  for i in 0 1 2; do
    gen "$www/fid-${limits[i]}" fid.mpd "$fidelity_segments" "$fidelity_segments" \
      $((limit_steps[i] * limit_bytes[i] + 4 * kib))
  done
fi
many_limit=$((2 * mib))
has_row 8 && gen "$www/many" many.mpd "$client_segments" "$client_segments" \
  $((2 * many_limit + 4 * kib)),$((4 * many_limit + 4 * kib))
mpd_bytes=$( [ -f "$www/list/list.mpd" ] && stat -c %s "$www/list/list.mpd" || echo 0)

# A second port for row 2's probes from curl, below the ephemeral range and apart from
# nginx_start's own range.
probe_port=
for _ in $(seq 1 50); do
  port=$((10000 + RANDOM % 10000))
  nginx_listening "$port" || { probe_port=$port; break; }
done
[ -n "$probe_port" ] || fail "no free port for the probes"

cat >"$work/nginx-http.conf" <<'CONF'
  log_format bench '$request_method $uri $status $body_bytes_sent $request_time $http_user_agent';
CONF
locations=""
for i in 0 1 2; do
  locations+="location /fid-${limits[i]}/ { limit_rate ${limits[i]}; access_log $work/fid.log bench; } "
done
export BENCH_NGINX_HTTP=$work/nginx-http.conf BENCH_NGINX_CONNECTIONS=4096
NGINX_BIN=$PWD/bench/lib/nginx
nginx_start "$work/nginx" "$www" "access_log off;" "keepalive_requests 1000000;" \
  "listen 127.0.0.1:$probe_port;" "$locations" "location /many/ { limit_rate 2m; }"
port=$NGINX_PORT
base=http://127.0.0.1:$port

# ---------------------------------------------------------------- the rows, one round each

# 1. Ten 100 MB segments to files.
row1_kelvo() {
  fresh "$runs/r1"
  sync
  timed r1.kelvo kelvo_run "$runs/r1" "$base/big/big.mpd" -initb 1 -maxbuf 10000000
  [ "$(segment_column "$runs/r1/out" 1 | wc -l)" -eq 10 ] || fail "row 1: kelvo did not play 10 segments"
  if [ "$round" = 1 ]; then
    cmp -s "$runs/r1"/*/seg-10.m4s "$www/big/rep1/data.bin" || fail "row 1: kelvo's seg-10.m4s differs from the served file"
  fi
  rm -rf "$runs/r1"
}
row1_curl() {
  local i
  fresh "$runs/c1"
  for i in $(seq 1 10); do
    printf 'url = "%s/big/rep1/seg-%07d.m4s"\noutput = "%s/seg-%d.m4s"\n' "$base" "$i" "$runs/c1" "$i"
  done >"$runs/c1.cfg"
  sync
  timed r1.curl curl -sS -K "$runs/c1.cfg" -w '%{num_connects}\n' >"$runs/c1.out"
  [ "$(awk '{ s += $1 } END { print s }' "$runs/c1.out")" = 1 ] || fail "row 1: curl used more than one connection"
  rm -rf "$runs/c1"
}

# 2. Small segments: a kept GET and a probe on a fresh connection each.
row2_kelvo() {
  fresh "$runs/r2"
  timed r2.kelvo kelvo_run "$runs/r2" "$base/small/small.mpd" -initb 1 -maxbuf 10000000
  [ "$(segment_column "$runs/r2/out" 1 | wc -l)" -eq "$small_segments" ] || fail "row 2: kelvo played too few segments"
  rm -rf "$runs/r2"
}
row2_curl() {
  fresh "$runs/c2"
  timed r2.curl curl -sS -K "$work/c2.cfg" >"$runs/c2.out"
  local connects
  connects=$(awk '{ s += $1 } END { print s }' "$runs/c2.out")
  [ "$connects" = $((small_segments + 1)) ] || echo "  row 2: curl made $connects connections, not $((small_segments + 1))"
  rm -rf "$runs/c2"
}
if has_row 2; then
  for i in $(seq 1 "$small_segments"); do
    printf 'url = "%s/small/rep1/seg-%07d.m4s"\noutput = "%s/seg-%d.m4s"\nwrite-out = "%%{num_connects}\\n"\nnext\n' \
      "$base" "$i" "$runs/c2" "$i"
    printf 'url = "http://127.0.0.1:%s/small/rep1/seg-%07d.m4s"\noutput = "/dev/null"\nheader = "Connection: close"\nwrite-out = "%%{num_connects}\\n"\n' \
      "$probe_port" "$i"
    [ "$i" = "$small_segments" ] || echo next
  done >"$work/c2.cfg"
fi

# 3. HEAD collection against ab, for the host name in $host (results under $key).
row3_kelvo() {
  kelvo_stamped "$runs/r3" "http://$host:$port/small/small.mpd" -adapt bba-1 -no-segs 0
  local from to
  from=$(awk '/Starting of downloading headers/ { print $1; exit }' "$runs/r3/out")
  to=$(awk '$2 == "END" { print $1 }' "$runs/r3/out")
  [ -n "$from" ] && [ -n "$to" ] || fail "row 3: no HEAD collection in kelvo's output"
  record "$key.kelvo" "$(calc "$small_segments / ($to - $from)")"
}
row3_ab() {
  local rate
  rate=$(ab -q -i -n "$small_segments" -c 1 "http://$host:$port/small/rep1/seg-0000001.m4s" 2>&1 |
    awk '/Requests per second/ { print $4 }')
  [ -n "$rate" ] || fail "row 3: ab gave no rate for host $host"
  record "$key.ab" "$rate"
}

# 4. HEAD collection at scale.
row4() {
  fresh "$runs/r4"
  timed r4.kelvo kelvo_run "$runs/r4" "$base/scale/scale.mpd" -adapt bba-1 -no-segs 0
  [ "$(grep -c 'Starting of downloading headers' "$runs/r4/out")" = 10 ] || fail "row 4: not 10 levels collected"
}

# 5. The 1M-entry MPD: wall and peak RSS.
row5_kelvo() {
  fresh "$runs/r5"
  timed r5.kelvo kelvo_run "$runs/r5" "$base/list/list.mpd" -no-segs 0
  # Once more under /usr/bin/time for the peak resident set (its own run, so that the
  # wall above is kelvo's alone).
  fresh "$runs/r5"
  (cd "$runs/r5" && /usr/bin/time -f %M -o rss "$kelvo" play "$base/list/list.mpd" -no-segs 0 >out) ||
    fail "row 5: kelvo failed"
  record r5rss.kelvo "$(tail -n 1 "$runs/r5/rss")"
}
row5_xmllint() {
  timed r5.xmllint xmllint --noout "$www/list/list.mpd"
  /usr/bin/time -f %M -o "$runs/x5.rss" xmllint --noout "$www/list/list.mpd"
  record r5rss.xmllint "$(tail -n 1 "$runs/x5.rss")"
}

# 6. Per-segment cost, long list against short list.
per_segment() {  # FILE: seconds per segment between the first and the last segment line
  awk '$2 ~ /^[0-9]+$/ && NF >= 11 { if (!n++) first = $1; last = $1 }
       END { if (n > 1) printf "%.9f", (last - first) / (n - 1); else print "nan" }' "$1"
}
row6_long() {
  kelvo_stamped "$runs/r6" "$base/list/list.mpd" -initb 1 -maxbuf 10000000 -lastsegmindex "$list_plays"
  [ "$(segment_column "$runs/r6/out" 1 1 | wc -l)" -eq "$list_plays" ] || fail "row 6: kelvo played too few segments"
  record r6.long "$(per_segment "$runs/r6/out")"
  rm -rf "$runs/r6"
}
row6_short() {
  kelvo_stamped "$runs/s6" "$base/short/short.mpd" -initb 1 -maxbuf 10000000
  [ "$(segment_column "$runs/s6/out" 1 1 | wc -l)" -eq "$short_entries" ] || fail "row 6: kelvo played too few segments"
  record r6.short "$(per_segment "$runs/s6/out")"
  rm -rf "$runs/s6"
}

# 7. Fidelity: all at once, then the three figures per limit.
row7() {
  local i lim pids=() pid
  : >"$work/fid.log"
  for i in 0 1 2; do
    lim=${limits[i]}
    rm -rf "$runs/r7-$lim" "$runs/c7-$lim"
    mkdir -p "$runs/r7-$lim" "$runs/c7-$lim"
    (cd "$runs/r7-$lim" && exec "$kelvo" play "$base/fid-$lim/fid.mpd" -initb 1 -maxbuf 10000000 >out) &
    pids+=($!)
    for n in $(seq 1 "$fidelity_segments"); do
      printf 'url = "%s/fid-%s/rep1/seg-%07d.m4s"\noutput = "%s/seg-%d.m4s"\n' "$base" "$lim" "$n" "$runs/c7-$lim" "$n"
    done >"$runs/c7-$lim.cfg"
    curl -sS -K "$runs/c7-$lim.cfg" -w '%{speed_download}\n' >"$runs/c7-$lim/out" &
    pids+=($!)
  done
  client_pids=("${pids[@]}")
  for pid in "${pids[@]}"; do wait "$pid" || fail "row 7: a kelvo or curl run failed"; done
  client_pids=()
  for i in 0 1 2; do
    lim=${limits[i]}
    record "r7-$lim.kelvo" "$(segment_column "$runs/r7-$lim/out" 6 | mean)"
    record "r7-$lim.curl" "$(awk '{ print $1 * 8 / 1000 }' "$runs/c7-$lim/out" | mean)"
    # kelvo's segment GETs: whole bodies (its probes are closed after the head).
    record "r7-$lim.nginx" "$(awk -v p="/fid-$lim/rep1/" -v size="$((limit_steps[i] * limit_bytes[i] + 4 * kib))" '
      $1 == "GET" && index($2, p) == 1 && $3 == 200 && $4 == size && $6 ~ /^kelvo/ && $5 > 0 {
        print $4 * 8 / 1000 / $5 }' "$work/fid.log" | mean)"
  done
}

# 8. Many clients at once, then one alone.
row8_clients() {  # COUNT KEY
  local count=$1 key=$2 c pids=() pid
  rm -rf "$runs/r8"
  for c in $(seq 1 "$count"); do
    mkdir -p "$runs/r8/$c"
    (
      cd "$runs/r8/$c"
      t0=$EPOCHREALTIME
      "$kelvo" play "$base/many/many.mpd" -adapt bba-0 >out &
      echo $! >pid
      wait $! || exit 1
      t1=$EPOCHREALTIME
      # A group, not a pipe: `times` must run in this shell to see its child.
      { echo "$t0 $t1"; times; } >cpu
    ) &
    pids+=($!)
  done
  client_pids=("${pids[@]}")
  for pid in "${pids[@]}"; do wait "$pid" || fail "row 8: a client failed"; done
  client_pids=()
  local cpu=() dev=() d
  for d in "$runs/r8"/*/; do
    # The wall clock at start and end, then `times`: the shell's own user and system time,
    # then its children's (kelvo's), as "0m0.012s 0m0.004s".
    cpu+=("$(awk 'NR == 1 { wall = $2 - $1 }
                  NR == 3 { u = $1; s = $2; gsub(/s$/, "", u); gsub(/s$/, "", s); split(u, a, "m"); split(s, b, "m")
                            printf "%.6f", (a[1] * 60 + a[2] + b[1] * 60 + b[2]) / wall * 100 }' "$d/cpu")")
    dev+=("$(segment_column "$d/out" 6 | mean | awk -v l="$(calc "$many_limit * 8 / 1000")" '{
            d = ($1 - l) / l * 100; printf "%.6f", d < 0 ? -d : d }')")
  done
  record "$key.cpu" "$(printf '%s\n' "${cpu[@]}" | sort -g | tail -n 1)"
  record "$key.cpumean" "$(printf '%s\n' "${cpu[@]}" | mean)"
  record "$key.dev" "$(printf '%s\n' "${dev[@]}" | sort -g | tail -n 1)"
  rm -rf "$runs/r8"
}
row8_many() { row8_clients "$clients" r8many; }
row8_alone() { row8_clients 1 r8alone; }

t_start=$EPOCHREALTIME
for round in $(seq 1 "$ROUNDS"); do
  echo "== round $round of $ROUNDS"
  if has_row 1; then in_turn "$round" row1_kelvo row1_curl; fi
  if has_row 2; then in_turn "$round" row2_kelvo row2_curl; fi
  if has_row 3; then
    host=127.0.0.1 key=r3ip
    in_turn "$round" row3_kelvo row3_ab
    host=localhost key=r3name
    in_turn "$round" row3_kelvo row3_ab
  fi
  if has_row 4; then row4; fi
  if has_row 5; then in_turn "$round" row5_kelvo row5_xmllint; fi
  if has_row 6; then in_turn "$round" row6_long row6_short; fi
  if has_row 7; then row7; fi
  if has_row 8; then in_turn "$round" row8_many row8_alone; fi
done
t_end=$EPOCHREALTIME

# ---------------------------------------------------------------- the table

# line ROW FIGURE KELVO PEER RATIO TARGET MET: one row of the table.
line() { printf '%-3s %-58s %-21s %-21s %-15s %-12s %s\n' "$@"; }
# fmt FORMAT VALUE...: printf in awk (so that "nan" prints as it is).
fmt() { awk -v f="$1" -v a="$2" -v b="${3:-}" 'BEGIN { if (b == "") printf f, a; else printf f, a, b }'; }
pair() { fmt "$1 ($1)" "$2" "$3"; }  # FORMAT MEDIAN BEST: "median (best)"
met() { awk -v v="$1" "BEGIN { if (v == \"nan\") print \"-\"; else print (v $2) ? \"yes\" : \"NO\" }"; }

# time_row ROW FIGURE KKEY PKEY FORMAT SCALE TARGET_TEXT TEST: a row of times (lower is
# better), shown x SCALE, ratio kelvo/peer.
time_row() {
  local km kb pm pb rm rb
  km=$(figure "$3" med); kb=$(figure "$3" min); pm=$(figure "$4" med); pb=$(figure "$4" min)
  rm=$(calc "$km / $pm" 2>/dev/null || echo nan); rb=$(calc "$kb / $pb" 2>/dev/null || echo nan)
  line "$1" "$2" "$(pair "$5" "$(calc "$km * $6")" "$(calc "$kb * $6")")" \
    "$(pair "$5" "$(calc "$pm * $6")" "$(calc "$pb * $6")")" "$(pair %.3f "$rm" "$rb")" "$7" "$(met "$rm" "$8")"
}
# rate_row ROW FIGURE KKEY PKEY FORMAT TARGET_TEXT TEST: a row of rates (higher is better).
rate_row() {
  local km kb pm pb rm rb
  km=$(figure "$3" med); kb=$(figure "$3" max); pm=$(figure "$4" med); pb=$(figure "$4" max)
  rm=$(calc "$km / $pm"); rb=$(calc "$kb / $pb")
  line "$1" "$2" "$(pair "$5" "$km" "$kb")" "$(pair "$5" "$pm" "$pb")" "$(pair %.3f "$rm" "$rb")" "$6" "$(met "$rm" "$7")"
}
# fidelity_row ROW FIGURE KKEY PKEY: mean rates per round, kelvo's over the peer's; the
# ratio's cell is the median over the rounds (the round closest to 1), met when the median
# ratio is within 1 % of 1.
fidelity_row() {
  paste -d ' ' "$res/$3" "$res/$4" | awk '$2 > 0 { r = $1 / $2; d = r - 1; printf "%.6f %.6f\n", d < 0 ? -d : d, r }' \
    >"$res/$3.$4.pairs"
  awk '{ print $2 }' "$res/$3.$4.pairs" >"$res/$3.$4.ratio"
  local rm closest
  rm=$(figure "$3.$4.ratio" med)
  closest=$(sort -g "$res/$3.$4.pairs" | awk 'NR == 1 { print $2 }')
  line "$1" "$2" "$(pair %.0f "$(figure "$3" med)" "$(figure "$3" max)")" \
    "$(pair %.0f "$(figure "$4" med)" "$(figure "$4" max)")" "$(pair %.4f "$rm" "${closest:-nan}")" \
    "0.99..1.01" "$(met "$(calc "$rm - 1")" "^ 2 <= 0.0001")"
}

echo
echo "== kelvo bench/run.sh: $ROUNDS round(s)$([ "$QUICK" = 1 ] && echo ", QUICK sizes"), $(nproc) cores (nproc), $(seconds_between "$t_start" "$t_end" | cut -d. -f1) s"
echo "   each cell: median over the rounds (best round); ratio: of the medians (of the bests)"
line "#" "figure" "kelvo" "peer" "ratio" "target" "met"
if has_row 1; then
  time_row 1 "10 x $((big_bytes / 1000000)) MB to files, wall s (peer curl -o)" r1.kelvo r1.curl %.3f 1 "<= 1.0" "<= 1.0"
fi
if has_row 2; then
  time_row 2 "$small_segments x 10 kB, GET+probe, us/request (curl)" r2.kelvo r2.curl %.1f \
    "$(calc "1000000 / (2 * $small_segments)")" "<= 0.8" "<= 0.8"
fi
if has_row 3; then
  rate_row 3a "$small_segments HEADs, 127.0.0.1, HEAD/s (ab -i -c 1)" r3ip.kelvo r3ip.ab %.0f ">= 1.0" ">= 1.0"
  rate_row 3b "$small_segments HEADs, localhost, HEAD/s (ab -i -c 1)" r3name.kelvo r3name.ab %.0f ">= 1.0" ">= 1.0"
fi
if has_row 4; then
  line 4 "10 x $scale_segments HEADs, wall s" "$(pair %.2f "$(figure r4.kelvo med)" "$(figure r4.kelvo min)")" - - "< 15 s" \
    "$(met "$(figure r4.kelvo med)" "< 15")"
fi
if has_row 5; then
  time_row 5a "MPD of $list_entries entries, wall s (xmllint)" r5.kelvo r5.xmllint %.3f 1 "<= 0.6" "<= 0.6"
  rss_med=$(figure r5rss.kelvo med)
  line 5b "same MPD ($mpd_bytes B), peak RSS MiB; ratio RSS/MPD" \
    "$(pair %.1f "$(calc "$rss_med / 1024")" "$(calc "$(figure r5rss.kelvo min) / 1024")")" \
    "$(pair %.1f "$(calc "$(figure r5rss.xmllint med) / 1024")" "$(calc "$(figure r5rss.xmllint min) / 1024")")" \
    "$(pair %.3f "$(calc "$rss_med * 1024 / $mpd_bytes")" "$(calc "$(figure r5rss.kelvo min) * 1024 / $mpd_bytes")")" \
    "<= 2.0" "$(met "$(calc "$rss_med * 1024 / $mpd_bytes")" "<= 2.0")"
fi
if has_row 6; then
  time_row 6 "ms/segment, $list_plays of $list_entries entries vs $short_entries of $short_entries" r6.long r6.short %.3f 1000 "<= 1.2" "<= 1.2"
fi
if has_row 7; then
  for lim in "${limits[@]}"; do
    fidelity_row 7 "limit_rate $lim: mean Del_Rate kbit/s vs curl" "r7-$lim.kelvo" "r7-$lim.curl"
    fidelity_row 7 "limit_rate $lim: mean Del_Rate kbit/s vs nginx log" "r7-$lim.kelvo" "r7-$lim.nginx"
  done
fi
if has_row 8; then
  line 8a "$clients clients, 2m, bba-0: worst CPU % of a core (1 alone)" \
    "$(pair %.3f "$(figure r8many.cpu med)" "$(figure r8many.cpu min)")" \
    "$(pair %.3f "$(figure r8alone.cpu med)" "$(figure r8alone.cpu min)")" - "< 1 %" "$(met "$(figure r8many.cpu med)" "< 1")"
  line 8b "$clients clients: worst |Del_Rate - limit| % (1 alone)" \
    "$(pair %.3f "$(figure r8many.dev med)" "$(figure r8many.dev min)")" \
    "$(pair %.3f "$(figure r8alone.dev med)" "$(figure r8alone.dev min)")" - "< 3 %" "$(met "$(figure r8many.dev med)" "< 3")"
  echo "    row 8: mean CPU per client of the $clients: $(fmt %.3f "$(figure r8many.cpumean med)") % of a core (median over the rounds)"
fi
