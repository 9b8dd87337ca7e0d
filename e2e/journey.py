#!/usr/bin/env python3
"""A device's journey through the line on one machine: provar-server and k4-bench start, a fresh
device passes provar-cal (jig, meter, calibration), then provar-final on the same device state.
Run by the README's main command; the end-to-end tests run it too and check every result.
With --windows the stations are the Windows build's programs under Wine (scripts/run.sh --windows
runs this inside one throwaway Wine prefix); the bench and the server stay the Linux ones."""

import argparse
import os
import signal
import struct
import sys
from pathlib import Path
from urllib.parse import urlsplit

sys.path.insert(0, str(Path(__file__).resolve().parent))
from provar_e2e import (CALIBRATION_IMAGE, CALIBRATION_LOG, MAC_RECORD,  # noqa: E402
                        MANUFACTURING_RECORD, SERIAL_RECORD, Bench, BenchOptions, WineHome,
                        parse_dump, read_flash)


def run_journey(build_dir, profile="k4pro", time_scale=0.02, echo=False, slot=0, root=None,
                keep=False, seed=7, db=None, dashboard=None, warm_server=False, home=None):
    """home: where the station programs come from (provar_e2e.NativeHome, the default, or
    WineHome); the bench and the server are always build_dir's. dashboard: "address:port" where
    the server also serves its dashboard; the server then stays up afterwards (the caller stops
    the bench). warm_server: log in once before the stations run, as a server that has been up
    for a while has seen them (result["warm_login_s"] is what that first login took)."""
    bench = Bench(build_dir, slot, root=root, keep=keep, home=home)
    if db:
        bench.db = db  # the server's store: a PostgreSQL URI instead of the bench's SQLite file
    bench.http = dashboard
    result = {"bench": bench}
    try:
        cal = BenchOptions(profile=profile, seed=seed, jig=True, meter=True, time_scale=time_scale)
        final = BenchOptions(profile=profile, seed=seed, jig=False, meter=False,
                             time_scale=time_scale)
        bench.start_server()
        if warm_server:
            result["warm_login_s"] = bench.log_in_once()
        bench.make_images()
        bench.start_k4(cal)
        result["cal"] = bench.run_station("cal", cal, echo=echo)
        bench.stop_k4()
        # The same device, now on the final station's bench: no jig, no meter.
        bench.start_k4(final)
        result["final"] = bench.run_station("final", final, echo=echo)
        bench.stop_k4()
        result["dump"] = parse_dump(bench.server_dump())
        result["flash"] = {
            "serial_record": read_flash(bench.state, SERIAL_RECORD, 12),
            "mac_record": read_flash(bench.state, MAC_RECORD, 8),
            "calibration": read_flash(bench.state, CALIBRATION_IMAGE, 512),
            "manufacturing": read_flash(bench.state, MANUFACTURING_RECORD, 1024),
            "calibration_log": read_flash(bench.state, CALIBRATION_LOG, 4096),
        }
    except BaseException:
        # Interrupted or failed: stop everything, and leave no folder behind unless asked to.
        bench.stop()
        if not keep:
            bench.cleanup()
        raise
    finally:
        if dashboard:
            bench.stop_k4()
        else:
            bench.stop()
    return result


def summary(result):
    cal, final = result.get("cal"), result.get("final")
    flash = result.get("flash", {})
    lines = []
    serial = None
    rec = flash.get("serial_record")
    if rec and rec[8:12] != b"\xff\xff\xff\xff":
        serial = struct.unpack("<I", rec[8:12])[0]
    mac = flash.get("mac_record")
    mac_text = ".".join(f"{b:02X}" for b in mac[2:8]) if mac and mac[2:8] != b"\xff" * 6 else "-"
    cal_image = flash.get("calibration", b"\xff")
    lines.append(f"Serial number:        {serial if serial is not None else '-'}")
    lines.append(f"Ethernet MAC:         {mac_text}")
    lines.append("Calibration written:  " + ("yes" if cal_image[:1] != b"\xff" else "no"))
    for name, run in (("provar-cal", cal), ("provar-final", final)):
        if run:
            lines.append(f"{name + ':':<22}{run.overall}  ({run.seconds:.1f} s)")
    return "\n".join(lines)


