#!/usr/bin/env bash
# MPD reading at scale: builds bench_mpd optimised and prints, for SegmentList MPDs of 10k,
# 100k and 1M SegmentURL entries, pugixml's parse alone beside kelvo's reader + level table.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${BUILD_DIR:-build-bench}
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVO_TESTS=OFF >/dev/null
cmake --build "$dir" --target bench_mpd >/dev/null
"$dir/bench/bench_mpd"
