#!/usr/bin/env python3
"""The zip for a Windows station PC as the line's technician gets it: unpacked, it must hold the
two station programs, their .cmd starters, ProvarK4.cfg and README.txt, and nothing else (nothing
of the bench, no test program, no DLL: the programs may import only DLLs every Windows has). The
texts have Windows line ends, the configuration holds what the station requires, and under Wine
the unpacked programs answer --version, the starters pass arguments and the exit status on from
another working folder, and a run without a device ends as README.txt says: "No Morvanes found",
"** Failed **", Enter, exit status 0, one run record in records\\ below the unpacked folder.

    scripts/wine-prefix.sh run scripts/check-windows-package.py --version 1.0.0 \\
        --server-address 127.0.0.1 build-windows-package/packages/provar-station-1.0.0-windows-x64.zip

scripts/package-windows.sh --check runs it. Exit status 0 when every check held, else 1 after
naming each failure.
"""

import argparse
import json
import os
import re
import subprocess
import sys
import tempfile
import zipfile
from pathlib import Path

SCRIPTS = Path(__file__).resolve().parent
WINE_RUN = SCRIPTS / "wine-run.sh"
OBJDUMP = "x86_64-w64-mingw32-objdump"

PROGRAMS = ["provar-cal.exe", "provar-final.exe"]
STARTERS = ["provar-cal.cmd", "provar-final.cmd"]
TEXTS = ["README.txt", "ProvarK4.cfg"] + STARTERS
EXPECTED = set(PROGRAMS + TEXTS)
# Bench, server, tools and tests of the Linux tree, by the start of their names.
FORBIDDEN = re.compile(r"k4-bench|hp34401a|provar-server|k4-image|_test|test_|gtest|gmock|\.dll$",
                       re.IGNORECASE)
# DLLs that come with every Windows 10 and 11.
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "user32.dll", "ws2_32.dll", "advapi32.dll",
               "gdi32.dll", "shell32.dll", "ole32.dll", "oleaut32.dll", "bcrypt.dll",
               "iphlpapi.dll", "ntdll.dll", "ucrtbase.dll"}
# What the station's "Read Config File" requires, in its order.
REQUIRED_KEYS = ["SSID", "PASS", "Wireless_IP", "Wireless_SubNet", "Wireless_Gateway",
                 "Wireless_DHCP", "Ethernet_IP", "Ethernet_DHCP"]
ADDRESS_KEYS = ["Wireless_IP", "Wireless_SubNet", "Wireless_Gateway", "Ethernet_IP"]
# The station's environment: none of it may leak from the caller into the run checked here.
STATION_VARIABLES = re.compile(r"^(BRX_|PROVAR_(?!WINEPREFIX$|WINE_RUN$))")


class Checks:
    def __init__(self):
        self.failures = []

    def expect(self, condition, text):
        print(("ok    " if condition else "FAIL  ") + text, flush=True)
        if not condition:
            self.failures.append(text)
        return condition


def unpack(zip_path, into, checks, top):
    with zipfile.ZipFile(zip_path) as archive:
        names = [info.filename for info in archive.infolist() if not info.is_dir()]
        archive.extractall(into)
    tops = {name.split("/", 1)[0] for name in names}
    checks.expect(tops == {top}, f"one top folder {top}/ (found {sorted(tops)})")
    files = {name.split("/", 1)[1] for name in names if "/" in name}
    checks.expect(files == EXPECTED,
                  f"files are exactly {sorted(EXPECTED)} (found {sorted(files)})")
    for name in sorted(files):
        checks.expect(not FORBIDDEN.search(name), f"{name}: no bench, server, test or DLL file")
    return Path(into) / top


