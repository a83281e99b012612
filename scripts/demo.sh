#!/usr/bin/env bash
# Installs what is missing and builds kelvo. (Playing the sample comes with the play command.)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh demo
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build -j "$(nproc)" --target kelvo
echo "built build/kelvo; the play command is not built yet"
