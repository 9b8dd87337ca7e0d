#!/usr/bin/env python3
"""End to end: a fresh device through provar-cal then provar-final on one machine, checking every
row's status and message, both overall results, the server's records and the device's flash."""

import argparse
import os
import re
import sys
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from journey import run_journey  # noqa: E402
from provar_e2e import mac_record, postgres_database, serial_record  # noqa: E402

NUM = r"-?\d+\.\d+"

# Row name -> regex its details must match (every row must read "Passed").
CAL_ROWS = {
    "ProvarK4 Version": r"ProvarK4 1\.21, BRX 2\.0100",
    "Open Morvane": r"Morvane K4{pro} Found",
    "Firmware Version": r"FW 1\.0218, BS 0\.9500, FC 66",
    "Hardware Version": r"HW 1\.30",
    "Read Config File": r"Entries Found: 8, 0",
    "Connect to Provar Server": r"Connected to Server",
    "Read Test Jig Info": r"Jig found: \(6,3,3\)",
    "Self Diagnostic": r"No problems detected\.",
    "Check SD Card": r"{sd}",
    "Load Recovery Image": r"Recovery Image 1\.0188 Loaded",
    "Recovery Version": r"0\.6700",
    "Serial Number": r"New Serial: (?P<serial>\d+)",
    "Ethernet MAC": r"MAC Written: (?P<mac>(?:[0-9A-F]{2}\.){5}[0-9A-F]{2})",
    "Check Calibration": r"Calibration Blank",
    "Vs and Current": rf"Vs: {NUM}V, Is: {NUM}A",
    "Vmux": rf"Vm\+: {NUM}V, Vm-: {NUM}V",
    "System Time": r"{caltime}",
    "Startup DAQ Settings": r"Factory settings detected",
    "Device Name": r"Name: My_K4_\d{4}",
    "Temperature Sensor": rf"Tin: {NUM}K, Tex: {NUM}K",
    "DIO Jig Test": r".+",
    "DAC Test": r"All tests passed\.",
    "WiFi Test": r"{wifi}",
    "Ethernet test": r"5000 Stream Scans\.",
    "AIn Noise (16b counts)": r"Noise: {noise}",
    "Calibrate": r".+",
    "Reset": r"Soft reset issued",
    "Test AIn Accuracy": r"[01] {accuracy}",
    "Save Manufacturing Info": r"Data written",
    "Report Calibraion": r"Sent 43 cal points\. ",
    "Update Calibration Log": r"Data written",
    "Report Test Results": r"Sent 30 results\. ",
}

FINAL_ROWS = {
    "ProvarK4 Version": r"ProvarK4 1\.21, BRX 2\.0100",
    "Open Morvane": r"Morvane K4{pro} Found",
    "Firmware Version": r"FW 1\.0218, BS 0\.9500, FC 66",
    "Hardware Version": r"HW 1\.30",
    "Read Config File": r"Entries Found: 8, 0",
    "Connect to Provar Server": r"Connected to Server",
    "Check SD Card": r"{sd}",
    "Load web pages": r"Loaded 40001 bytes",
    "Recovery Version": r"0\.6700",
    "Serial Number": r"Serial Number: {serial}",
    "Ethernet MAC": r"MAC: {mac}",
    "Check Calibration": r"Calibration Good",
    "System Time": r"{time}",
    "Startup DAQ Settings": r"Factory settings detected",
    "Device Name": r"Name: My_K4_{serial4}",
    "Temperature Sensor": rf"Tin: {NUM}K",
    "DIO Short Test": r"All tests passed",
    "WiFi Test": r"{wifi}",
    "Ethernet test": r"Ethernet connection good\.",
    "AIn Noise (16b counts)": r"Noise: {noise}",
    "Report Test Results": r"Sent 20 results\. ",
}


class Failures:
    def __init__(self):
        self.items = []

    def check(self, ok, text):
        if not ok:
            self.items.append(text)
        return ok


