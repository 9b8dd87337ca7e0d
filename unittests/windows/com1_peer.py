#!/usr/bin/env python3
"""Linux side of the COM1 test: maps Wine's COM1 to a pseudo-terminal, runs the Windows test
program, answers its one line, and checks the line settings the program left on the port.

usage: com1_peer.py SCRIPTS_DIR PROGRAM [ARGS...]   (inside a scripts/wine-prefix.sh run)"""
import os
import select
import subprocess
import sys
import termios
import time
import tty

ANSWER = "HEWLETT-PACKARD,34401A,0,11-5-2"


def settings(fd):
    iflag, oflag, cflag, lflag, ispeed, ospeed, cc = termios.tcgetattr(fd)
    return {
        "speed": (ispeed, ospeed),
        "CS8": cflag & termios.CSIZE == termios.CS8,
        "CSTOPB": bool(cflag & termios.CSTOPB),
        "PARENB": bool(cflag & termios.PARENB),
        "CRTSCTS": bool(cflag & termios.CRTSCTS),
        "ICANON": bool(lflag & termios.ICANON),
        "ECHO": bool(lflag & termios.ECHO),
        "OPOST": bool(oflag & termios.OPOST),
        "IXON": bool(iflag & termios.IXON),
    }


def main():
    scripts, program = sys.argv[1], sys.argv[2:]
    master, slave = os.openpty()
    # Raw until the program sets its own mode; the slave kept open here stops the master from
    # reading EIO between the program's open and close.
    tty.setraw(master)
    tty.setraw(slave)
    subprocess.run([os.path.join(scripts, "wine-prefix.sh"), "port", "COM1", os.ttyname(slave)],
                   check=True)
    env = dict(os.environ, PROVAR_COM1_ANSWER=ANSWER)
    env.pop("PROVAR_COM1", None)
    child = subprocess.Popen([os.path.join(scripts, "wine-run.sh"), *program], env=env)
    seen = None
    buf = b""
    end = time.monotonic() + 60
    while child.poll() is None and time.monotonic() < end:
        ready, _, _ = select.select([master], [], [], 0.1)
        if not ready:
            continue
        try:
            buf += os.read(master, 256)
        except OSError:
            continue
        if b"\n" in buf and seen is None:
            seen = settings(slave)
            os.write(master, (ANSWER + "\r\n").encode())
    if child.poll() is None:
        child.kill()
        print("com1_peer: the program did not end", file=sys.stderr)
        return 1
    problems = []
    if seen is None:
        problems.append(f"no line arrived (got {buf!r})")
    else:
        print("com1_peer: the port as the peer sees it:", seen)
        if buf.split(b"\n")[0] != b"*IDN?":
            problems.append(f"line {buf!r}")
        expected = {"speed": (termios.B9600, termios.B9600), "CS8": True, "CSTOPB": True,
                    "PARENB": False, "ICANON": False, "ECHO": False, "OPOST": False,
                    "IXON": False}
        for key, value in expected.items():
            if seen[key] != value:
                problems.append(f"{key} is {seen[key]}, expected {value}")
    for problem in problems:
        print("com1_peer:", problem, file=sys.stderr)
    return 1 if problems or child.returncode != 0 else 0


if __name__ == "__main__":
    sys.exit(main())
