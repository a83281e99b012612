#!/usr/bin/env bash
# Builds the libFuzzer targets with clang under AddressSanitizer and UndefinedBehaviorSanitizer
# and runs each for SECONDS (default 30), starting from the seed corpus in fuzz/corpus/<name>.
# New inputs go to a scratch corpus, so the committed seeds stay as they are; a finding
# leaves its input in build-fuzz/findings/ and makes the script fail.
# Usage: scripts/fuzz.sh [SECONDS] [TARGET...]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD  # absolute paths: a target may change its working directory
seconds=${1:-30}
shift || true

scripts/deps.sh fuzz
build=$root/build-fuzz
CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O1 -g" -DKELVO_FUZZ=ON \
  -DKELVO_TESTS=OFF -DKELVO_BENCH=OFF >/dev/null
cmake --build "$build" -j "$(nproc)"

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

mkdir -p "$build/findings"
status=0
for name in "${targets[@]}"; do
  scratch=$(mktemp -d "/tmp/kelvo-fuzz-$name-XXXXXX")
  echo "== fuzz_$name for ${seconds}s"
  if ! ASAN_OPTIONS=detect_leaks=1 UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
      "$build/fuzz/fuzz_$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -max_len=65536 -print_final_stats=1 -artifact_prefix="$build/findings/$name-" \
      "$scratch" "$root/fuzz/corpus/$name" 2>"$build/fuzz_$name.log"; then
    status=1
    tail -40 "$build/fuzz_$name.log"
  fi
  grep -E '^stat::(number_of_executed_units|average_exec_per_sec)|^#[0-9]+ +DONE' "$build/fuzz_$name.log" || true
  rm -rf "$scratch"
done
exit $status
