#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts provar-server and k4-bench (a fresh
# K4-Pro with its jig and meter) and takes one device through the line: provar-cal, then
# provar-final on the same device state. Options: --k4 (the plain K4), --real-time (waits in
# real time instead of scaled), --keep (keep the bench folder), --postgres (the server on a
# throwaway PostgreSQL cluster instead of a SQLite file), --dashboard[=ADDRESS:PORT] (keep the
# server and its dashboard up afterwards and print the address; Ctrl-C stops them).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPROVAR_BUILD_TESTS=OFF \
  -DPROVAR_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
with=()
for arg in "$@"; do
  [ "$arg" = --postgres ] && with=(scripts/with-postgres.sh)
done
exec "${with[@]}" python3 e2e/journey.py --build "$BUILD" "$@"
