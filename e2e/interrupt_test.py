#!/usr/bin/env python3
"""End to end: Ctrl-C in the middle of a calibration run. The station is interrupted (SIGINT) while
it waits for a meter reading; it must end at once with exit code 130, its run record finished
("** Aborted **", an end time, the running row marked, the cause in its notes) and the meter put
back to local control.

With --windows the station is the Windows build's provar-cal.exe under Wine, the meter on COM1:
the SIGINT reaches it as the console's Ctrl-C event, which it names "Ctrl-C". Skipped (exit 77)
without Wine or the Windows build, unless --require says they must be there."""

import argparse
import json
import os
import signal
import subprocess
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from provar_e2e import Bench, BenchOptions, NativeHome, WineHome  # noqa: E402


class Lines:
    """Lines of a stream, collected by a thread."""

    def __init__(self, stream):
        self.lines = []
        self._cond = threading.Condition()
        threading.Thread(target=self._read, args=(stream,), daemon=True).start()

    def _read(self, stream):
        for raw in iter(stream.readline, b""):
            with self._cond:
                self.lines.append(raw.decode("latin-1").rstrip("\r\n"))
                self._cond.notify_all()

    def wait_for(self, text, timeout):
        return self.wait_until(lambda lines: any(text in line for line in lines), timeout)

    def wait_until(self, done, timeout):
        """Waits until done(lines) holds; False when the time ran out first."""
        deadline = time.monotonic() + timeout
        with self._cond:
            while not done(self.lines):
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self._cond.wait(left)
            return True


def sent_commands(lines):
    return [line for line in lines if line.startswith("> ")]


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--slot", type=int, default=245)
    parser.add_argument("--windows", metavar="DIR",
                        help="the station from this Windows build, under Wine")
    parser.add_argument("--require", action="store_true",
                        help="with --windows: fail, not skip, when Wine or the build is missing")
    args = parser.parse_args()
    home = WineHome(args.windows) if args.windows else NativeHome(args.build)
    reason = home.missing()
    if reason:
        print(("FAILED: " if args.require else "skipped: ") + reason)
        return 1 if args.require else 77
    # The station's name for the interrupt, in the running row and in its notes.
    interrupt = home.interrupt_name
    bench = Bench(args.build, args.slot, home=home)
    problems = []
    meter = station = None
    options = BenchOptions(jig=True, meter=False)
    try:
        bench.start_server()
        bench.make_images()
        bench.start_k4(options)
        # A meter of our own that logs every command and takes ten minutes (clock time) per
        # reading, so the station is surely waiting for one when the signal comes.
        meter = subprocess.Popen([bench.exe("bench", "meter", "hp34401a-sim"), "--log",
                                  "--reading-ms", "600000"], env=bench.env(options),
                                 stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                 stdin=subprocess.DEVNULL, start_new_session=True)
        meter_path = meter.stdout.readline().decode().split()[1]
        commands = Lines(meter.stderr)
        # The station's guard on a reading is a full 20 s of real time here: a station that
        # missed the signal would still be waiting long after the bound below.
        options.extra_env = {"PROVAR_COM1": meter_path, "PROVAR_GUARD_FLOOR_MS": "600000"}
        before = set(bench.records.glob("*.json")) if bench.records.exists() else set()
        # Under Wine the program runs in the process started here, so the signal goes to the
        # program itself (a program that has not yet installed its console handler would be
        # ended by it: the meter reading comes long after).
        station = bench.start_station("cal", options, stdin=subprocess.PIPE,
                                      stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        console = Lines(station.stdout)
        if not commands.wait_for("> READ?", 180):
            problems.append("the station never started a meter reading")
        else:
            os.kill(station.pid, signal.SIGINT)
            try:
                station.wait(8)
            except subprocess.TimeoutExpired:
                problems.append("the station did not end within 8 s of SIGINT")
        if station.poll() is None:
            station.kill()
            station.wait()
        if station.returncode != 128 + signal.SIGINT:
            problems.append(f"exit code {station.returncode}, expected 130")
        new = sorted(set(bench.records.glob("*.json")) - before)
        record = json.loads(new[-1].read_text()) if new else {}
        rows = {r["name"]: r for r in record.get("rows", [])}
        names = [r["name"] for r in record.get("rows", [])]
        if record.get("overall") != "** Aborted **":
            problems.append(f"overall {record.get('overall')!r}")
        if not record.get("end"):
            problems.append("record has no end time")
        calibrate = rows.get("Calibrate", {})
        if (calibrate.get("status"), calibrate.get("details")) != ("Aborted",
                                                                  f"Aborted ({interrupt})"):
            problems.append(f"Calibrate row {calibrate}")
        later = names[names.index("Calibrate") + 1:] if "Calibrate" in names else []
        if not later or any(rows[n]["status"] != "-" for n in later):
            problems.append(f"rows after Calibrate: {[rows[n]['status'] for n in later]}")
        if f"run interrupted by {interrupt}" not in record.get("notes", []):
            problems.append(f"notes {record.get('notes')}")
        # The meter is put back to local after the interrupted reading (the station also did so
        # once when it took the meter: that earlier "SYST:LOC" does not count).
        if not commands.wait_until(
                lambda lines: sent_commands(lines)[-2:] == ["> READ?", "> SYST:LOC"], 5):
            problems.append("meter not returned to local after the interrupted reading: last "
                            f"commands {sent_commands(commands.lines)[-3:]}")
        if not console.wait_for("Overall Result:           ** Aborted **", 2):
            problems.append("console never showed the aborted table")
    finally:
        for proc in (station, meter):
            if proc and proc.poll() is None:
                os.killpg(proc.pid, signal.SIGTERM)
                proc.wait(10)
        bench.stop()
    if problems:
        print(f"interrupt ({home.name}) FAILED; bench kept in {bench.root}")
        for p in problems:
            print("  -", p)
        return 1
    bench.cleanup()
    print(f"interrupt ({home.name}): record finished as aborted, meter back to local, "
          "exit code 130")
    return 0


if __name__ == "__main__":
    sys.exit(main())
