#!/usr/bin/env python3
"""provar-server against hostile and broken hosts, on loopback addresses of this machine: a flood
of connections that never log in (silent or dripping a byte at a time) while a station logs in
and allocates; a brute-force login; a low limit of file descriptors; a low limit of processes.
Each case starts its own server and ends it; every loop is bounded in count and time."""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from provar_e2e import STATION_LOGIN as LOGIN, exchange_line

WRONG_LOGIN = b"ID ProvarK4 0.65 QRZW:00001702 PW:0BADC0DE\r\n"


class Server:
    """provar-server serving a fresh SQLite file on 127.0.0.1 and a free port, its log in a file."""

    def __init__(self, binary, folder, prefix=(), extra=(), env=None):
        self.log_path = folder / "server.log"
        argv = list(prefix) + [binary, "serve", "--db", str(folder / "server.db"), "--listen",
                               "127.0.0.1", "--port", "0", "--log", str(self.log_path)] + list(extra)
        self.proc = subprocess.Popen(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env)
        line = self.proc.stdout.readline()
        self.http_port = None
        http = re.match(r"HTTP http://[\d.]+:(\d+)/", line)
        if http:  # the dashboard's address comes first
            self.http_port = int(http.group(1))
            line = self.proc.stdout.readline()
        match = re.match(r"LISTEN 127\.0\.0\.1:(\d+)", line)
        if not match:
            self.proc.kill()
            raise SystemExit(f"server did not start: {line!r} {self.proc.stderr.read()!r}")
        self.port = int(match.group(1))

    def alive(self):
        return self.proc.poll() is None

    def log(self):
        return self.log_path.read_text(errors="replace")

    def cpu_seconds(self):
        fields = Path(f"/proc/{self.proc.pid}/stat").read_text().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def stop(self):
        """SIGTERM; the exit code (a negative one for a signal)."""
        if self.alive():
            self.proc.send_signal(signal.SIGTERM)
        try:
            self.proc.wait(timeout=20)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
        return self.proc.returncode


def connect(port, source="127.0.0.1", timeout=10.0):
    s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    s.settimeout(timeout)
    s.bind((source, 0))
    s.connect(("127.0.0.1", port))
    return s


def exchange(s, line):
    return exchange_line(s, line).decode(errors="replace")


def station_run(port):
    """What a station does: log in, ask for a serial number and a MAC. The three answers."""
    with connect(port) as s:
        return [exchange(s, LOGIN), exchange(s, b"serial\r\n"), exchange(s, b"mac\r\n")]


class Flood:
    """Connections from many loopback addresses that never log in: half silent, half dripping one
    byte a second. One closed by the server is opened again, until stop()."""

    def __init__(self, port, count, hosts):
        self.port, self.count, self.hosts = port, count, hosts
        self.running = True
        self.opened = 0
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self, i):
        try:
            s = connect(self.port, f"127.0.{90 + i % self.hosts // 250}.{1 + i % self.hosts % 250}",
                        timeout=2.0)
            s.setblocking(False)
            self.opened += 1
            return s
        except OSError:
            return None

    def run(self):
        socks = [self.open(i) for i in range(self.count)]
        deadline = time.monotonic() + 120
        while self.running and time.monotonic() < deadline:
            for i, s in enumerate(socks):
                if s is None:
                    socks[i] = self.open(i)
                    continue
                try:
                    if i % 2:
                        s.send(b"I")
                    if s.recv(64) == b"":
                        raise OSError("closed")
                except BlockingIOError:
                    pass
                except OSError:
                    s.close()
                    socks[i] = self.open(i)
            time.sleep(1.0)
        for s in socks:
            if s is not None:
                s.close()

    def stop(self):
        self.running = False
        self.thread.join()


def check(failures, ok, what):
    print(("ok   " if ok else "FAIL ") + what)
    if not ok:
        failures.append(what)


def case_flood(binary, folder, failures):
    server = Server(binary, folder)
    flood = Flood(server.port, 300, 3)
    time.sleep(3.0)  # the flood is in place
    for attempt in range(3):
        answers = station_run(server.port)
        check(failures, answers[0] == "200\r\n" and answers[1].startswith("200 ")
              and answers[2].startswith("200 "), f"station {attempt + 1} amid the flood: {answers}")
        time.sleep(1.0)
    flood.stop()
    log = server.log()
    check(failures, flood.opened >= 300, f"flood opened {flood.opened} connections")
    check(failures, "no login in time" in log or "making room for other hosts" in log,
          "connections without a login are closed")
    check(failures, "too many connections not logged in from this address" in log,
          "connections per address are limited")
    check(failures, log.count(" login-accepted ") == 3, "three stations logged in")
    check(failures, server.stop() == 0, "server stops cleanly")