def check_program(path, checks):
    dump = subprocess.run([OBJDUMP, "-p", str(path)], capture_output=True, text=True)
    if not checks.expect(dump.returncode == 0, f"{path.name}: {OBJDUMP} -p reads it"):
        return
    checks.expect("file format pei-x86-64" in dump.stdout, f"{path.name}: 64-bit Windows program")
    checks.expect(re.search(r"^Subsystem\s+\S+\s+\(Windows CUI\)", dump.stdout, re.M) is not None,
                  f"{path.name}: console program")
    dlls = re.findall(r"DLL Name:\s*(\S+)", dump.stdout)
    others = sorted(d for d in dlls if d.lower() not in SYSTEM_DLLS and
                    not d.lower().startswith("api-ms-win-"))
    checks.expect(dlls and not others,
                  f"{path.name}: imports only system DLLs ({', '.join(dlls)}; others: {others})")


def check_text(path, checks):
    data = path.read_bytes()
    bare_lf = len(re.findall(rb"(?<!\r)\n", data))
    bare_cr = len(re.findall(rb"\r(?!\n)", data))
    checks.expect(data.endswith(b"\r\n") and bare_lf == 0 and bare_cr == 0,
                  f"{path.name}: CRLF line ends, the last line too "
                  f"({bare_lf} bare LF, {bare_cr} bare CR)")
    checks.expect(all(byte < 0x80 for byte in data), f"{path.name}: plain ASCII")
    checks.expect(re.search(rb"@[A-Z_]+@", data) is None,
                  f"{path.name}: no @VARIABLE@ of the build left unreplaced")


def check_config(path, checks):
    # Read as the station reads it: a carriage return before a line feed is dropped, and text
    # after the last line feed is no entry.
    pieces = path.read_bytes().split(b"\n")
    checks.expect(pieces[-1] == b"", "ProvarK4.cfg: the last line has its line end")
    lines = [line[:-1] if line.endswith(b"\r") else line for line in pieces[:-1]]
    checks.expect(0 < len(lines) <= 32, f"ProvarK4.cfg: 1 to 32 lines ({len(lines)})")
    entries = {}
    for number, raw in enumerate(lines, 1):
        line = raw.decode("ascii", "replace")
        checks.expect(len(raw) + 1 <= 127, f"ProvarK4.cfg line {number}: fits 127 characters")
        name, colon, value = line.partition(":")
        checks.expect(colon and name == name.strip() and value == value.strip() and value,
                      f"ProvarK4.cfg line {number}: Name:value without blanks ({line!r})")
        entries.setdefault(name, value)
    for key in REQUIRED_KEYS:
        checks.expect(key in entries, f"ProvarK4.cfg: {key} present")
    for key in ADDRESS_KEYS:
        value = entries.get(key, "")
        parts = value.split(".")
        checks.expect(len(parts) == 4 and all(p.isdigit() and int(p) <= 255 for p in parts),
                      f"ProvarK4.cfg: {key} is a dotted quad ({value!r})")
    for key in ["Wireless_DHCP", "Ethernet_DHCP"]:
        checks.expect(entries.get(key) in ("0", "1"), f"ProvarK4.cfg: {key} is 0 or 1")


def check_readme(path, checks, version, server_address):
    text = path.read_bytes().decode("ascii", "replace")
    checks.expect(version in text.splitlines()[0], f"README.txt: first line names {version}")
    checks.expect(f"program, {server_address}, TCP port 5001" in " ".join(text.split()),
                  f"README.txt: names the built-in server address {server_address} and 5001")
    long_lines = [n for n, line in enumerate(text.split("\r\n"), 1) if len(line) > 80]
    checks.expect(not long_lines, f"README.txt: lines of at most 80 characters ({long_lines})")


def windows_path(path):
    return "Z:" + str(path).replace("/", "\\")


def station_environment():
    return {k: v for k, v in os.environ.items() if not STATION_VARIABLES.match(k)}


def run(command, cwd, stdin=b""):
    done = subprocess.run([str(WINE_RUN)] + command, cwd=cwd, input=stdin, capture_output=True,
                          env=station_environment(), timeout=180)
    return done.returncode, done.stdout.decode("latin-1"), done.stderr.decode("latin-1")


