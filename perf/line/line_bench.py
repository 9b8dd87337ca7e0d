#!/usr/bin/env python3
"""Line benchmark of provar-server: N stations, each from its own loopback address, cycle what a
station does for one device (connect and log in, serial, MAC, a 40-row test upload, a 43-entry
calibration upload, close) against a server on a fresh database: SQLite, PostgreSQL, and two
servers on one PostgreSQL database. After a warm-up it counts, for a fixed time, device cycles
per second and the time of each request kind; logins cut by the stations' 5 s login deadline;
error answers; values handed out twice; the CPU of the server(s) and of PostgreSQL; deadlocks
PostgreSQL counted. It ends with the ratios: PostgreSQL against SQLite, two servers against one.
With --retests F, a station also retests, after a fraction F of its cycles, a device another
station tested earlier (its unit's daily rows belong to that station's address); each client
process's stations then alternate between the servers.

PostgreSQL needs the cluster PROVAR_TEST_PG_URI names (scripts/with-postgres.sh); without it the
PostgreSQL runs are skipped (exit 77 when nothing is left to run). With --check it exits 1 when a
run saw an error answer, a login cut off, a value handed out twice or a deadlock: ctest runs it
so with two servers on one database.
"""
import argparse
import collections
import contextlib
import multiprocessing
import os
import random
import re
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "e2e"))
from provar_e2e import STATION_LOGIN as LOGIN, exchange_line, postgres_database  # noqa: E402

LOGIN_DEADLINE_S = 5.0  # the station gives up on "Connect to Provar Server" after this
KINDS = ("login", "serial", "mac", "test", "cal", "retest")
SKIPPED = 77
CLK_TCK = os.sysconf("SC_CLK_TCK")


def upload_lines(tool):
    out = subprocess.run([tool], capture_output=True, check=True, timeout=30).stdout
    test, cal = out.split(b"\r\n")[:2]
    assert test.startswith(b"test 0x0000000000000000 ") and cal.startswith(b"cal 0x")
    return test[len(b"test 0x0000000000000000"):], cal[len(b"cal 0x0000000000000000"):]


class Tested:
    """Devices tested by a process's stations, for retests elsewhere."""

    def __init__(self):
        self.lock = threading.Lock()
        self.devices = collections.deque(maxlen=200)

    def add(self, device):
        with self.lock:
            self.devices.append(device)

    def other(self, rng, own):
        with self.lock:
            choices = [d for d in self.devices if d != own]
        return rng.choice(choices) if choices else None


class Station(threading.Thread):
    def __init__(self, index, port, lines, stop, t0, t1, retests=0.0, tested=None):
        super().__init__(daemon=True)
        self.address = f"127.0.{1 + index // 250}.{1 + index % 250}"
        self.port = port
        self.test_tail, self.cal_tail = lines
        self.stop, self.t0, self.t1 = stop, t0, t1
        self.retests, self.tested = retests, tested
        self.rng = random.Random(index)
        self.times = {k: [] for k in KINDS}
        self.cycles = 0
        self.cut = 0
        self.errors = []
        self.serials, self.macs = [], []

    def note(self, kind, start, end):
        if self.t0 <= start and end <= self.t1:
            self.times[kind].append(end - start)

    def ask(self, sock, line, deadline=30.0):
        sock.settimeout(deadline)
        answer = exchange_line(sock, line)
        if not answer.endswith(b"\n"):
            raise ConnectionError("closed by the server")
        return answer.strip()

    def cycle(self):
        start = time.monotonic()
        sock = socket.socket()
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        try:
            sock.bind((self.address, 0))
            sock.settimeout(LOGIN_DEADLINE_S)
            sock.connect(("127.0.0.1", self.port))
            try:
                answer = self.ask(sock, LOGIN, LOGIN_DEADLINE_S - (time.monotonic() - start))
            except (socket.timeout, ValueError):
                self.cut += start >= self.t0
                return False
            if answer != b"200":
                self.errors.append(f"login answered {answer!r}")
                return False
            now = time.monotonic()
            self.note("login", start, now)
            values = {}
            for kind, line in (("serial", b"serial\r\n"), ("mac", b"mac\r\n")):
                t = time.monotonic()
                answer = self.ask(sock, line)
                self.note(kind, t, time.monotonic())
                parts = answer.split()
                if len(parts) != 2 or parts[0] != b"200":
                    self.errors.append(f"{kind} answered {answer!r}")
                    return False
                values[kind] = int(parts[1], 16)
            device = b"%016x" % values["serial"]
            for kind, line in (("test", b"test 0x" + device + self.test_tail + b"\r\n"),
                               ("cal", b"cal 0x" + device + self.cal_tail + b"\r\n")):
                t = time.monotonic()
                answer = self.ask(sock, line)
                self.note(kind, t, time.monotonic())
                if answer != b"200":
                    self.errors.append(f"{kind} upload answered {answer!r}")
                    return False
            other = (self.tested.other(self.rng, values["serial"])
                     if self.retests and self.rng.random() < self.retests else None)
            if other is not None:
                t = time.monotonic()
                answer = self.ask(sock, b"test 0x%016x" % other + self.test_tail + b"\r\n")
                self.note("retest", t, time.monotonic())
                if answer != b"200":
                    self.errors.append(f"retest upload answered {answer!r}")
                    return False
            if self.tested is not None:
                self.tested.add(values["serial"])
            if self.t0 <= start and time.monotonic() <= self.t1:
                self.cycles += 1
            self.serials.append(values["serial"])
            self.macs.append(values["mac"])
            return True
        except (OSError, ConnectionError, ValueError) as e:
            self.errors.append(f"{type(e).__name__}: {e}")
            return False
        finally:
            sock.close()

    def run(self):
        while not self.stop.is_set() and time.monotonic() < self.t1:
            if not self.cycle():
                time.sleep(0.05)


