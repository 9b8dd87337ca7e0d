#!/usr/bin/env python3
"""provar-server as a service: the systemd units, the user and folder files of the package, and
the signals a service manager and logrotate send (SIGHUP reopens the log file, SIGTERM stops
cleanly with the database closed). `systemd-analyze verify` checks the units where it can run."""

import argparse
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
from pathlib import Path

SERVICE_KEYS = {
    # key: a pattern its value must match (every key of the list must be there)
    "User": r"^provar-server$",
    "Group": r"^provar-server$",
    "EnvironmentFile": r"^{confdir}/(provar-server|%i)\.env$",
    "ExecStart": r"^{bindir}/provar-server serve --db \$\{{SERVE_DB\}} --listen \$\{{SERVE_LISTEN\}}"
                 r" --port \$\{{SERVE_PORT\}} --config \$\{{SERVE_CONFIG\}} \$SERVE_OPTIONS$",
    "ExecReload": r"^/bin/kill -HUP \$MAINPID$",
    "Restart": r"^on-failure$",
    "StateDirectory": r"^provar-server$",
    "ReadWritePaths": r"^{statedir}$",
    "ProtectSystem": r"^strict$",
    "NoNewPrivileges": r"^yes$",
    "PrivateTmp": r"^yes$",
    "StandardError": r"^journal$",
}


def parse_unit(path):
    """{section: [(key, value), ...]} of a unit file (comments and blank lines skipped)."""
    sections, current = {}, None
    for line in path.read_text().splitlines():
        line = line.strip()
        if not line or line.startswith(("#", ";")):
            continue
        if line.startswith("[") and line.endswith("]"):
            current = sections.setdefault(line[1:-1], [])
        elif current is not None and "=" in line:
            key, value = line.split("=", 1)
            current.append((key.strip(), value.strip()))
    return sections


def check_unit(path, dirs, template):
    problems = []
    unit = parse_unit(path)
    service = unit.get("Service", [])
    values = {}
    for key, value in service:
        values.setdefault(key, []).append(value)
    for key, pattern in SERVICE_KEYS.items():
        pattern = pattern.format(**dirs)
        if not any(re.match(pattern, v) for v in values.get(key, [])):
            problems.append(f"{path.name}: {key}={values.get(key)} does not match {pattern}")
    environment = " ".join(values.get("Environment", []))
    db = "%i.db" if template else "provar-server.db"
    if f"SERVE_DB={dirs['statedir']}/{db}" not in environment:
        problems.append(f"{path.name}: the default database is not {dirs['statedir']}/{db}")
    if template != ("%i" in values.get("EnvironmentFile", [""])[0]):
        problems.append(f"{path.name}: EnvironmentFile does not follow the instance")
    # Logs go to the journal; a password never goes on the command line.
    exec_start = " ".join(values.get("ExecStart", []))
    for word in ("--log", "PASSWORD", "password", "PW:"):
        if word in exec_start:
            problems.append(f"{path.name}: ExecStart carries {word}")
    if ("WantedBy", "multi-user.target") not in unit.get("Install", []):
        problems.append(f"{path.name}: not wanted by multi-user.target")
    return problems


def check_user_files(deploy, statedir):
    problems = []
    sysusers = (deploy / "sysusers" / "provar-server.conf").read_text()
    if not re.search(rf"^u provar-server - \".+\" {re.escape(statedir)} -$", sysusers, re.M):
        problems.append(f"sysusers: no system user provar-server with home {statedir}")
    tmpfiles = (deploy / "tmpfiles" / "provar-server.conf").read_text()
    if not re.search(rf"^d {re.escape(statedir)} 0750 provar-server provar-server -$", tmpfiles,
                     re.M):
        problems.append(f"tmpfiles: {statedir} is not made 0750 for provar-server")
    return problems


