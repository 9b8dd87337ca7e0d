#!/usr/bin/env python3
"""Load and durability check of provar-server (run by hand, through the `server_load` target,
and as the kill -9 tests of ctest).

1. Load: N concurrent station connections, spread over --servers servers on one database, ask
   for serials and MACs for a bounded time; prints allocations per second and checks that no
   value was handed out twice.
2. Crash: the same load again; the first server is killed with SIGKILL in the middle of it, the
   others a moment later.
3. Restart on the same database: every value answered before the kills must still be recorded,
   and new allocations must never repeat one of them.

The database is a SQLite file in a temporary folder, or with --postgres a fresh database in the
cluster PROVAR_TEST_PG_URI names (scripts/with-postgres.sh); without that variable the run is
skipped (exit 77). Everything runs on the loopback address; every loop is bounded in time and in
count.
"""
import argparse
import contextlib
import os
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parents[2] / "e2e"))
from provar_e2e import postgres_database  # noqa: E402

LOGIN = b"ID ProvarK4 0.65 QRZW:00001702 PW:5E71C3A9\r\n"
FIRST_SERIAL, LAST_SERIAL = 520010002, 530010000
FIRST_MAC, LAST_MAC = 0x0A5DC3002001, 0x0A5DC3FFFFFF
MAX_REQUESTS_PER_CLIENT = 100000
SKIPPED = 77  # ctest's SKIP_RETURN_CODE


