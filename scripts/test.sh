#!/usr/bin/env bash
# Installs what is missing and runs the whole test suite: the Windows tree (MinGW-w64, its tests
# under Wine), then a Linux build with AddressSanitizer and UndefinedBehaviorSanitizer and its
# unit and end-to-end tests, the journey of the Windows stations under Wine among them.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
# The station's second home first: the Linux tree's end-to-end tests run its programs.
WINDOWS=${WINDOWS_BUILD_DIR:-build-windows}
cmake -S . -B "$WINDOWS" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
  -DPROVAR_WERROR=ON >/dev/null
cmake --build "$WINDOWS" -j"$(nproc)"
scripts/wine-prefix.sh run ctest --test-dir "$WINDOWS" --output-on-failure -j"$(nproc)" \
  --timeout 300
BUILD=${BUILD_DIR:-build-asan}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DPROVAR_SANITIZE=ON -DPROVAR_WERROR=ON \
  -DPROVAR_E2E_REQUIRE_WINE=ON -DPROVAR_WINDOWS_BUILD_DIR="$(realpath "$WINDOWS")" >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Inside a throwaway PostgreSQL cluster: the store's tests run on both back ends.
scripts/with-postgres.sh ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" --timeout 300
