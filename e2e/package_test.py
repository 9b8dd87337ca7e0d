#!/usr/bin/env python3
"""The Debian packages as a factory's IT installs them: each one's control data (name, version,
Depends as dpkg-shlibdeps found them, conffiles), `apt-get install --simulate ./x.deb` against
this machine's package lists, and --version of every program from the unpacked package. Nothing
is installed for real: the server package's user would stay behind after a removal.

    e2e/package_test.py --project-version 1.0.0 provar-station_1.0.0_amd64.deb ...
"""

import argparse
import subprocess
import sys
import tempfile
from pathlib import Path

# package -> (programs, libraries Depends must name, files that must be conffiles)
PACKAGES = {
    "provar-station": (["provar-cal", "provar-final"], ["libc6", "libstdc++6"], []),
    "provar-server": (["provar-server"], ["libc6", "libstdc++6", "libpq5", "libsqlite3-0",
                                          "libsodium23"],
                      ["/etc/provar-server/provar-server.env",
                       "/etc/provar-server/provar-server.toml"]),
    "provar-bench": (["k4-bench", "hp34401a-sim", "k4-image"], ["libc6", "libstdc++6"], []),
}
# Every program's --version names the project's version first (the stations then their test
# module).


def field(deb, name):
    done = subprocess.run(["dpkg-deb", "--field", str(deb), name], capture_output=True, text=True)
    return done.stdout.strip()


def check_package(deb, version, unpack_root):
    problems = []
    package = field(deb, "Package")
    if package not in PACKAGES:
        return [f"{deb.name}: unexpected package {package!r}"]
    programs, libraries, conffiles = PACKAGES[package]
    if field(deb, "Version") != version:
        problems.append(f"{package}: version {field(deb, 'Version')!r}, expected {version}")
    depends = [d.strip().split()[0] for d in field(deb, "Depends").split(",") if d.strip()]
    for library in libraries:
        if library not in depends:
            problems.append(f"{package}: Depends {depends} lacks {library}")

    listing = subprocess.run(["dpkg-deb", "--contents", str(deb)], capture_output=True,
                             text=True).stdout
    files = [line.split()[-1].lstrip(".") for line in listing.splitlines()]
    with tempfile.TemporaryDirectory() as control:
        subprocess.run(["dpkg-deb", "--control", str(deb), control], check=True)
        path = Path(control) / "conffiles"
        marked = path.read_text().split() if path.exists() else []
    etc = [f for f in files if f.startswith("/etc/") and not f.endswith("/")]
    for name in set(conffiles) | set(etc):
        if name not in marked:
            problems.append(f"{package}: {name} is not a conffile")
    for name in conffiles:
        if name not in files:
            problems.append(f"{package}: {name} is not in the package")
    if any("morvanem" in f or f.endswith((".a", ".h")) for f in files):
        problems.append(f"{package}: the device library is installed: {files}")

    simulated = subprocess.run(["apt-get", "install", "--simulate", "-q", str(deb)],
                               capture_output=True, text=True)
    if simulated.returncode != 0:
        problems.append(f"{package}: apt-get install --simulate failed: "
                        f"{(simulated.stdout + simulated.stderr)[-400:]}")

    root = unpack_root / package
    subprocess.run(["dpkg-deb", "--extract", str(deb), str(root)], check=True)
    for program in programs:
        exe = root / "usr" / "bin" / program
        if not exe.is_file():
            problems.append(f"{package}: no /usr/bin/{program}")
            continue
        done = subprocess.run([str(exe), "--version"], capture_output=True, text=True,
                              timeout=30)
        expected = f"{program} {version}"
        if done.returncode != 0 or not done.stdout.startswith(expected):
            problems.append(f"{package}: {program} --version: exit {done.returncode}, "
                            f"{done.stdout!r} (expected {expected!r}) {done.stderr[-200:]!r}")
    return problems


def run_journey(unpack_root, slot):
    """The journey (provar-cal, then provar-final) with every program from its unpacked package,
    laid out where the end-to-end harness looks for a build's programs."""
    layout = {"provar-station": [("src/sequencer", "provar-cal"), ("src/sequencer", "provar-final")],
              "provar-server": [("testserver", "provar-server")],
              "provar-bench": [("bench/k4/host", "k4-bench"), ("bench/meter", "hp34401a-sim"),
                               ("tools/image_builder", "k4-image")]}
    tree = unpack_root / "tree"
    for package, places in layout.items():
        for folder, program in places:
            (tree / folder).mkdir(parents=True, exist_ok=True)
            (tree / folder / program).symlink_to(unpack_root / package / "usr" / "bin" / program)
    done = subprocess.run([sys.executable, str(Path(__file__).resolve().parent / "journey_test.py"),
                           "--build", str(tree), "--profile", "k4pro", "--slot", str(slot)],
                          capture_output=True, text=True, timeout=600)
    if done.returncode != 0:
        return [f"journey from the packages failed: {(done.stdout + done.stderr)[-1500:]}"]
    return []


def main():
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--project-version", required=True)
    parser.add_argument("--journey-slot", type=int,
                        help="also run the journey with the packaged programs, on this slot of "
                             "loopback addresses")
    parser.add_argument("debs", nargs="+", type=Path)
    args = parser.parse_args()
    problems = []
    seen = set()
    with tempfile.TemporaryDirectory(prefix="provar-packages-") as tmp:
        for deb in args.debs:
            problems += check_package(deb.resolve(), args.project_version, Path(tmp))
            seen.add(field(deb, "Package"))
        if args.journey_slot is not None and not problems and seen == set(PACKAGES):
            problems += run_journey(Path(tmp), args.journey_slot)
    for missing in sorted(set(PACKAGES) - seen):
        problems.append(f"no package {missing}")
    if problems:
        print("packages FAILED")
        for p in problems:
            print("  -", p)
        return 1
    print(f"packages: {', '.join(sorted(seen))} {args.project_version}: apt-get install "
          "--simulate passes, Depends name their libraries, /etc files are conffiles, every "
          "program answers --version" +
          ("; the journey passes with the packaged programs" if args.journey_slot else ""))
    return 0


if __name__ == "__main__":
    sys.exit(main())
