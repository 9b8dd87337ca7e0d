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
targets=$(find fuzz -name CMakeLists.txt -exec grep -ho 'add_executable([a-z0-9_]*' {} + | cut -d'(' -f2)
# shellcheck disable=SC2086
cmake --build "$BUILD" -j"$(nproc)" --target $targets
for t in $targets; do
  exe=$(find "$BUILD/fuzz" -type f -name "$t" | head -1)
  corpus=$(mktemp -d)
  echo "fuzz: $t for ${SECONDS_EACH}s"
  "$exe" -max_total_time="$SECONDS_EACH" -rss_limit_mb=2048 "$corpus" 2>&1 | tail -2
  rm -rf "$corpus"
done
echo "fuzz: all targets ran without a crash"
