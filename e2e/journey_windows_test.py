#!/usr/bin/env python3
"""End to end: the journey with the Windows build's stations under Wine equals the native journey.
The same fresh device (same seed) goes through provar-cal then provar-final twice, on two benches
of the Linux bench programs: once with the Linux stations, once with the .exe files under Wine
(meter on COM1, device over TCP on loopback, the same provar-server). Both final tables, row by
row (name, status, details), the run records, what the server keeps and what the device's flash
holds must be equal, except what carries the clock; all four runs must pass.

Skipped (exit 77) without Wine or the Windows build, unless --require says they must be there."""

import argparse
import re
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from journey import run_journey  # noqa: E402
from provar_e2e import WineHome  # noqa: E402

# Rows whose details carry the device's or the station's clock: compared by name and status only.
CLOCK_ROWS = {"System Time"}

# The line of a flash record that carries the time of the test, as asctime writes it.
TEST_TIME = re.compile(rb"Time of test \(UTC\): [A-Z][a-z]{2} [A-Z][a-z]{2} [ \d]\d "
                       rb"\d\d:\d\d:\d\d \d{4}\n")

# What a Windows file name may not hold (besides control characters).
NOT_IN_WINDOWS_NAMES = set('<>:"/\\|?*')


def table_rows(table):
    """(name, status, details) of each row of a console result table, cut at the header's
    columns."""
    lines = table.split("\r\n")
    header = next((i for i, line in enumerate(lines) if line.startswith("-TEST-")), None)
    if header is None:
        return []
    status_at = lines[header].index("-RESULT-")
    details_at = lines[header].index("-DETAILS-")
    rows = []
    for line in lines[header + 1:]:
        if not line.strip():
            break
        rows.append((line[:status_at].strip(), line[status_at:details_at].strip(),
                     line[details_at:].strip()))
    return rows


def record_rows(run):
    return [(r["name"], r["status"], r["details"]) for r in run.record.get("rows", [])]


def compare_rows(problems, what, native, windows):
    """Row by row; the clock rows by name and status."""
    if [r[0] for r in native] != [r[0] for r in windows]:
        problems.append(f"{what}: rows differ: native {[r[0] for r in native]}, "
                        f"Windows {[r[0] for r in windows]}")
        return
    if not native:
        problems.append(f"{what}: no rows")
    for n, w in zip(native, windows):
        if n[0] in CLOCK_ROWS:
            n, w = n[:2], w[:2]
        if n != w:
            problems.append(f"{what}: native {n}, Windows {w}")


def without_clock(dump):
    """The server's records without the times it stamps them with."""
    return {
        "serial": [r[:3] for r in dump.get("serial", [])],
        "mac": [r[:4] for r in dump.get("mac", [])],
        "upload": [r[:5] + r[6:] for r in dump.get("upload", [])],
        "row": [r[:4] + (["(clock)"] if r[2] in CLOCK_ROWS else r[4:])
                for r in dump.get("row", [])],
    }


def masked_test_time(problems, what, data):
    masked, count = TEST_TIME.subn(b"Time of test (UTC): (clock)\n", data)
    if count != 1:
        problems.append(f"{what}: no time-of-test line as asctime writes it: {data[:60]!r}")
    return masked


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="the Linux build (bench, server, stations)")
    parser.add_argument("--windows-build", required=True, help="the Windows build (.exe files)")
    parser.add_argument("--profile", choices=["k4", "k4pro"], default="k4pro")
    parser.add_argument("--slot", type=int, default=246, help="uses this slot and the next one")
    parser.add_argument("--seed", type=int, default=11)
    parser.add_argument("--require", action="store_true",
                        help="fail, not skip, when Wine or the Windows build is missing")
    args = parser.parse_args()
    home = WineHome(args.windows_build)
    reason = home.missing()
    if reason:
        print(("FAILED: " if args.require else "skipped: ") + reason)
        return 1 if args.require else 77

    runs = {}
    for name, station_home, slot in (("Windows", home, args.slot), ("native", None, args.slot + 1)):
        started = time.monotonic()
        runs[name] = run_journey(args.build, profile=args.profile, slot=slot, seed=args.seed,
                                 home=station_home)
        runs[name]["total_s"] = time.monotonic() - started
    native, windows = runs["native"], runs["Windows"]

    problems = []
    for station in ("cal", "final"):
        program = f"provar-{station}"
        for name, result in runs.items():
            run = result[station]
            if run.overall != "** Passed **":
                problems.append(f"{name} {program}: overall {run.overall!r}")
            if "Overall Result:           ** Passed **\r\n" not in run.final_table():
                problems.append(f"{name} {program}: the console's final table does not show the "
                                "pass")
            if run.returncode != 0:
                problems.append(f"{name} {program}: exit code {run.returncode}")
        compare_rows(problems, f"{program} final table", table_rows(native[station].final_table()),
                     table_rows(windows[station].final_table()))
        compare_rows(problems, f"{program} run record", record_rows(native[station]),
                     record_rows(windows[station]))
        for key in ("station", "mode", "serial", "mac", "notes"):
            if native[station].record.get(key) != windows[station].record.get(key):
                problems.append(f"{program} run record {key}: native "
                                f"{native[station].record.get(key)!r}, Windows "
                                f"{windows[station].record.get(key)!r}")
        # The Windows station names its record itself: the name must be one Windows can create
        # (Wine's drive Z: would take names a station PC's NTFS refuses).
        for path in sorted(windows["bench"].records.glob(f"provar-{station}-*")):
            bad = sorted(set(path.name) & NOT_IN_WINDOWS_NAMES)
            if bad or path.name[-1] in ". ":
                problems.append(f"Windows {program}: run record named {path.name!r}, not a "
                                f"Windows file name ({''.join(bad) or 'trailing dot or space'})")

    # What the server keeps: the same allocations, uploads and uploaded rows (calibration
    # points included, as the station formats them).
    if without_clock(native["dump"]) != without_clock(windows["dump"]):
        n, w = without_clock(native["dump"]), without_clock(windows["dump"])
        for kind in n:
            for a, b in zip(n[kind], w[kind]):
                if a != b:
                    problems.append(f"server {kind}: native {a}, Windows {b}")
            if len(n[kind]) != len(w[kind]):
                problems.append(f"server {kind}: native {len(n[kind])}, Windows {len(w[kind])}")
    # What the device keeps: identity, calibration constants, and the records that carry the time
    # of the test.
    for key, data in native["flash"].items():
        other = windows["flash"][key]
        if key in ("manufacturing", "calibration_log"):
            data = masked_test_time(problems, f"native {key}", data)
            other = masked_test_time(problems, f"Windows {key}", other)
        if data != other:
            at = next((i for i, (a, b) in enumerate(zip(data, other)) if a != b), 0)
            problems.append(f"flash {key} differs at byte {at}: native {data[at:at + 24]!r}, "
                            f"Windows {other[at:at + 24]!r}")

    if problems:
        print(f"Windows journey ({args.profile}) FAILED; benches kept in "
              f"{windows['bench'].root} and {native['bench'].root}")
        for p in problems:
            print("  -", p)
        return 1
    for result in runs.values():
        result["bench"].cleanup()
    for name, result in runs.items():
        print(f"{name} journey ({args.profile}): cal {result['cal'].seconds:.1f} s, final "
              f"{result['final'].seconds:.1f} s, all {result['total_s']:.1f} s")
    print("Windows journey equal to the native one")
    return 0


if __name__ == "__main__":
    sys.exit(main())
