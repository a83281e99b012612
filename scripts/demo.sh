#!/usr/bin/env bash
# The demo: installs what is missing, builds kelvo, generates a small sample presentation,
# serves it with a private nginx on 127.0.0.1, plays it with a log file, shows where the run
# directory is, and stops nginx (also when anything fails or the demo is interrupted).
#
# Usage: scripts/demo.sh [extra play flags, e.g. -adapt bba-0]
set -euo pipefail
cd "$(dirname "$0")/.."
source=$(pwd)
. scripts/nginx.sh

scripts/deps.sh demo
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kelvo

work=$(mktemp -d /tmp/kelvo-demo-XXXXXX)
chmod 755 "$work"
trap nginx_stop EXIT

echo "== sample presentation in $work/www"
scripts/make-sample "$work/www" --segments 10 --duration 2 \
  --levels "250000:320x180:avc1.42c00d:24,500000:640x360:avc1.4d401e:24,1000000:854x480:avc1.4d401f:24,2000000:1280x720:avc1.64001f:30" \
  >/dev/null
nginx_start "$work/nginx" "$work/www"
url="http://127.0.0.1:$NGINX_PORT/sample.mpd"
echo "== nginx serves it at $url"

mkdir "$work/play"
echo "== kelvo play $url -turnlogon true $*"
(cd "$work/play" && "$source/build/kelvo" play "$url" -turnlogon true "$@")

run_dir=$(find "$work/play" -mindepth 1 -maxdepth 1 -type d | head -n 1)
echo
echo "== the run directory: $run_dir"
ls -l "$run_dir"
echo "(remove $work when you are done with it)"
