#!/usr/bin/env python3
"""What a device's journey costs against the floor the machine sets for it.

With every wait scaled (PROVAR_TIME_SCALE, default 0.001), runs the device journey (provar-cal,
then provar-final, on one fresh K4-Pro) and counts the device exchanges the stations made and
the waits they asked for (the device library appends its figures to BRX_STATS_FILE at exit).
Then, in the same CPU arrangement, times as many raw loopback round trips of the journey's mean
request and answer sizes between two processes (raw_roundtrips). The floor is

    exchanges x raw round trip + the waits the stations asked for, scaled

where the waits are the stations' sleeps and the meter's reading time (a station that asks for
64 readings waits for the instrument to integrate and send them, whatever its own speed; it
waits on the port, not in a sleep). The server is warm: the stations' login is made once before
the journey, as a factory's server that has been up for a while has checked the stations'
password against its Argon2id hash long ago (that first check, ~15 ms, is printed). The bench
adds the meter's reading time and its own processor time to the same file when it stops; the
stations note how long they waited on the port, which is the reading time plus the cost of the
path from the meter to the station.

and it prints

    journey/floor ratio: X.XX (goal <= 1.5)
    journey/waits asked: X.XXX (goal <= 1.01 at scale 1)

the second being the real-time figure: at scale 1 the waits are nearly all of a journey, and
everything else (exchanges, files, processes) must stay within 1% of them. A journey at scale 1
takes about two minutes: `--scale 1 --runs 1 --where disk --load-runs 0`.

By default everything runs pinned to one CPU (`--cpus one`: no wake-up latency of an idle
processor enters either side), with the bench folder on disk (the system's temporary folder, as
the harness puts it) and on a memory file system. Then, unless `--load-runs 0`, it runs the load
check (journeys_under_load.py): scaled journeys back to back on a machine loaded on purpose.

Everything runs on loopback; each run is bounded by the stations' own time-outs.
"""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
ROOT = HERE.parent.parent
sys.path.insert(0, str(ROOT / "e2e"))
from journey import run_journey  # noqa: E402
from journeys_under_load import run_under_load  # noqa: E402

PASSED = "** Passed **"
BENCH = "k4-bench"
STATIONS = ("provar-cal", "provar-final")
ALL_CPUS = os.sched_getaffinity(0)
GOAL = 1.5
REAL_TIME_GOAL = 1.01


def read_stats(path):
    """The lines of the device library and of the bench, by program name; a program that ran
    more than once (the bench, once per station) has its figures summed."""
    stats = {}
    if not path.exists():
        return stats
    for line in path.read_text().splitlines():
        fields = dict(f.split("=", 1) for f in line.split() if "=" in f)
        name = fields.pop("program", "?")
        fields.pop("pid", None)
        into = stats.setdefault(name, {})
        for k, v in fields.items():
            if re.fullmatch(r"-?\d+", v):
                into[k] = into.get(k, 0) + int(v)
    return stats


def raw_round_trips(build, count, request, answer):
    out = subprocess.run([str(Path(build) / "perf" / "journey" / "raw_roundtrips"), "--count",
                          str(count), "--request", str(request), "--answer", str(answer)],
                         capture_output=True, text=True, timeout=300, check=True).stdout
    m = re.search(r"us=(\d+)", out)
    if not m:
        sys.exit(f"raw_roundtrips said: {out!r}")
    return int(m.group(1)) / 1e6


