#!/usr/bin/env bash
# Installs the Debian packages that a task needs, only those missing.
# Usage: scripts/deps.sh build|test|bench|demo|fuzz ...
set -euo pipefail

build=(g++ cmake ninja-build libboost1.81-dev libboost-url1.81-dev libboost-program-options1.81-dev
       libpugixml-dev)
test=("${build[@]}" libgtest-dev libgmock-dev nginx curl)
fuzz=("${build[@]}" clang libclang-rt-14-dev)
bench=("${test[@]}" apache2-utils hyperfine libbenchmark-dev time libxml2-utils)
demo=("${build[@]}" nginx)

wanted=()
for task in "$@"; do
  case "$task" in
    build) wanted+=("${build[@]}") ;;
    test) wanted+=("${test[@]}" "${fuzz[@]}") ;;
    fuzz) wanted+=("${fuzz[@]}") ;;
    bench) wanted+=("${bench[@]}") ;;
    demo) wanted+=("${demo[@]}") ;;
    *) echo "deps.sh: unknown task $task" >&2; exit 2 ;;
  esac
done

missing=()
for pkg in $(printf '%s\n' "${wanted[@]}" | sort -u); do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$pkg")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update
# Keep the packaged nginx service from starting: the tests and the demo run their own.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive RUNLEVEL=1 \
  apt-get install -y --no-install-recommends "${missing[@]}"
