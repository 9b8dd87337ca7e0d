#!/usr/bin/env python3
"""End to end: peers and files that would hold a station for good.

- A test server that trickles its login answer, one byte every half second: the station gives
  the request one deadline for its whole answer and reports "Connection Error (9002)", noting the
  server it tried.
- A named pipe where "ProvarK4.cfg" belongs reads as a missing file; a named pipe that sorts
  before the web-page file is passed over and the real file is loaded. Opening either pipe would
  block the station until a writer came.
"""

import argparse
import os
import socket
import sys
import threading
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from provar_e2e import SERVER_PORT, Bench, BenchOptions  # noqa: E402

# Every run is bounded: a station that hangs fails the test instead of holding it.
RUN_LIMIT_S = 120


class TricklingServer:
    """Accepts connections and answers every request line a byte at a time, slowly."""

    def __init__(self, address, gap_s=0.5, answer=b"200 " + b"0" * 60 + b"\r\n"):
        self.gap_s = gap_s
        self.answer = answer
        self.stopped = threading.Event()
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.listener.bind((address, SERVER_PORT))
        self.listener.listen(4)
        self.listener.settimeout(0.2)
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopped.is_set():
            try:
                conn, _ = self.listener.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            threading.Thread(target=self._trickle, args=(conn,), daemon=True).start()

    def _trickle(self, conn):
        with conn:
            conn.settimeout(1.0)
            try:
                line = b""
                while b"\n" not in line and not self.stopped.is_set():
                    try:
                        piece = conn.recv(512)
                    except socket.timeout:
                        continue
                    if not piece:
                        return
                    line += piece
                for byte in self.answer:
                    if self.stopped.wait(self.gap_s):
                        return
                    conn.sendall(bytes([byte]))
            except OSError:
                return  # the station gave up and closed

    def stop(self):
        self.stopped.set()
        self.listener.close()
        self.thread.join(2)


def row(run, name):
    r = run.rows().get(name, {})
    return r.get("status"), r.get("details")


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--slot", type=int, default=260)
    args = parser.parse_args()
    bench = Bench(args.build, args.slot)
    problems = []

    def expect(ok, text):
        if not ok:
            problems.append(text)

    final = BenchOptions(seed=31, jig=False, meter=False)
    trickler = None
    try:
        bench.make_images(recovery=False, web_pages=True)
        bench.start_k4(final)

        # 1. The trickling server.
        trickler = TricklingServer(bench.server_ip)
        run = bench.run_station("final", final, timeout=RUN_LIMIT_S)
        trickler.stop()
        trickler = None
        expect(row(run, "Connect to Provar Server") == ("Fatal", "Connection Error (9002)"),
               f"trickling server: {row(run, 'Connect to Provar Server')}")
        expect(f'test server {bench.server_ip}:{SERVER_PORT}: request "ID" failed (9002)'
               in run.output, "no note of the server tried")
        expect(run.overall == "** Failed **", f"trickling server: overall {run.overall}")

        # 2. Named pipes in the working folder, with a server that answers.
        bench.start_server()
        cfg = bench.work / "ProvarK4.cfg"
        cfg_text = cfg.read_bytes()
        cfg.unlink()
        os.mkfifo(cfg)
        run = bench.run_station("final", final, timeout=RUN_LIMIT_S)
        expect(row(run, "Read Config File") == ("Fatal", "Could not read ConfigFile"),
               f"configuration pipe: {row(run, 'Read Config File')}")

        cfg.unlink()
        cfg.write_bytes(cfg_text)
        os.mkfifo(bench.work / "PackedWebPages_0.bin")  # first by name, before "..._v12.bin"
        run = bench.run_station("final", final, timeout=RUN_LIMIT_S)
        expect(row(run, "Load web pages") == ("Passed", "Loaded 40001 bytes"),
               f"web-page pipe: {row(run, 'Load web pages')}")
        expect('took PackedWebPages_v12.bin' in run.output, "no note of the web-page file taken")
    except TimeoutError as e:
        problems.append(str(e))
    finally:
        if trickler is not None:
            trickler.stop()
        bench.stop()

    if problems:
        print(f"hostile peers FAILED; bench kept in {bench.root}")
        for p in problems:
            print("  -", p)
        return 1
    bench.cleanup()
    print("hostile peers: trickling server cut off at its deadline; pipes never opened")
    return 0


if __name__ == "__main__":
    sys.exit(main())