def station_group(indexes, ports, lines, t0, t1, out, retests):
    """One process's share of the stations (threads), its figures sent back through `out`."""
    stop = threading.Event()
    if retests:
        # Retests cross servers too: the process's stations alternate between them.
        tested = Tested()
        stations = [Station(i, ports[n % len(ports)], lines, stop, t0, t1, retests, tested)
                    for n, i in enumerate(indexes)]
    else:
        stations = [Station(i, ports[i % len(ports)], lines, stop, t0, t1) for i in indexes]
    for s in stations:
        s.start()
    for s in stations:
        s.join(timeout=max(0.0, t1 - time.monotonic()) + 60)
    stop.set()
    out.send({"times": {k: [t for s in stations for t in s.times[k]] for k in KINDS},
              "cycles": sum(s.cycles for s in stations),
              "cut": sum(s.cut for s in stations),
              "errors": [e for s in stations for e in s.errors],
              "serials": [v for s in stations for v in s.serials],
              "macs": [v for s in stations for v in s.macs]})
    out.close()


def cpu_seconds(pids):
    total = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += int(fields[11]) + int(fields[12])  # utime, stime
    return total / CLK_TCK


def postgres_pids(uri):
    """The cluster's postmaster and its children (from the data folder beside the socket)."""
    host = re.search(r"host=([^&]+)", uri)
    if not host:
        return []
    try:
        master = int(Path(host.group(1), "data", "postmaster.pid").read_text().split()[0])
    except (OSError, ValueError):
        return []
    pids = [master]
    for stat in Path("/proc").glob("[0-9]*/stat"):
        try:
            if int(stat.read_text().rsplit(")", 1)[1].split()[1]) == master:
                pids.append(int(stat.parent.name))
        except (OSError, ValueError, IndexError):
            pass
    return pids


def psql_value(uri, sql):
    out = subprocess.run(["psql", "-X", "-A", "-t", "-d", uri, "-c", sql], capture_output=True,
                         text=True, timeout=60)
    return out.stdout.strip()


def start_server(binary, db):
    proc = subprocess.Popen([binary, "serve", "--db", db, "--listen", "127.0.0.1", "--port", "0"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline().strip()
    if not line.startswith("LISTEN "):
        proc.kill()
        sys.exit(f"server did not start: {line!r}")
    return proc, int(line.rsplit(":", 1)[1])


def percentile(values, p):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(p / 100.0 * len(values)))]


