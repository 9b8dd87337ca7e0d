#!/usr/bin/env python3
"""Scaled time that holds under load: device journeys back to back on a busy machine.

Runs N device journeys (provar-cal, then provar-final, on one fresh K4-Pro each; default 20) with
every wait scaled (PROVAR_TIME_SCALE, default 0.001), one after the other, while two processes
spin on the CPUs and a third keeps writing and syncing a file on the disk the bench folder is
on. Physics waits scale; the guards against a broken peer keep a real-time floor, so a healthy
peer on a busy machine must not look dead: every journey must pass. Prints one line per journey
and, for a journey that failed, every row that did not pass with its details, then

    journeys under load: N of N passed

Run by hand (`perf/run.sh load`) and at the end of the journey benchmark; not in CI, whose time
limit it would strain. The load processes are bounded in time and are ended when it finishes.
"""
import argparse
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

PASSED = "** Passed **"
# The load processes end by themselves after this long, should this script be killed.
LOAD_LIMIT_S = 3600

SPIN = f"""
import time
end = time.monotonic() + {LOAD_LIMIT_S}
while time.monotonic() < end:
    for _ in range(100000):
        pass
"""

DISK_WRITER = f"""
import os, sys, time
path = os.path.join(sys.argv[1], "load.bin")
chunk = os.urandom(1 << 20)
end = time.monotonic() + {LOAD_LIMIT_S}
while time.monotonic() < end:
    with open(path, "wb") as f:
        for _ in range(32):
            f.write(chunk)
            f.flush()
            os.fsync(f.fileno())
    os.unlink(path)
"""


class Load:
    """Two CPU hogs and a disk writer, for as long as the with-block lasts."""

    def __enter__(self):
        self.folder = tempfile.mkdtemp(prefix="provar-load-")
        self.procs = [subprocess.Popen([sys.executable, "-c", SPIN]) for _ in range(2)]
        self.procs.append(subprocess.Popen([sys.executable, "-c", DISK_WRITER, self.folder]))
        return self

    def __exit__(self, *exc):
        for proc in self.procs:
            proc.terminate()
        for proc in self.procs:
            try:
                proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        shutil.rmtree(self.folder, ignore_errors=True)
        return False


def failures(run):
    rows = run.record.get("rows", [])
    return [f"{r['name']}: {r['status']} {r.get('details', '')}".rstrip()
            for r in rows if r.get("status") not in ("Passed", "Skipped")]


def one_journey(build, scale, slot):
    root = Path(tempfile.mkdtemp(prefix="provar-load-journey-"))
    started = time.monotonic()
    try:
        result = run_journey(build, time_scale=scale, slot=slot, root=root / "bench")
        result["bench"].cleanup()
    finally:
        shutil.rmtree(root, ignore_errors=True)
    runs = {"provar-cal": result["cal"], "provar-final": result["final"]}
    return time.monotonic() - started, runs


def run_under_load(build, scale, count, slot=198):
    """Runs count journeys under load; True when every one passed."""
    print(f"\n== {count} journeys at PROVAR_TIME_SCALE={scale} under load: two CPU hogs and a "
          f"disk writer ==")
    passed = 0
    with Load():
        time.sleep(0.5)  # the load is under way
        for i in range(1, count + 1):
            try:
                seconds, runs = one_journey(build, scale, slot)
            except Exception as error:  # a station that hung, a bench that did not start
                print(f"journey {i:2d}: FAILED: {error!r}", flush=True)
                continue
            bad = {name: run for name, run in runs.items() if run.overall != PASSED}
            passed += not bad
            print(f"journey {i:2d}: {'passed' if not bad else 'FAILED'} in {seconds:.2f} s ("
                  + ", ".join(f"{name} {run.seconds:.2f} s" for name, run in runs.items())
                  + ")", flush=True)
            for name, run in bad.items():
                print(f"    {name} {run.overall}: " + "; ".join(failures(run)), flush=True)
    print(f"journeys under load: {passed} of {count} passed")
    return passed == count


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(ROOT / "build-perf"),
                        help="build folder with the stations, k4-bench, provar-server, k4-image")
    parser.add_argument("--scale", type=float, default=0.001, help="PROVAR_TIME_SCALE")
    parser.add_argument("--runs", type=int, default=20, help="journeys")
    parser.add_argument("--slot", type=int, default=198,
                        help="bench slot (picks the loopback addresses; keep apart from e2e)")
    args = parser.parse_args()
    if not 0 < args.scale <= 1 or not 1 <= args.runs <= 100:
        parser.error("scale must be in (0, 1], runs in 1..100")
    return 0 if run_under_load(args.build, args.scale, args.runs, args.slot) else 1


if __name__ == "__main__":
    sys.exit(main())