def case_brute_force(binary, folder, failures):
    server = Server(binary, folder)
    attempts = 0
    answered = []
    lock = threading.Lock()

    def guess():
        nonlocal attempts
        end = time.monotonic() + 6.0
        while time.monotonic() < end:
            try:
                with connect(server.port, "127.0.91.7", timeout=8.0) as s:
                    with lock:
                        attempts += 1
                    answer = exchange(s, WRONG_LOGIN)
                    with lock:
                        answered.append(answer)
            except OSError:
                time.sleep(0.05)

    guessers = [threading.Thread(target=guess) for _ in range(8)]
    for t in guessers:
        t.start()
    time.sleep(2.0)
    answers = station_run(server.port)
    check(failures, answers[0] == "200\r\n" and answers[1].startswith("200 "),
          f"a station from another address is served during the attack: {answers}")
    for t in guessers:
        t.join()
    refused = answered.count("401\r\n")
    log = server.log()
    logged = len(re.findall(r" 127\.0\.91\.7:\d+ 00001702 login-refused wrong password", log))
    print(f"     {attempts} connections, {refused} wrong logins answered in about 6 s")
    check(failures, 1 <= refused <= 20, "wrong logins are slowed to a handful")
    # A guess still waiting for its answer when the attack ends is logged but not answered.
    check(failures, refused <= logged <= refused + len(guessers),
          f"each wrong login is logged ({logged} lines)")
    check(failures, "0BADC0DE" not in log, "the password is not logged")
    check(failures, server.stop() == 0, "server stops cleanly")


def case_fd_limit(binary, folder, failures):
    server = Server(binary, folder, prefix=["prlimit", "--nofile=48:48", "--"])
    flood = Flood(server.port, 150, 30)
    time.sleep(3.0)
    before = server.cpu_seconds()
    time.sleep(3.0)
    busy = server.cpu_seconds() - before
    answers = station_run(server.port)
    check(failures, answers[0] == "200\r\n" and answers[1].startswith("200 ")
          and answers[2].startswith("200 "), f"a station is served with descriptors short: {answers}")
    check(failures, "file descriptors are short" in server.log(),
          "connections are kept within the descriptors the server has")
    # The limit lowered under the running server: accepting itself now runs out of descriptors.
    subprocess.run(["prlimit", "--pid", str(server.proc.pid), "--nofile=24:24"], check=True)
    time.sleep(3.0)
    before = server.cpu_seconds()
    time.sleep(3.0)
    busy_at_limit = server.cpu_seconds() - before
    answers = station_run(server.port)
    flood.stop()
    check(failures, answers[0] == "200\r\n" and answers[1].startswith("200 ")
          and answers[2].startswith("200 "), f"a station is served at the limit: {answers}")
    check(failures, "accept-failed Too many open files" in server.log(),
          "running out of descriptors is logged")
    check(failures, busy < 1.5 and busy_at_limit < 1.5,
          f"the server does not spin ({busy:.2f} s and {busy_at_limit:.2f} s of CPU in 3 s)")
    check(failures, server.alive(), "server still runs")
    check(failures, server.stop() == 0, "server stops cleanly")


def case_process_limit(binary, folder, failures):
    if os.geteuid() != 0:
        print("skipped: needs root, to run the server as an otherwise idle user")
        return 77
    # RLIMIT_NPROC counts every thread of the user: as 'nobody', a limit of 6 leaves room for
    # only a few of the 64 workers asked for.
    folder.chmod(0o777)
    # A copy in that folder: the build folder may lie where 'nobody' cannot reach.
    shutil.copy(binary, folder / "provar-server")
    binary = str(folder / "provar-server")
    env = dict(os.environ, ASAN_OPTIONS="detect_leaks=0")
    nobody = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups"]
    server = Server(binary, folder, prefix=["prlimit", "--nproc=6"] + nobody, env=env)
    answers = station_run(server.port)
    check(failures, answers[0] == "200\r\n" and answers[1].startswith("200 ")
          and answers[2].startswith("200 "), f"a station is served with few threads: {answers}")
    check(failures, re.search(r"workers-short \d of 64 worker threads started", server.log())
          is not None, "the shortfall of threads is logged")
    check(failures, server.stop() == 0, "server stops cleanly")
    # No thread at all: the server says so and exits, it does not abort.
    result = subprocess.run(["prlimit", "--nproc=1"] + nobody + [
        binary, "serve", "--db", str(folder / "none.db"), "--listen", "127.0.0.1", "--port", "0"],
        capture_output=True, text=True, timeout=30, env=env)
    check(failures, result.returncode == 1, f"without threads it exits 1 ({result.returncode}): "
          f"{result.stderr.strip()}")
    check(failures, "LISTEN" not in result.stdout, "and never listens")
    return 0