def run_line(args, name, db, servers, lines, pg_uri=None):
    procs = [start_server(args.server, db) for _ in range(servers)]
    ports = [port for _, port in procs]
    deadlocks_before = (int(psql_value(pg_uri, "SELECT deadlocks FROM pg_stat_database WHERE "
                                               "datname = current_database()") or 0)
                        if pg_uri else 0)
    pg = postgres_pids(pg_uri) if pg_uri else []
    start = time.monotonic() + 0.5
    t0, t1 = start + args.warmup, start + args.warmup + args.seconds
    groups = [list(range(g, args.stations, args.processes)) for g in range(args.processes)]
    children = []
    for indexes in groups:
        receive, send = multiprocessing.Pipe(duplex=False)
        p = multiprocessing.Process(target=station_group,
                                    args=(indexes, ports, lines, t0, t1, send, args.retests))
        p.start()
        children.append((p, receive))
    time.sleep(max(0.0, t0 - time.monotonic()))
    server_cpu0, pg_cpu0 = cpu_seconds([p.pid for p, _ in procs]), cpu_seconds(pg)
    time.sleep(max(0.0, t1 - time.monotonic()))
    server_cpu1, pg_cpu1 = cpu_seconds([p.pid for p, _ in procs]), cpu_seconds(pg)
    parts = []
    for p, receive in children:
        parts.append(receive.recv())
        p.join(timeout=60)
    for proc, _ in procs:
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(timeout=30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    deadlocks = 0
    if pg_uri:
        # Backends report their counts when they end; the servers have just closed theirs.
        time.sleep(1.0)
        deadlocks = int(psql_value(pg_uri, "SELECT deadlocks FROM pg_stat_database WHERE "
                                           "datname = current_database()") or 0)
        deadlocks -= deadlocks_before
    times = {k: [t for part in parts for t in part["times"][k]] for k in KINDS}
    cycles = sum(part["cycles"] for part in parts)
    cut = sum(part["cut"] for part in parts)
    errors = [e for part in parts for e in part["errors"]]
    serials = [v for part in parts for v in part["serials"]]
    macs = [v for part in parts for v in part["macs"]]
    twice = (len(serials) - len(set(serials))) + (len(macs) - len(set(macs)))
    rate = cycles / args.seconds
    print(f"{name}: {args.stations} stations on {servers} server(s), {args.seconds:.0f} s after "
          f"{args.warmup:.0f} s of warm-up: {rate:.1f} device cycles/s")
    for k in KINDS:
        ms = [t * 1000 for t in times[k]]
        if k == "retest" and not ms:
            continue
        print(f"    {k:6s} p50 {percentile(ms, 50):7.1f} ms  p99 {percentile(ms, 99):7.1f} ms  "
              f"max {max(ms) if ms else float('nan'):7.1f} ms  ({len(ms)} requests)")
    print(f"    logins cut off: {cut}; error answers: {len(errors)} {errors[:3]}; values handed "
          f"out twice: {twice}; deadlocks: {deadlocks if pg_uri else '-'}")
    print(f"    CPU in the window: server(s) {server_cpu1 - server_cpu0:.1f} s"
          + (f", PostgreSQL {pg_cpu1 - pg_cpu0:.1f} s" if pg_uri else "") + "\n", flush=True)
    ok = not errors and cut == 0 and twice == 0 and deadlocks == 0
    return rate, ok


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="path of the provar-server program")
    parser.add_argument("--lines", required=True, help="path of line_upload_lines")
    parser.add_argument("--stations", type=int, default=50)
    parser.add_argument("--seconds", type=float, default=30.0, help="measured time per store")
    parser.add_argument("--warmup", type=float, default=5.0)
    parser.add_argument("--processes", type=int, default=4, help="client processes")
    parser.add_argument("--stores", default="sqlite,postgres,two",
                        help="which runs, of sqlite, postgres, two (servers on one database)")
    parser.add_argument("--retests", type=float, default=0.0,
                        help="fraction of cycles after which a station retests another's device")
    parser.add_argument("--check", action="store_true",
                        help="exit 1 on an error answer, a login cut, a value twice, a deadlock")
    parser.add_argument("--dir", help="folder for the SQLite file (default: a temporary one)")
    args = parser.parse_args()
    stores = args.stores.split(",")
    pg = os.environ.get("PROVAR_TEST_PG_URI")
    if not pg:
        skipped = [s for s in stores if s != "sqlite"]
        stores = [s for s in stores if s == "sqlite"]
        if skipped:
            print(f"skipped {','.join(skipped)}: PROVAR_TEST_PG_URI is not set "
                  "(run under scripts/with-postgres.sh)")
        if not stores:
            return SKIPPED
    lines = upload_lines(args.lines)
    rates, all_ok = {}, True
    for store in stores:
        with contextlib.ExitStack() as stack:
            if store == "sqlite":
                folder = stack.enter_context(tempfile.TemporaryDirectory(
                    prefix="provar-line-", dir=args.dir))
                rate, ok = run_line(args, "sqlite", os.path.join(folder, "line.db"), 1, lines)
            else:
                db = stack.enter_context(postgres_database("provar_line"))
                servers = 2 if store == "two" else 1
                rate, ok = run_line(args, "postgres, two servers" if servers == 2 else "postgres",
                                    db, servers, lines, pg_uri=db)
        rates[store], all_ok = rate, all_ok and ok
    if "sqlite" in rates and "postgres" in rates and rates["sqlite"] > 0:
        print(f"PostgreSQL/SQLite cycles ratio: {rates['postgres'] / rates['sqlite']:.2f} "
              "(goal >= 0.5; the floor, SQLite, measured in this run)")
    if "postgres" in rates and "two" in rates and rates["postgres"] > 0:
        print(f"two servers/one server cycles ratio: {rates['two'] / rates['postgres']:.2f} "
              "(goal >= 0.9)")
    if args.check and not all_ok:
        print("FAIL: an error answer, a login cut off, a value handed out twice or a deadlock")
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
