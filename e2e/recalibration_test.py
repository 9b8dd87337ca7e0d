#!/usr/bin/env python3
"""End to end: a device calibrated twice keeps its identity and manufacturing record, its
calibration log moves down one slot per run, and the final station then finds it good."""

import argparse
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from provar_e2e import (CALIBRATION_LOG, MANUFACTURING_RECORD, Bench,  # noqa: E402
                        BenchOptions, parse_dump, read_flash)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--slot", type=int, default=242)
    args = parser.parse_args()
    bench = Bench(args.build, args.slot)
    problems = []

    def expect(ok, text):
        if not ok:
            problems.append(text)

    cal = BenchOptions(seed=23, jig=True, meter=True)
    final = BenchOptions(seed=23, jig=False, meter=False)
    try:
        bench.start_server()
        bench.make_images()
        bench.start_k4(cal)
        first = bench.run_station("cal", cal)
        log_after_first = read_flash(bench.state, CALIBRATION_LOG, 4096)
        manufacturing = read_flash(bench.state, MANUFACTURING_RECORD, 1024)
        second = bench.run_station("cal", cal)
        log_after_second = read_flash(bench.state, CALIBRATION_LOG, 4096)
        bench.stop_k4()
        bench.start_k4(final)
        last = bench.run_station("final", final)
        dump = parse_dump(bench.server_dump())
    finally:
        bench.stop()

    for run in (first, second, last):
        expect(run.overall == "** Passed **", f"{run.station}: {run.overall}: "
               + "; ".join(f"{r['name']}={r['status']} {r['details']}"
                           for r in run.record.get("rows", []) if r["status"] != "Passed"))
    rows = second.rows()
    serial = first.rows()["Serial Number"]["details"].split(": ")[-1]
    expect(rows["Serial Number"]["details"] == f"Serial Number: {serial}",
           f"second run serial: {rows['Serial Number']['details']}")
    expect(rows["Ethernet MAC"]["details"].startswith("MAC: "),
           f"second run MAC: {rows['Ethernet MAC']['details']}")
    expect(rows["Check Calibration"]["details"] == "Calibration Good",
           f"second run check: {rows['Check Calibration']['details']}")
    expect(rows["Save Manufacturing Info"]["details"] == "Already written",
           f"second run manufacturing: {rows['Save Manufacturing Info']['details']}")
    expect(read_flash(bench.state, MANUFACTURING_RECORD, 1024) == manufacturing,
           "manufacturing record changed")
    # Newest first: the first run's record now stands in the second slot, high bytes zeroed.
    first_record = bytes(b if b < 0x80 else 0 for b in log_after_first[:512])
    expect(log_after_second[512:1024] == first_record, "log did not move down one slot")
    expect(log_after_second[:22] == b"K4 Calibration Info:\r\n", "newest log record missing")
    expect(log_after_second[1024:] == bytes(4096 - 1024), "older log slots not empty")
    expect(last.rows()["Check Calibration"]["details"] == "Calibration Good",
           f"final check: {last.rows()['Check Calibration']['details']}")
    serials = dump.get("serial", [])
    expect(len(serials) == 1, f"server handed out {len(serials)} serials")
    cal_uploads = [u for u in dump.get("upload", []) if u[1] == "cal"]
    expect(len(cal_uploads) == 2 and all(int(u[6]) == 43 for u in cal_uploads),
           f"calibration uploads {cal_uploads}")

    if problems:
        print(f"recalibration FAILED; bench kept in {bench.root}")
        for p in problems:
            print("  -", p)
        return 1
    bench.cleanup()
    print("recalibration: log moved down one slot; identity kept; final station passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
