#!/usr/bin/env python3
"""End to end: the command line of every program. --help and --version answer and exit 0 without
touching the device, the meter, the server or a file; anything else is refused with the usage
text; a station with no arguments still runs its sequence."""

import argparse
import os
import pty
import socket
import subprocess
import sys
import tempfile
from pathlib import Path

STATIONS = ["src/sequencer/provar-cal", "src/sequencer/provar-final"]
TOOLS = ["bench/k4/host/k4-bench", "testserver/provar-server", "tools/image_builder/k4-image",
         "bench/meter/hp34401a-sim"]

# program(s), arguments, exit code ("nonzero" for any refusal), stream holding the text, text
# ({name} and {version}: the program's name and the project's version)
CASES = [
    (STATIONS, ["--help"], 0, "out", "usage: provar-"),
    (STATIONS, ["--version"], 0, "out", "ProvarK4 1.21, Provar 0.65, station mode 0x"),
    (STATIONS, ["--bogus"], "nonzero", "err", "usage: provar-"),
    (STATIONS, ["-h"], "nonzero", "err", "usage: provar-"),
    (STATIONS, ["--help", "extra"], "nonzero", "err", "usage: provar-"),
    (STATIONS, ["COM1"], "nonzero", "err", "usage: provar-"),
    (TOOLS, ["--help"], 0, "out", "sage"),
    (TOOLS, ["--version"], 0, "out", "{name} {version}\n"),
    (["bench/meter/hp34401a-sim"], ["--bogus"], "nonzero", "err", "usage: hp34401a-sim"),
]


class Peers:
    """What a station could touch: a USB bridge and a server that accept but never answer, a
    meter terminal, a working folder and a records folder."""

    def __init__(self, root):
        self.root = root
        self.usb = socket.socket()
        self.usb.bind(("127.0.0.1", 0))
        self.usb.listen(8)
        self.usb.setblocking(False)
        self.server = socket.socket()
        self.server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.server_ip = "127.3.251.1"
        self.server.bind((self.server_ip, 5001))
        self.server.listen(8)
        self.server.setblocking(False)
        self.meter_master, slave = pty.openpty()
        self.meter_path = os.ttyname(slave)
        self.meter_slave = slave
        os.set_blocking(self.meter_master, False)
        self.work = root / "work"
        self.work.mkdir()
        self.records = root / "records"

    def env(self):
        env = os.environ.copy()
        env.update({"BRX_USB": "127.0.0.1:%d" % self.usb.getsockname()[1],
                    "BRX_TIMEOUT_MS": "300", "PROVAR_SERVER_ADDRESS": self.server_ip,
                    "PROVAR_COM1": self.meter_path, "PROVAR_RECORDS_DIR": str(self.records),
                    "PROVAR_TIME_SCALE": "0.02", "PROVAR_NO_WINDOW": "1"})
        return env

    def touched(self):
        """What was touched since the last call."""
        found = []
        for name, listener in (("device", self.usb), ("server", self.server)):
            try:
                conn, _ = listener.accept()
                conn.close()
                found.append(name)
            except BlockingIOError:
                pass
        try:
            if os.read(self.meter_master, 4096):
                found.append("meter")
        except BlockingIOError:
            pass
        if any(self.work.iterdir()) or self.records.exists():
            found.append("files")
        return found


def run(build, program, args, peers, stdin=b""):
    return subprocess.run([str(build / program)] + args, cwd=peers.work, env=peers.env(),
                          input=stdin, capture_output=True, timeout=60)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--project-version", required=True, help="what --version must show")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    problems = []
    with tempfile.TemporaryDirectory(prefix="provar-cmdline-") as tmp:
        peers = Peers(Path(tmp))
        for programs, arguments, code, stream, expected in CASES:
            for program in programs:
                what = f"{Path(program).name} {' '.join(arguments)}"
                text = expected.format(name=Path(program).name, version=args.project_version)
                done = run(build, program, arguments, peers)
                out = (done.stdout if stream == "out" else done.stderr).decode("latin-1")
                if code == "nonzero" and done.returncode == 0 or \
                        code != "nonzero" and done.returncode != code:
                    problems.append(f"{what}: exit {done.returncode}, expected {code}")
                if text not in out:
                    problems.append(f"{what}: '{text}' not on std{stream}: {out[:200]!r}")
                if program in STATIONS and (touched := peers.touched()):
                    problems.append(f"{what}: touched {touched}")
        # No arguments: the sequence runs as before (the device does not answer here, so it
        # stops at "Open Morvane"), and the checks above do see what it touches.
        done = run(build, STATIONS[0], [], peers, stdin=b"\n")
        out = done.stdout.decode("latin-1")
        if done.returncode != 0 or "Press Enter key to contine" not in out or \
                "Open Morvane" not in out:
            problems.append(f"no arguments: exit {done.returncode}, output {out[-300:]!r}")
        touched = peers.touched()
        if "device" not in touched or "files" not in touched:
            problems.append(f"no arguments: the run touched only {touched}")
        # The main command's help answers at once: nothing installed, configured or built.
        run_sh = Path(__file__).resolve().parent.parent / "scripts" / "run.sh"
        fresh = Path(tmp) / "never-built"
        env = dict(os.environ, BUILD_DIR=str(fresh))
        done = subprocess.run([str(run_sh), "--help"], env=env, capture_output=True, timeout=10)
        if done.returncode != 0 or not done.stdout.startswith(b"usage: scripts/run.sh") or \
                fresh.exists():
            problems.append(f"run.sh --help: exit {done.returncode}, built: {fresh.exists()}, "
                            f"{done.stdout[:80]!r}")
    if problems:
        print("command line FAILED")
        for p in problems:
            print("  -", p)
        return 1
    print("command line: options answered without touching anything; other arguments refused")
    return 0


if __name__ == "__main__":
    sys.exit(main())