def verify_units(deploy, server):
    """systemd-analyze verify on the units, with the built program standing in for the installed
    one. None when the tool cannot verify even a trivial unit here (no systemd on this machine)."""
    tool = shutil.which("systemd-analyze")
    if tool is None:
        return None
    with tempfile.TemporaryDirectory(prefix="provar-units-") as tmp:
        folder = Path(tmp)
        probe = folder / "provar-probe.service"
        probe.write_text("[Service]\nExecStart=/bin/true\n")
        if subprocess.run([tool, "verify", str(probe)], capture_output=True).returncode != 0:
            return None
        problems = []
        # A template is verified through an instance of it, beside it in the same folder.
        for name, verified in (("provar-server.service", "provar-server.service"),
                               ("provar-server@.service", "provar-server@line1.service")):
            text = (deploy / "systemd" / name).read_text()
            text = re.sub(r"^ExecStart=\S+", f"ExecStart={server}", text, flags=re.M)
            (folder / name).write_text(text)
            if verified != name:
                (folder / verified).symlink_to(folder / name)
            done = subprocess.run([tool, "verify", str(folder / verified)], capture_output=True,
                                  text=True)
            # A key it cannot parse is only a message ("ignoring"): any message is a fault.
            said = (done.stdout + done.stderr).strip()
            if done.returncode != 0 or said:
                problems.append(f"systemd-analyze verify {verified}: {said}")
        return problems


def wait_for(predicate, seconds=10.0):
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        if predicate():
            return True
        time.sleep(0.05)
    return predicate()


def check_signals(server):
    """SIGHUP reopens the log after it was moved away and does not stop the server; SIGTERM
    ends it with STOPPED, exit 0 and the database closed (SQLite's -wal file gone)."""
    problems = []
    with tempfile.TemporaryDirectory(prefix="provar-signals-") as tmp:
        folder = Path(tmp)
        db, log = folder / "line.db", folder / "server.log"
        proc = subprocess.Popen([server, "serve", "--db", str(db), "--port", "0",
                                 "--log", str(log)], stdout=subprocess.PIPE, text=True)
        try:
            listen = proc.stdout.readline().split()
            if len(listen) != 2 or listen[0] != "LISTEN":
                return [f"serve printed {listen}"]
            host, port = listen[1].rsplit(":", 1)
            with socket.create_connection((host, int(port)), timeout=5) as station:
                station.sendall(b"hello\r\n")  # refused before a login: one line in the log
                station.recv(64)
            if not wait_for(lambda: "refused" in log.read_text()):
                problems.append("no refusal logged before the rotation")
            rotated = folder / "server.log.1"
            log.rename(rotated)
            proc.send_signal(signal.SIGHUP)
            if not wait_for(lambda: log.exists() and "log-reopened" in log.read_text()):
                problems.append("after SIGHUP the log file was not opened again")
            if proc.poll() is not None:
                problems.append(f"SIGHUP ended the server (exit {proc.returncode})")
                return problems
            with socket.create_connection((host, int(port)), timeout=5) as station:
                station.sendall(b"again\r\n")
                station.recv(64)
            if not wait_for(lambda: "refused" in log.read_text()):
                problems.append("a line after SIGHUP did not go to the new log file")
            if "again" in rotated.read_text() or "log-reopened" in rotated.read_text():
                problems.append("the moved log file still gets lines after SIGHUP")
            proc.send_signal(signal.SIGTERM)
            out, _ = proc.communicate(timeout=15)
            if proc.returncode != 0 or "STOPPED" not in out:
                problems.append(f"SIGTERM: exit {proc.returncode}, output {out!r}")
            if Path(str(db) + "-wal").exists():
                problems.append("after SIGTERM the database was not closed (its -wal is left)")
            if not log.read_text().rstrip().endswith("stopped"):
                problems.append("the log does not end with 'stopped'")
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    return problems


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--build", required=True)
    parser.add_argument("--bindir", required=True, help="where the package installs programs")
    parser.add_argument("--confdir", required=True, help="the server's folder under /etc")
    parser.add_argument("--statedir", required=True, help="the server's database folder")
    args = parser.parse_args()
    build = Path(args.build).resolve()
    deploy = build / "deploy"
    server = build / "testserver" / "provar-server"
    dirs = {"bindir": args.bindir, "confdir": args.confdir, "statedir": args.statedir}
    problems = []
    for name, template in (("provar-server.service", False), ("provar-server@.service", True)):
        problems += check_unit(deploy / "systemd" / name, dirs, template)
    problems += check_user_files(deploy, args.statedir)
    verified = verify_units(deploy, server)
    problems += verified or []
    problems += check_signals(str(server))
    if problems:
        print("service FAILED")
        for p in problems:
            print("  -", p)
        return 1
    print("service: units have their keys%s; SIGHUP reopens the log, SIGTERM stops cleanly"
          % ("" if verified is None else " and pass systemd-analyze verify"))
    return 0


if __name__ == "__main__":
    sys.exit(main())