def start_server(binary, db):
    # Every client comes from the one loopback address: allow them all to log in at once.
    proc = subprocess.Popen([binary, "serve", "--db", db, "--listen", "127.0.0.1", "--port", "0",
                             "--max-pending-per-host", "256"],
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    line = proc.stdout.readline().strip()
    if not line.startswith("LISTEN "):
        proc.kill()
        sys.exit(f"server did not start: {line!r}")
    return proc, int(line.rsplit(":", 1)[1])


def stop_server(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(timeout=15)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        print("server did not stop on SIGTERM")
        return False
    return proc.returncode == 0


class Client(threading.Thread):
    """One station: logs in, then alternates "serial" and "mac" until told to stop."""

    def __init__(self, port, stop, index):
        super().__init__(daemon=True)
        self.port, self.stop, self.index = port, stop, index
        self.serials, self.macs, self.errors = [], [], []

    def request(self, sock, buf, line):
        sock.sendall(line)
        while b"\n" not in buf:
            chunk = sock.recv(512)
            if not chunk:
                raise ConnectionError("closed")
            buf += chunk
        answer, _, rest = buf.partition(b"\n")
        return answer.strip(), rest

    def run(self):
        try:
            sock = socket.create_connection(("127.0.0.1", self.port), timeout=10)
            buf = b""
            answer, buf = self.request(sock, buf, LOGIN)
            if answer != b"200":
                self.errors.append(f"login answered {answer!r}")
                return
            for i in range(MAX_REQUESTS_PER_CLIENT):
                if self.stop.is_set():
                    break
                word = b"serial\r\n" if (i + self.index) % 2 == 0 else b"mac\r\n"
                answer, buf = self.request(sock, buf, word)
                parts = answer.split()
                if len(parts) != 2 or parts[0] != b"200":
                    self.errors.append(f"{word.strip()!r} answered {answer!r}")
                    return
                value = int(parts[1], 16)
                (self.serials if word.startswith(b"serial") else self.macs).append(value)
            sock.close()
        except (OSError, ConnectionError) as e:
            self.errors.append(str(e))


def run_load(ports, clients, seconds, kill=None, kill_after=None):
    stop = threading.Event()
    workers = [Client(ports[i % len(ports)], stop, i) for i in range(clients)]
    start = time.monotonic()
    for w in workers:
        w.start()
    if kill is not None:
        time.sleep(kill_after)
        kill()
    else:
        time.sleep(seconds)
    stop.set()
    for w in workers:
        w.join(timeout=30)
    elapsed = time.monotonic() - start
    serials = [v for w in workers for v in w.serials]
    macs = [v for w in workers for v in w.macs]
    errors = [e for w in workers for e in w.errors]
    return serials, macs, errors, elapsed


def read_dump(binary, db):
    out = subprocess.run([binary, "dump", "--db", db], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        sys.exit(f"dump failed: {out.stderr}")
    serials, macs = set(), set()
    for line in out.stdout.splitlines():
        fields = line.split("\t")
        if fields[0] == "serial":
            serials.add(int(fields[1]))
        elif fields[0] == "mac":
            macs.add(int(fields[1], 16))
    return serials, macs


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--server", required=True, help="path of the provar-server program")
    parser.add_argument("--clients", type=int, default=32)
    parser.add_argument("--seconds", type=float, default=5.0, help="length of the load phase")
    parser.add_argument("--kill-after", type=float, default=2.0,
                        help="seconds of load before the SIGKILL")
    parser.add_argument("--servers", type=int, default=1, help="servers on the one database")
    parser.add_argument("--postgres", action="store_true",
                        help="a database in the cluster PROVAR_TEST_PG_URI names, not SQLite")
    args = parser.parse_args()
    if args.postgres and not os.environ.get("PROVAR_TEST_PG_URI"):
        print("skipped: PROVAR_TEST_PG_URI is not set (run under scripts/with-postgres.sh)")
        return SKIPPED
    failures = []
    checks = []

    def check(ok, what):
        print(("ok    " if ok else "FAIL  ") + what)
        checks.append(what)
        if not ok:
            failures.append(what)

    with contextlib.ExitStack() as stack:
        if args.postgres:
            db = stack.enter_context(postgres_database("provar_load"))
        else:
            tmp = stack.enter_context(tempfile.TemporaryDirectory(prefix="provar-server-load-"))
            db = os.path.join(tmp, "load.db")

        def start_all():
            started = [start_server(args.server, db) for _ in range(args.servers)]
            return [p for p, _ in started], [port for _, port in started]

        # 1. Load.
        procs, ports = start_all()
        serials, macs, errors, elapsed = run_load(ports, args.clients, args.seconds)
        total = len(serials) + len(macs)
        print(f"load: {args.clients} clients on {args.servers} server(s), {elapsed:.1f} s, "
              f"{total} allocations, {total / elapsed:.0f} allocations/s")
        check(not errors, f"no client errors during load ({len(errors)}: {errors[:3]})")
        check(len(set(serials)) == len(serials), "no serial handed out twice")
        check(len(set(macs)) == len(macs), "no MAC handed out twice")
        check(all(FIRST_SERIAL <= s <= LAST_SERIAL for s in serials), "serials in their range")
        check(all(FIRST_MAC <= m <= LAST_MAC for m in macs), "MACs in their range")
        check(all(stop_server(p) for p in procs), "servers stop on SIGTERM")

        # 2. Crash in the middle of a load: the first server, then (a moment later, while they
        # still serve) the others.
        procs, ports = start_all()

        def kill():
            for i, proc in enumerate(procs):
                if i > 0:
                    time.sleep(min(0.5, args.kill_after))
                proc.send_signal(signal.SIGKILL)
                proc.wait()

        crash_serials, crash_macs, _, _ = run_load(ports, args.clients, None, kill,
                                                   args.kill_after)
        print(f"crash: SIGKILL after {args.kill_after:.1f} s of load, "
              f"{len(crash_serials) + len(crash_macs)} allocations answered before it")
        answered_serials = set(serials) | set(crash_serials)
        answered_macs = set(macs) | set(crash_macs)
        check(len(answered_serials) == len(serials) + len(crash_serials),
              "no serial repeated across the two runs")
        check(len(answered_macs) == len(macs) + len(crash_macs),
              "no MAC repeated across the two runs")

        # 3. Restart: everything answered is recorded; nothing answered is handed out again.
        stored_serials, stored_macs = read_dump(args.server, db)
        check(answered_serials <= stored_serials,
              f"every answered serial recorded ({len(answered_serials - stored_serials)} missing)")
        check(answered_macs <= stored_macs,
              f"every answered MAC recorded ({len(answered_macs - stored_macs)} missing)")
        proc, port = start_server(args.server, db)
        after_serials, after_macs, errors, _ = run_load([port], min(args.clients, 8), 1.0)
        check(not errors, f"no client errors after the restart ({errors[:3]})")
        check(not (set(after_serials) & answered_serials), "no serial handed out again after restart")
        check(not (set(after_macs) & answered_macs), "no MAC handed out again after restart")
        check(stop_server(proc), "restarted server stops on SIGTERM")

    print(f"server load: {len(checks) - len(failures)} checks passed, {len(failures)} failed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