# --- the dashboard's HTTP side (serve --http) ---

def http_get(port, path, headers=(), source="127.0.0.1", timeout=10.0):
    """One GET; (status, headers text, body bytes, seconds)."""
    started = time.monotonic()
    with connect(port, source, timeout) as s:
        s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n".encode() +
                  b"".join(h.encode() + b"\r\n" for h in headers) + b"\r\n")
        data = b""
        while True:
            try:
                chunk = s.recv(65536)
            except ConnectionResetError:
                break
            if not chunk:
                break
            data += chunk
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/1.1 ") else 0
    return status, head.decode(errors="replace"), body, time.monotonic() - started


def still_open(s):
    """True while the server keeps the connection waiting (nothing to read: not answered, as a
    refused one is with 503, and not closed)."""
    s.setblocking(False)
    try:
        s.recv(1, socket.MSG_PEEK)
        return False
    except BlockingIOError:
        return True
    except OSError:
        return False


def case_dashboard_idle(binary, folder, failures):
    """Defect 1: 1,037 idle connections to the dashboard's port, with few descriptors: the
    dashboard holds its share, the stations keep theirs, nothing runs out."""
    server = Server(binary, folder, prefix=["prlimit", "--nofile=256:256", "--"],
                    extra=["--http", "0"])
    idle = []
    for i in range(1037):
        try:
            s = connect(server.http_port, f"127.0.{100 + i // 250}.{1 + i % 250}", timeout=2.0)
            idle.append(s)
        except OSError:
            pass
    time.sleep(1.0)
    held = sum(still_open(s) for s in idle)
    print(f"idle connections: {len(idle)} opened, {held} held by the dashboard")
    answers = [station_run(server.port) for _ in range(3)]
    check(failures, all(a[0] == "200\r\n" and a[1].startswith("200 ") and a[2].startswith("200 ")
                        for a in answers), f"stations are served: {answers[-1]}")
    check(failures, 0 < held <= 64, f"the dashboard holds at most its share ({held})")
    status, _, _, seconds = http_get(server.http_port, "/", source="127.0.200.1")
    check(failures, status == 200, f"a new dashboard visitor is served ({status}, {seconds:.3f} s)")
    for s in idle:
        s.close()
    check(failures, "accept-failed" not in server.log(), "no accept-failed in the log")
    check(failures, server.alive() and server.stop() == 0, "server stops cleanly")


def case_dashboard_slow(binary, folder, failures):
    """Defect 3: ten connections that each send a header byte every 2 s stop no other request,
    and are dropped at the request deadline (10 s)."""
    server = Server(binary, folder, extra=["--http", "0"])
    slow = [connect(server.http_port, f"127.0.110.{1 + i}") for i in range(10)]
    request = b"GET / HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 200
    started = time.monotonic()
    times = []
    dropped_at = None
    step = 0
    while time.monotonic() - started < 16:
        for s in slow:
            try:
                s.setblocking(True)
                s.send(request[step:step + 1])
            except OSError:
                pass
        step += 1
        for _ in range(4):
            status, _, _, seconds = http_get(server.http_port, "/", source="127.0.111.1")
            times.append(seconds if status == 200 else 99.0)
        if dropped_at is None and not any(still_open(s) for s in slow):
            dropped_at = time.monotonic() - started
        time.sleep(2.0)
    print(f"pages while 10 slow senders: {len(times)} answered, slowest {max(times):.3f} s; "
          f"slow senders dropped after {dropped_at} s")
    check(failures, max(times) < 1.0, f"every page answered within 1 s ({max(times):.3f} s)")
    check(failures, dropped_at is not None and dropped_at <= 13,
          f"slow senders dropped at the request deadline ({dropped_at} s)")
    for s in slow:
        s.close()
    check(failures, server.alive() and server.stop() == 0, "server stops cleanly")