def check_under_wine(folder, elsewhere, checks, version):
    for exe in PROGRAMS:
        name = exe[:-4]
        code, out, err = run([str(folder / exe), "--version"], cwd=folder)
        checks.expect(code == 0 and out.startswith(f"{name} {version}: ProvarK4 "),
                      f"{exe} --version under Wine names {name} (exit {code}: {out.strip()!r}"
                      f"{' ' + err.strip() if err.strip() else ''})")
    for starter in STARTERS:
        name = starter[:-4]
        code, out, _ = run(["cmd", "/c", windows_path(folder / starter), "--version"],
                           cwd=elsewhere)
        checks.expect(code == 0 and f"{name} {version}: ProvarK4 " in out,
                      f"{starter} --version from another folder (exit {code}: {out.strip()!r})")
    code, out, err = run(["cmd", "/c", windows_path(folder / "provar-final.cmd"), "--no-such"],
                         cwd=elsewhere)
    checks.expect(code == 2 and "refused arguments" in err,
                  f"provar-final.cmd passes a refused argument's exit status 2 on (exit {code})")

    # A run without a device, started by its .cmd file from another folder; Enter at the end.
    code, out, err = run(["cmd", "/c", windows_path(folder / "provar-cal.cmd")], cwd=elsewhere,
                         stdin=b"\r\n")
    checks.expect(code == 0, f"provar-cal.cmd without a device: exit 0 after Enter (exit {code})")
    checks.expect(re.search(r"Open Morvane +Fatal +No Morvanes found", out) is not None,
                  "the table shows Open Morvane Fatal, No Morvanes found")
    checks.expect("Overall Result:           ** Failed **" in out, "the table ends ** Failed **")
    checks.expect(out.endswith("Press Enter key to contine"), "the run ends waiting for Enter")
    checks.expect("\r\r\n" not in out and "\r\n" in out, "console lines end in CRLF, never CRCRLF")
    records = sorted((folder / "records").glob("*.json"))
    if checks.expect(len(records) == 1,
                     f"one run record in records\\ below the unpacked folder ({len(records)})"):
        record = json.loads(records[0].read_text())
        checks.expect(record.get("station") == "provar-cal" and
                      record.get("overall") == "** Failed **",
                      f"the record: provar-cal, ** Failed ** ({record.get('station')!r}, "
                      f"{record.get('overall')!r})")
    checks.expect(not any(Path(elsewhere).iterdir()), "nothing written to the starting folder")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--version", required=True, help="the project's version")
    parser.add_argument("--server-address", required=True, help="the build's server address")
    parser.add_argument("--no-wine", action="store_true", help="skip the checks under Wine")
    parser.add_argument("zip", type=Path)
    args = parser.parse_args()

    checks = Checks()
    top = f"provar-station-{args.version}-windows-x64"
    checks.expect(args.zip.name == top + ".zip", f"zip named {top}.zip ({args.zip.name})")
    with tempfile.TemporaryDirectory(prefix="provar-zip-") as scratch:
        folder = unpack(args.zip, Path(scratch) / "unpacked", checks, top)
        for exe in PROGRAMS:
            if (folder / exe).exists():
                check_program(folder / exe, checks)
        for text in TEXTS:
            if (folder / text).exists():
                check_text(folder / text, checks)
        if (folder / "ProvarK4.cfg").exists():
            check_config(folder / "ProvarK4.cfg", checks)
        if (folder / "README.txt").exists():
            check_readme(folder / "README.txt", checks, args.version, args.server_address)
        if not args.no_wine and all((folder / f).exists() for f in PROGRAMS + STARTERS):
            elsewhere = Path(scratch) / "elsewhere"
            elsewhere.mkdir()
            check_under_wine(folder, elsewhere, checks, args.version)
    if checks.failures:
        print(f"{len(checks.failures)} check(s) failed", file=sys.stderr)
        return 1
    print("windows package: every check held")
    return 0


if __name__ == "__main__":
    sys.exit(main())