def one_journey(build, scale, where, slot):
    """Runs the journey once; returns its figures, or None (with the reason printed) when a
    station did not pass."""
    base = "/dev/shm" if where == "memory" else None
    root = Path(tempfile.mkdtemp(prefix="provar-perf-", dir=base))
    stats_file = root / "brx-stats.txt"
    os.environ["BRX_STATS_FILE"] = str(stats_file)
    started = time.monotonic()
    try:
        result = run_journey(build, time_scale=scale, slot=slot, root=root / "bench",
                             warm_server=True)
    except BaseException:
        shutil.rmtree(root, ignore_errors=True)
        raise
    finally:
        os.environ.pop("BRX_STATS_FILE", None)
    journey_s = time.monotonic() - started
    runs = {"provar-cal": result["cal"], "provar-final": result["final"]}
    # The bench writes the meter's reading time when it stops.
    result["bench"].cleanup()
    stats = read_stats(stats_file)
    for name, run in runs.items():
        if run.overall != PASSED:
            failed = [f"{r['name']}: {r['status']} {r.get('details', '')}"
                      for r in run.record.get("rows", [])
                      if r.get("status") not in ("Passed", "Skipped")]
            print(f"  ({where}) {name} did not pass ({run.overall}): " + "; ".join(failed))
            shutil.rmtree(root, ignore_errors=True)
            return None
        if name not in stats:
            sys.exit(f"no device library figures from {name} in {stats_file}")
    if "meter_busy_ms" not in stats.get(BENCH, {}):
        sys.exit(f"no bench figures in {stats_file}")
    shutil.rmtree(root, ignore_errors=True)
    rows = []
    for name, run in runs.items():
        for row in run.record.get("rows", []):
            if row.get("duration_ms") is not None:
                rows.append((row["duration_ms"] * scale / 1000.0, name, row["name"]))
    return {"journey_s": journey_s, "runs": runs, "stats": stats, "rows": rows,
            "warm_login_s": result["warm_login_s"]}


def total(stats, key):
    return sum(s.get(key, 0) for name, s in stats.items() if name in STATIONS)


