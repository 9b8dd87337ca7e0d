#!/usr/bin/env bash
# Makes the zip for a Windows station PC with CPack and prints its path as the last line: the two
# station programs, their .cmd starters, an example ProvarK4.cfg and README.txt (deploy/windows).
# Installs what is missing (scripts/install-deps.sh), then configures and builds a Release cross
# build of the two programs only, build-windows-package unless --build names another Windows tree.
#
#   scripts/package-windows.sh [--build DIR] [--out DIR] [--server-address A.B.C.D] [--check]
#
# --server-address builds that test server address into the programs and their README.txt; the
# tree keeps it for later runs (the default is the top CMakeLists.txt's).
# --check then tests the zip (scripts/check-windows-package.py): its contents, the DLLs the
# programs import, the texts, and the unpacked programs and starters under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() { sed -n '2,12s/^# \{0,1\}//p' "$0"; }
BUILD=build-windows-package OUT="" ADDRESS="" CHECK=0
while (($#)); do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --server-address) ADDRESS=$2; shift 2 ;;
    --check) CHECK=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "package-windows.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done

scripts/install-deps.sh >&2
# A tree of its own: no tests (no GoogleTest build, no test programs compiled for the zip), and
# Release whatever a developer's or CI's test tree uses.
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
    -DCMAKE_BUILD_TYPE=Release -DPROVAR_BUILD_TESTS=OFF >&2
fi
cache_value() { sed -n "s/^$1:[A-Z]*=//p" "$BUILD/CMakeCache.txt"; }
if ! grep -qs 'set(CMAKE_SYSTEM_NAME "Windows")' "$BUILD"/CMakeFiles/*/CMakeSystem.cmake; then
  echo "package-windows.sh: $BUILD is no Windows tree (cmake/mingw-w64.cmake)" >&2
  exit 2
fi
if [ "$(cache_value CMAKE_BUILD_TYPE)" != Release ]; then
  echo "package-windows.sh: note: $BUILD is not a Release tree" >&2
fi
if [ -n "$ADDRESS" ]; then
  cmake -S . -B "$BUILD" -DPROVAR_SERVER_ADDRESS="$ADDRESS" >/dev/null
fi
cmake --build "$BUILD" -j"$(nproc)" --target provar-cal provar-final >&2
OUT=$(realpath -m "${OUT:-$BUILD/packages}")
mkdir -p "$OUT"
rm -f "$OUT"/provar-station-*-windows-x64.zip
# CPack installs the tree's "all" first: in a tree with tests that builds them too.
(cd "$BUILD" && cpack -G ZIP -B "$OUT" >&2)
zips=("$OUT"/provar-station-*-windows-x64.zip)
if ((${#zips[@]} != 1)) || [ ! -f "${zips[0]}" ]; then
  echo "package-windows.sh: CPack made no zip in $OUT" >&2
  exit 1
fi
if ((CHECK)); then
  scripts/wine-prefix.sh run scripts/check-windows-package.py \
    --version "$(cache_value CMAKE_PROJECT_VERSION)" \
    --server-address "$(cache_value PROVAR_SERVER_ADDRESS)" "${zips[0]}" >&2
fi
echo "${zips[0]}"