def check_rows(f, station, run, table, fill):
    rows = run.record.get("rows", [])
    f.check([r["name"] for r in rows] == list(table), f"{station}: rows {[r['name'] for r in rows]}")
    found = {}
    for row in rows:
        pattern = table.get(row["name"])
        if pattern is None:
            continue
        for key, value in fill.items():
            pattern = pattern.replace("{" + key + "}", value)
        regex = "^" + pattern + "$"
        f.check(row["status"] == "Passed", f"{station}: {row['name']} is {row['status']}: "
                                           f"{row['details']!r}")
        m = re.match(regex, row["details"])
        if f.check(m is not None, f"{station}: {row['name']} details {row['details']!r} "
                                   f"do not match {regex!r}") and m:
            found.update(m.groupdict())
    f.check(run.overall == "** Passed **", f"{station}: overall {run.overall}")
    f.check(run.returncode == 0, f"{station}: exit code {run.returncode}")
    f.check("Overall Result:           ** Passed **\r\n" in run.final_table(),
            f"{station}: the console's final table does not show the pass")
    return found


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--profile", choices=["k4", "k4pro"], default="k4pro")
    parser.add_argument("--slot", type=int, default=240)
    parser.add_argument("--postgres", action="store_true",
                        help="the server on a fresh database in the cluster PROVAR_TEST_PG_URI "
                             "names (skipped, exit 77, without it)")
    args = parser.parse_args()
    pro = args.profile == "k4pro"
    if args.postgres:
        if not os.environ.get("PROVAR_TEST_PG_URI"):
            print("skipped: PROVAR_TEST_PG_URI is not set (run under scripts/with-postgres.sh)")
            return 77
        with postgres_database("provar_journey") as db:
            result = run_journey(args.build, profile=args.profile, slot=args.slot, seed=11, db=db)
    else:
        result = run_journey(args.build, profile=args.profile, slot=args.slot, seed=11)
    f = Failures()
    fill = {
        "pro": "-Pro" if pro else "",
        "sd": r"SD Card Mounted\." if pro else r"Pro-Only, Skipping\.",
        "wifi": r"WiFi Good\. Ver: 3\.20" if pro else r"WiFi is Pro only\.",
        "caltime": r"delta: -?\d+ \. Set to: \d+" if pro else r"RTC not present; Pro only",
        "noise": (r"(?:\d+\.\d+,){5}\d+\.\d+" if pro else r"(?:\d+\.\d+,){3}\d+\.\d+"),
        "accuracy": (r"(?:\d\.\d{3},){5}\d\.\d{3}" if pro else r"(?:\d\.\d{3},){3}\d\.\d{3}"),
    }
    found = check_rows(f, "provar-cal", result["cal"], CAL_ROWS, fill)
    serial = found.get("serial", "0")
    mac = found.get("mac", "-")
    fill.update(serial=serial, mac=re.escape(mac), serial4=f"{int(serial) % 10000:04d}",
                time=r"K4: \d+, delta: -?\d+" if pro else r"RTC not present; Pro only")
    check_rows(f, "provar-final", result["final"], FINAL_ROWS, fill)

    # The server's records: one serial and one MAC allocated, the uploads with their rows.
    dump = result["dump"]
    serials = [int(r[0]) for r in dump.get("serial", [])]
    macs = [r[0].upper() for r in dump.get("mac", [])]
    f.check(serials == [int(serial)], f"server serials {serials}, station {serial}")
    f.check(macs == [mac.replace(".", "")], f"server MACs {macs}, station {mac}")
    uploads = {}
    for u in dump.get("upload", []):
        uploads.setdefault(u[1], []).append(u)
    for kind, count in (("test", 30), ("qtest", 20), ("cal", 43)):
        got = uploads.get(kind, [])
        f.check(len(got) == 1 and got[0][2] == str(serial) and int(got[0][6]) == count,
                f"server {kind} uploads {got}")
    cal_rows = [r for r in dump.get("row", []) if uploads.get("cal") and r[0] == uploads["cal"][0][0]]
    f.check(len(cal_rows) == 43 and cal_rows[0][2] == "HS 10.0V PSlope",
            f"calibration points {cal_rows[:2]}")

    # The device's flash: identity records, calibration image, manufacturing record, log slot.
    flash = result["flash"]
    rec = flash["serial_record"]
    f.check(rec == serial_record(int(serial)), f"serial record {rec.hex()}")
    f.check(flash["mac_record"] == mac_record(int(mac.replace(".", ""), 16)),
            f"MAC record {flash['mac_record'].hex()}")
    f.check(flash["calibration"][:1] != b"\xff", "calibration image blank")
    f.check(flash["manufacturing"].startswith(b"K4 Manufacturing Info:\r\n"),
            f"manufacturing record {flash['manufacturing'][:40]!r}")
    log = flash["calibration_log"]
    f.check(log.startswith(b"K4 Calibration Info:\r\n") and log[512:] == bytes(4096 - 512),
            f"calibration log {log[:30]!r} / older slots not empty")

    bench = result["bench"]
    if f.items:
        print(f"journey ({args.profile}) FAILED; bench kept in {bench.root}")
        for item in f.items:
            print("  -", item)
        return 1
    bench.cleanup()
    print(f"journey ({args.profile}): both stations passed "
          f"(cal {result['cal'].seconds:.1f} s, final {result['final'].seconds:.1f} s)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
