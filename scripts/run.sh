#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs both station programs.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
for station in cal final; do
  echo "=== provar-$station ==="
  "$BUILD/src/sequencer/provar-$station" </dev/null || true
  echo
done