def whereabouts(bench, postgres, keep):
    """Which store served, and where the database, the run records and the logs went."""
    if postgres:
        uri = urlsplit(str(bench.db))
        store = (f"PostgreSQL, database {uri.path.lstrip('/') or '-'} on "
                 f"{uri.hostname or 'a local socket'} (scripts/run.sh --postgres: a throwaway "
                 "cluster, removed at the end even with --keep)")
    else:
        store = f"SQLite, {bench.db}"
    lines = [f"Stations:             {bench.home.name}",
             f"Server store:         {store}",
             f"Run records:          {bench.records}",
             f"Logs, device state:   {bench.root}"]
    if keep:
        lines.append("Kept (--keep): the bench folder with the database, run records and logs.")
    else:
        lines.append("Removed now: the bench folder with the database, run records and logs "
                     "(--keep keeps them).")
    return "\n".join(lines)


def main():
    here = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", default=str(here / "build"))
    parser.add_argument("--k4", action="store_true", help="the plain K4 instead of the K4-Pro")
    parser.add_argument("--real-time", action="store_true", help="run every wait in real time")
    parser.add_argument("--keep", action="store_true", help="keep the bench folder afterwards")
    parser.add_argument("--seed", type=int, default=7)
    parser.add_argument("--postgres", action="store_true",
                        help="the server on the PostgreSQL database PROVAR_TEST_PG_URI names "
                             "(scripts/run.sh --postgres starts a throwaway cluster)")
    parser.add_argument("--dashboard", nargs="?", const="127.0.0.1:0", metavar="ADDRESS:PORT",
                        help="keep the server and its dashboard up afterwards, until Ctrl-C "
                             "(default address 127.0.0.1, any free port)")
    parser.add_argument("--windows", nargs="?", const=str(here / "build-windows"), metavar="DIR",
                        help="the stations of the Windows build in DIR (default build-windows) "
                             "under Wine")
    args = parser.parse_args()
    home = None
    if args.windows:
        home = WineHome(args.windows)
        if home.missing():
            print(f"--windows: {home.missing()}")
            return 2
    db = None
    if args.postgres:
        db = os.environ.get("PROVAR_TEST_PG_URI")
        if not db:
            print("--postgres: PROVAR_TEST_PG_URI is not set; use scripts/run.sh --postgres")
            return 2

    # Ctrl-C: end the bench's processes (each runs in its own session) before leaving.
    signal.signal(signal.SIGINT, lambda *_: (_ for _ in ()).throw(KeyboardInterrupt()))
    try:
        result = run_journey(args.build, profile="k4" if args.k4 else "k4pro",
                             time_scale=1.0 if args.real_time else 0.02, echo=True,
                             keep=args.keep, seed=args.seed, db=db, dashboard=args.dashboard,
                             home=home)
    except KeyboardInterrupt:
        print("\nInterrupted; the bench is stopped.")
        return 130
    bench = result["bench"]
    print("\n\n========== provar-cal: final table ==========")
    print(result["cal"].final_table().replace("\r\n", "\n"))
    print("========== provar-final: final table ==========")
    print(result["final"].final_table().replace("\r\n", "\n"))
    print("========== summary ==========")
    print(summary(result))
    print(whereabouts(bench, args.postgres, args.keep))
    if args.dashboard:
        print(f"\nDashboard of this line: {bench.dashboard_url}  (Ctrl-C stops the server)",
              flush=True)
        try:
            signal.pause()
        except KeyboardInterrupt:
            pass
        bench.stop()
        print("\nThe server is stopped.")
    if args.keep:
        print(f"Bench folder: {bench.root}")
    else:
        bench.cleanup()
    ok = result["cal"].overall == "** Passed **" and result["final"].overall == "** Passed **"
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