def case_dashboard_requests(binary, folder, failures):
    """Defects 2 and 4: Range ignored; parameters that are no UTF-8 or hold NUL are 400, never
    an error with the database's text; only GET and HEAD."""
    server = Server(binary, folder, extra=["--http", "0"])
    status, _, plain, _ = http_get(server.http_port, "/calibration")
    ranges = "bytes=" + ",".join("0-" for _ in range(2500))
    status_r, head, body, seconds = http_get(server.http_port, "/calibration",
                                             headers=[f"Range: {ranges}"])
    check(failures, status == 200 and status_r == 200 and len(body) == len(plain)
          and "multipart" not in head,
          f"Range ignored: {status_r}, {len(body)} bytes ({len(plain)} without), {seconds:.3f} s")
    for query in ("station=%FF%FE", "station=%00", "station=0000%001702", "since=%C0%80"):
        status, _, body, _ = http_get(server.http_port, "/api/report?" + query)
        check(failures, status == 400, f"/api/report?{query}: {status} {body[:80]!r}")
    status, _, _, _ = http_get(server.http_port, "/api/report?station=00001702")
    check(failures, status == 200, f"/api/report?station=00001702: {status}")
    with connect(server.http_port) as s:
        s.sendall(b"POST / HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc")
        answer = s.recv(4096)
    check(failures, answer.startswith(b"HTTP/1.1 405"), f"POST: {answer[:40]!r}")
    check(failures, server.alive() and server.stop() == 0, "server stops cleanly")


def case_dashboard_password(binary, folder, failures):
    """Off loopback the dashboard asks for its password (HTTP basic), unless --http-open."""
    base = [binary, "serve", "--db", str(folder / "p.db"), "--listen", "127.0.0.1", "--port", "0",
            "--http", "0.0.0.0:0"]
    result = subprocess.run(base, capture_output=True, text=True, timeout=30)
    check(failures, result.returncode == 1 and "dashboard_password_hash" in result.stderr,
          f"refused without a password: {result.returncode} {result.stderr.strip()}")
    hashed = subprocess.run([binary, "hash-password"], input="dashboard secret\n",
                            capture_output=True, text=True, timeout=30).stdout.strip()
    config = folder / "line.toml"
    config.write_text(f'dashboard_password_hash = "{hashed}"\n')
    server = Server(binary, folder, extra=["--http", "0.0.0.0:0", "--config", str(config)])
    import base64
    good = base64.b64encode(b"engineer:dashboard secret").decode()
    bad = base64.b64encode(b"engineer:guess").decode()
    without, head, _, _ = http_get(server.http_port, "/")
    wrong, _, _, _ = http_get(server.http_port, "/", headers=[f"Authorization: Basic {bad}"])
    right, _, _, _ = http_get(server.http_port, "/", headers=[f"Authorization: Basic {good}"])
    check(failures, without == 401 and "WWW-Authenticate: Basic" in head,
          f"no password: {without}")
    check(failures, wrong == 401, f"a wrong password: {wrong}")
    check(failures, right == 200, f"the password: {right}")
    check(failures, server.alive() and server.stop() == 0, "server stops cleanly")
    opened = Server(binary, folder, extra=["--http", "0.0.0.0:0", "--http-open"])
    status, _, _, _ = http_get(opened.http_port, "/")
    check(failures, status == 200, f"--http-open: {status}")
    opened.stop()


CASES = {"flood": case_flood, "brute_force": case_brute_force, "fd_limit": case_fd_limit,
         "process_limit": case_process_limit, "dashboard_idle": case_dashboard_idle,
         "dashboard_slow": case_dashboard_slow, "dashboard_requests": case_dashboard_requests,
         "dashboard_password": case_dashboard_password}


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True, help="build folder")
    parser.add_argument("--case", choices=sorted(CASES), required=True)
    args = parser.parse_args()
    binary = str(Path(args.build) / "testserver" / "provar-server")
    failures = []
    folder = Path(tempfile.mkdtemp(prefix="provar-hostile-"))
    try:
        code = CASES[args.case](binary, folder, failures)
    finally:
        if not os.environ.get("PROVAR_KEEP"):
            shutil.rmtree(folder, ignore_errors=True)
    if code == 77:
        return 77
    print(f"hostile hosts {args.case}: {'FAILED' if failures else 'passed'}")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
