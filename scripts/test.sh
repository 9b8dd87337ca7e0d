#!/usr/bin/env bash
# Installs what is missing, builds with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs the whole test suite (unit tests and end-to-end runs).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
BUILD=${BUILD_DIR:-build-asan}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPROVAR_SANITIZE=ON -DPROVAR_WERROR=ON \
  >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Inside a throwaway PostgreSQL cluster: the store's tests run on both back ends.
scripts/with-postgres.sh ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" --timeout 300
