#!/usr/bin/env python3
"""The Wine prefix of the end-to-end tests that run the Windows stations: made once per test run
(`setup`, a CTest fixture) and removed at its end (`cleanup`). Its path is PROVAR_WINEPREFIX;
scripts/wine-run.sh starts the programs in it, with Wine's server and services started once and
kept until a minute after the last program (so a test started later still finds them, and a run
that is killed leaves nothing running for long).

setup skips (exit 77) without Wine or the Windows build, unless --require says they must be
there."""

import argparse
import os
import shutil
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from provar_e2e import WINE_PREFIX, WINE_RUN, WineHome  # noqa: E402


def remove(prefix):
    """Stops the prefix's server and removes the prefix with its lock and boot log."""
    if prefix.exists():
        subprocess.run([str(WINE_PREFIX), "stop"], stdin=subprocess.DEVNULL, timeout=60,
                       check=False)
    shutil.rmtree(prefix, ignore_errors=True)
    for extra in (".lock", ".boot.log"):
        Path(str(prefix) + extra).unlink(missing_ok=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("action", choices=["setup", "cleanup"])
    parser.add_argument("--windows-build", required=True)
    parser.add_argument("--require", action="store_true")
    args = parser.parse_args()
    if not os.environ.get("PROVAR_WINEPREFIX"):
        print("PROVAR_WINEPREFIX is not set")
        return 2
    prefix = Path(os.environ["PROVAR_WINEPREFIX"])
    # The tests' own prefix, whatever a caller's `wine-prefix.sh run` set up.
    os.environ.pop("PROVAR_WINE_RUN", None)
    if args.action == "cleanup":
        remove(prefix)
        return 0
    home = WineHome(args.windows_build)
    reason = home.missing()
    if reason:
        print(("FAILED: " if args.require else "skipped: ") + reason)
        return 1 if args.require else 77
    remove(prefix)  # left by a run that was killed
    started = time.monotonic()
    # The first program made in the prefix boots it; the station's version line shows the
    # Windows build runs at all.
    out = subprocess.run([str(WINE_RUN), str(home.exe("cal")), "--version"],
                         stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=180)
    if out.returncode != 0 or "ProvarK4" not in out.stdout:
        print(f"provar-cal.exe --version under Wine: exit {out.returncode}\n{out.stdout}"
              f"{out.stderr}")
        return 1
    print(f"Wine prefix {prefix} ready in {time.monotonic() - started:.1f} s: "
          f"{out.stdout.strip()}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
