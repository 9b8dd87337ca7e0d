#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a short, bounded time.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD=${FUZZ_BUILD_DIR:-build-fuzz}
SECONDS_EACH=${FUZZ_SECONDS:-20}
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DPROVAR_SANITIZE=ON -DPROVAR_BUILD_FUZZERS=ON -DPROVAR_BUILD_TESTS=OFF \
  -DPROVAR_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target fuzzers
count=0
while read -r exe; do
  [ -n "$exe" ] || continue
  corpus=$(mktemp -d)
  echo "fuzz: $(basename "$exe") for ${SECONDS_EACH}s"
  "$exe" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 "$corpus" </dev/null 2>&1 | tail -2
  rm -rf "$corpus"
  count=$((count + 1))
done < "$BUILD/fuzzers.txt"
if [ "$count" -eq 0 ]; then
  echo "fuzz: no fuzz target was built" >&2
  exit 1
fi
echo "fuzz: all targets ran without a crash"
