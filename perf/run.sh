#!/usr/bin/env bash
# Builds what one measurement needs (Release, in build-perf) and runs it:
#   perf/run.sh device    [benchmark options, --rounds=N]   feedback round trip vs raw echo
#   perf/run.sh journey   [--scale F --runs N --where disk|memory|both --cpus one|all
#                          --load-runs N]   journey vs its floor, then the load check
#   perf/run.sh load      [--scale F --runs N]   scaled journeys back to back under load
#   perf/run.sh group-commit [--seconds S --clients N --dir DIR]   server store vs bare commits
#   perf/run.sh dashboard [--runs=N --db=PATH]   dashboard pages on a store of a million runs
#   perf/run.sh line      [--stations N --seconds S --stores sqlite,postgres,two]   stations
#                         cycling devices against SQLite, PostgreSQL and two servers
set -euo pipefail
cd "$(dirname "$0")/.."
what=${1:-}
[ $# -gt 0 ] && shift
case $what in
  device) targets=(device_roundtrip_bench) ;;
  journey | load)
    targets=(provar-cal provar-final provar-server k4-bench k4-image raw_roundtrips) ;;
  group-commit) targets=(server_group_commit_bench) ;;
  dashboard) targets=(server_dashboard_bench) ;;
  line) targets=(provar-server line_upload_lines) ;;
  *) echo "usage: perf/run.sh device|journey|load|group-commit|dashboard|line [options]" >&2
     exit 2 ;;
esac
scripts/install-deps.sh
BUILD=${BUILD_DIR:-build-perf}
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DPROVAR_BUILD_TESTS=OFF \
  -DPROVAR_BUILD_BENCHMARKS=ON >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target "${targets[@]}"
if [ "$what" = group-commit ]; then
  # SQLite in the build folder (a disk, not a memory file system); PostgreSQL in a throwaway
  # cluster.
  exec scripts/with-postgres.sh "$BUILD/perf/server_group_commit/server_group_commit_bench" \
    --dir "$BUILD" "$@"
fi
if [ "$what" = line ]; then
  # SQLite in the build folder (a disk); PostgreSQL in a throwaway cluster.
  exec scripts/with-postgres.sh python3 perf/line/line_bench.py \
    --server "$BUILD/testserver/provar-server" --lines "$BUILD/perf/line/line_upload_lines" \
    --dir "$BUILD" "$@"
fi
if [ "$what" = dashboard ]; then
  exec "$BUILD/perf/server_dashboard/server_dashboard_bench" --benchmark_color=false "$@"
fi
if [ "$what" = device ]; then
  exec "$BUILD/perf/device_roundtrip/device_roundtrip_bench" --benchmark_color=false "$@"
fi
if [ "$what" = load ]; then
  exec python3 perf/journey/journeys_under_load.py --build "$BUILD" "$@"
fi
exec python3 perf/journey/journey_perf.py --build "$BUILD" "$@"
