#!/usr/bin/env bash
# MPD reading at scale: builds bench_mpd optimised and prints, for SegmentList MPDs of 10k,
# 100k and 1M SegmentURL entries, pugixml's parse alone beside kelvo's reader + level table.
set -euo pipefail
cd "$(dirname "$0")/.."
. bench/common.sh

bench_build bench_mpd
"$bench_build_dir/bench/bench_mpd"