def report(where, scale, results, raws):
    # The run whose stations took the median time speaks for all, against the raw round trips
    # measured right after it.
    order = sorted(range(len(results)), key=lambda i: sum(r.seconds for r in
                                                          results[i]["runs"].values()))
    pick = order[len(order) // 2]
    res = results[pick]
    stats = res["stats"]
    exchanges = total(stats, "exchanges")
    raw_s = raws[pick] * exchanges
    stations_s = sum(r.seconds for r in res["runs"].values())
    inside_s = total(stats, "exchange_us") / 1e6
    slept_s = total(stats, "slept_ms") * scale / 1000.0
    meter_s = stats[BENCH]["meter_busy_ms"] * scale / 1000.0
    asked_s = slept_s + meter_s
    floor_s = raw_s + asked_s
    print(f"\n== bench folder on {where}: journey {len(results)}x, median shown ==")
    for name, run in res["runs"].items():
        s = stats[name]
        print(f"{name:13} {run.overall}  {run.seconds:7.3f} s  {s['exchanges']:6d} exchanges "
              f"({s['failed']} failed, {s['reconnects']} reconnects)  inside exchanges "
              f"{s['exchange_us'] / 1e6:6.3f} s  waits asked {s['slept_ms'] / 1000:7.1f} s "
              f"-> {s['slept_ms'] * scale / 1000:7.3f} s")
    print(f"stations {stations_s:.3f} s (all runs: "
          + ", ".join(f"{sum(r.seconds for r in x['runs'].values()):.3f}" for x in results)
          + f"); whole journey with bench start-up {res['journey_s']:.3f} s")
    per_raw = raws[pick] * 1e6
    print(f"raw loopback: {exchanges} round trips in {raw_s:.3f} s ({per_raw:.1f} us each; "
          f"each run's: " + ", ".join(f"{r * 1e6:.1f}" for r in raws) + " us)")
    print(f"per exchange: {inside_s / exchanges * 1e6:.1f} us inside the library "
          f"(raw {per_raw:.1f} us): {inside_s / raw_s:.2f}x")
    port_wait_s = total(stats, "instrument_wait_ms") * scale / 1000.0
    print(f"meter: its readings took {stats[BENCH]['meter_busy_ms'] / 1000:.1f} s (integration "
          f"and transfer at 9600 baud) -> {meter_s:.3f} s; the stations waited on its port "
          f"{port_wait_s:.3f} s")
    print(f"floor: {raw_s:.3f} s of raw round trips + {slept_s:.3f} s of sleeps + {meter_s:.3f} s "
          f"of readings = {floor_s:.3f} s; outside exchanges, sleeps and port waits: "
          f"{stations_s - inside_s - slept_s - port_wait_s:.3f} s")
    print(f"server: the stations' first login after it started took "
          f"{res['warm_login_s'] * 1000:.1f} ms (one Argon2id check per station and server start), "
          f"made before the journey")
    cpu = {name: stats[name].get("cpu_us", 0) / 1e6 for name in (*STATIONS, BENCH)}
    print("processor time: " + ", ".join(f"{n} {t:.3f} s" for n, t in cpu.items()))
    slow = sorted(res["rows"], reverse=True)[:8]
    print("slowest tests: " + "; ".join(f"{n.split('-')[1]} {t} {s * 1000:.0f} ms"
                                          for s, n, t in slow))
    ratio = stations_s / floor_s
    print(f"journey/floor ratio: {ratio:.2f} (goal <= {GOAL})")
    waits = stations_s / asked_s if asked_s > 0 else float("inf")
    judged = "" if scale == 1 else f"; judged at scale 1 only, this is scale {scale}"
    print(f"journey/waits asked: {waits:.3f} (goal <= {REAL_TIME_GOAL} at scale 1{judged})")
    return ratio


def pin_to_one_cpu():
    """Pins this process, and so everything it starts, to the first CPU it may use."""
    cpu = min(os.sched_getaffinity(0))
    os.sched_setaffinity(0, {cpu})
    return cpu


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / "build-perf"),
                        help="build folder with the stations, k4-bench, provar-server, k4-image "
                             "and raw_roundtrips")
    parser.add_argument("--scale", type=float, default=0.001,
                        help="PROVAR_TIME_SCALE (below 0.001 the meter's replies start to miss "
                             "their scaled waits on a busy machine)")
    parser.add_argument("--runs", type=int, default=3, help="journeys per bench folder place")
    parser.add_argument("--where", choices=("disk", "memory", "both"), default="both",
                        help="where the bench folder (device flash pages) lives")
    parser.add_argument("--slot", type=int, default=199,
                        help="bench slot (picks the loopback addresses; keep apart from e2e)")
    parser.add_argument("--cpus", choices=("one", "all"), default="one",
                        help="run stations, bench and raw round trips on one CPU, or let them "
                             "spread over all")
    parser.add_argument("--load-runs", type=int, default=20,
                        help="journeys of the load check afterwards (0: none)")
    args = parser.parse_args()
    if not 0 < args.scale <= 1 or not 1 <= args.runs <= 20 or not 0 <= args.load_runs <= 100:
        parser.error("scale must be in (0, 1], runs in 1..20, load runs in 0..100")
    places = ["disk", "memory"] if args.where == "both" else [args.where]
    if "memory" in places and not Path("/dev/shm").is_dir():
        print("no /dev/shm here: the memory run is left out")
        places.remove("memory")
    arrangement = "all CPUs"
    if args.cpus == "one":
        arrangement = f"pinned to CPU {pin_to_one_cpu()}"
    print(f"PROVAR_TIME_SCALE={args.scale}, build {args.build}, {arrangement}")
    ratios = {}
    for where in places:
        results, raws = [], []
        # Waits scaled this far leave real I/O little room (the meter's replies above all): a
        # machine busy with other work can fail a run. Those are told and run again.
        for _ in range(2 * args.runs):
            if len(results) == args.runs:
                break
            res = one_journey(args.build, args.scale, where, args.slot)
            if res is None:
                continue
            stats = res["stats"]
            count = total(stats, "exchanges")
            request = round(total(stats, "request_bytes") / count)
            answer = round(total(stats, "answer_bytes") / count)
            # The best of a few tries right after the journey, in the same CPU arrangement: the
            # machine's load changes from one second to the next.
            raws.append(min(raw_round_trips(args.build, count, request, answer)
                            for _ in range(3)) / count)
            results.append(res)
        if not results:
            print(f"\n== bench folder on {where}: no journey passed ==")
            return 1
        ratios[where] = report(where, args.scale, results, raws)
    if args.load_runs:
        # The load check brings its own load; the pinning would squeeze it onto one CPU.
        os.sched_setaffinity(0, ALL_CPUS)
        if not run_under_load(args.build, args.scale, args.load_runs, args.slot):
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
