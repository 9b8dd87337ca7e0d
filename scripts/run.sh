#!/usr/bin/env bash
# The main job: installs what is missing, builds, starts provar-server and k4-bench (a fresh
# K4-Pro with its jig and meter) and takes one device through the line: provar-cal, then
# provar-final on the same device state. Options: --k4 (the plain K4), --real-time (waits in
# real time instead of scaled), --keep (keep the bench folder), --postgres (the server on a
# throwaway PostgreSQL cluster instead of a SQLite file), --dashboard[=ADDRESS:PORT] (keep the
# server and its dashboard up afterwards and print the address; Ctrl-C stops them), --windows
# (the stations of the Windows build under Wine, in a throwaway Wine prefix).
set -euo pipefail
cd "$(dirname "$0")/.."
for arg in "$@"; do
  if [ "$arg" = -h ] || [ "$arg" = --help ]; then
    cat <<'USAGE'
usage: scripts/run.sh [--k4] [--real-time] [--keep] [--postgres] [--dashboard[=ADDRESS:PORT]]
                     [--windows]

Installs what is missing, builds, starts provar-server and k4-bench, and takes one device
through the line: provar-cal, then provar-final on the same device state.

  --k4           the plain K4 instead of the K4-Pro
  --real-time    every wait in real time (minutes instead of seconds)
  --keep         keep the bench folder afterwards: device state, database, run records, logs
                 (without it they are removed at the end)
  --postgres     the server on a throwaway PostgreSQL cluster instead of a SQLite file
  --dashboard    afterwards keep the server and its dashboard up (Ctrl-C stops them)
  --windows      the stations are the Windows build's provar-cal.exe and provar-final.exe
                 (MinGW-w64 cross build), run under Wine against the same Linux bench and
                 server, the meter's pseudo-terminal as COM1; Wine's prefix is made for the
                 run and removed at its end

At the end it says which store served and where the database, run records and logs went.
BUILD_DIR names the build folder (default: build), WINDOWS_BUILD_DIR the Windows one (default:
build-windows).
USAGE
    exit 0
  fi
done
scripts/install-deps.sh
BUILD=${BUILD_DIR:-build}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPROVAR_BUILD_TESTS=OFF \
  -DPROVAR_BUILD_BENCHMARKS=OFF >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
with=()
args=()
for arg in "$@"; do
  case $arg in
    --postgres) with+=(scripts/with-postgres.sh); args+=("$arg") ;;
    --windows)
      # Only the two stations: the Windows tree's tests are not needed for a run.
      WINDOWS_BUILD=${WINDOWS_BUILD_DIR:-build-windows}
      cmake -S . -B "$WINDOWS_BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake \
        >/dev/null
      cmake --build "$WINDOWS_BUILD" -j"$(nproc)" --target provar-cal provar-final
      with=(scripts/wine-prefix.sh run "${with[@]}")
      args+=(--windows "$WINDOWS_BUILD")
      ;;
    *) args+=("$arg") ;;
  esac
done
exec "${with[@]}" python3 e2e/journey.py --build "$BUILD" "${args[@]}"
