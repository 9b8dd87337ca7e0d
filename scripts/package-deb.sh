#!/usr/bin/env bash
# Makes the Debian packages (provar-station, provar-server, provar-bench) with CPack from a
# Release tree and prints one .deb path per line. The tree is CI's (build-release) where it
# exists, else build-package, configured and built here as needed; the packages install under
# /usr with the system's /etc and /var.
#
#   scripts/package-deb.sh [--build DIR] [--out DIR] [--check]
#
# --check then tests the packages (e2e/package_test.py): apt-get install --simulate, and
# --version of every program from the unpacked packages, and the journey run with them.
set -euo pipefail
cd "$(dirname "$0")/.."
usage() { sed -n '2,11s/^# \{0,1\}//p' "$0"; }
BUILD="" OUT="" CHECK=0
while (($#)); do
  case "$1" in
    --build) BUILD=$2; shift 2 ;;
    --out) OUT=$2; shift 2 ;;
    --check) CHECK=1; shift ;;
    -h|--help) usage; exit 0 ;;
    *) echo "package-deb.sh: unknown option $1" >&2; usage >&2; exit 2 ;;
  esac
done
if [ -z "$BUILD" ]; then
  BUILD=build-package
  [ -f build-release/CMakeCache.txt ] && BUILD=build-release
fi
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPROVAR_BUILD_TESTS=OFF \
    -DPROVAR_BUILD_BENCHMARKS=OFF >&2
fi
# Only the install prefix changes on a configured tree: nothing is compiled again for it.
cmake -S . -B "$BUILD" -DCMAKE_INSTALL_PREFIX=/usr >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target provar-cal provar-final provar-server k4-bench \
  hp34401a-sim k4-image >&2
OUT=$(realpath -m "${OUT:-$BUILD/packages}")
mkdir -p "$OUT"
rm -f "$OUT"/*.deb
(cd "$BUILD" && cpack -B "$OUT" >&2)
debs=("$OUT"/*.deb)
printf '%s\n' "${debs[@]}"
if ((CHECK)); then
  version=$(sed -n 's/^#define PROVAR_VERSION "\(.*\)"$/\1/p' "$BUILD/generated/provar_version.h")
  python3 e2e/package_test.py --project-version "$version" --journey-slot 270 "${debs[@]}" >&2
fi
