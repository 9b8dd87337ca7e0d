#!/usr/bin/env python3
"""The dashboard in a real browser. A server with its dashboard is filled by real station runs on
the bench (the journey, then a few cases of the fault catalogue on further devices), and headless
Chromium loads every page. Each page must show the numbers the database holds (worked out here
from the stored uploads, not from the server's aggregates), draw its charts with a size, and log
no error in the browser console; at 1400 px and at 400 px no page may scroll sideways, and
every text must stand out from its background by 4.5:1.
Screenshots of every page are kept in --artifacts.

    dashboard_browser_test.py --build BUILD [--slot N] [--artifacts DIR] [--keep]
"""

import argparse
import json
import re
import shutil
import sqlite3
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from fault_catalogue import FINISHED_MAC, FINISHED_SERIAL, find_case  # noqa: E402
from journey import run_journey  # noqa: E402

try:
    import selenium  # noqa: F401
except ImportError:  # an interpreter of its own (pyenv, venv): take Debian's python3-selenium
    sys.path.append("/usr/lib/python3/dist-packages")
from selenium import webdriver  # noqa: E402
from selenium.webdriver.chrome.options import Options  # noqa: E402
from selenium.webdriver.chrome.service import Service as DriverService  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402

# Faults that need nothing of the bench but the device's own faults: two at the calibration
# station on fresh devices, two at the final station on one finished device (its second run
# there is a retest, failed by a Warning alone: "Failed (warning)").
FAULT_CASES = ["cal_supply_high", "cal_dac_error", "final_dio_short", "final_internal_temperature"]
# As at the station: a run passes only when every row is Passed (a Warning fails it).
PASSING = ("Passed",)
# Serials of devices never serialized: each run under one is a unit of its own.
DEFAULT_SERIALS = (0, 520010000, 0xFFFFFFFF)
WINDOW_DAYS = 30
DAY_MS = 86400000
# The texts whose colour stands out from the background behind them by less than 4.5:1 (the
# relative luminance of sRGB colours), at most five.
CONTRAST_SCRIPT = """
const lum = c => { const m = c.match(/[\\d.]+/g).map(Number);
  const f = x => { x /= 255; return x <= 0.03928 ? x / 12.92 : Math.pow((x + 0.055) / 1.055, 2.4); };
  return 0.2126 * f(m[0]) + 0.7152 * f(m[1]) + 0.0722 * f(m[2]); };
const behind = e => { for (; e; e = e.parentElement) {
    const c = getComputedStyle(e).backgroundColor, m = c.match(/[\\d.]+/g);
    if (m && (m.length < 4 || +m[3] > 0)) return c; }
  return 'rgb(255, 255, 255)'; };
const low = [];
for (const e of document.querySelectorAll('body *')) {
  if (e.closest('svg') || ![...e.childNodes].some(n => n.nodeType === 3 && n.textContent.trim()))
    continue;
  const a = lum(getComputedStyle(e).color), b = lum(behind(e));
  const ratio = (Math.max(a, b) + 0.05) / (Math.min(a, b) + 0.05);
  if (ratio < 4.5) low.push(`${e.tagName}.${e.className} ${ratio.toFixed(2)} ` +
                            `"${e.textContent.trim().slice(0, 30)}"`);
}
return low.slice(0, 5);
"""
# A desk's screen and a phone's, in CSS pixels.
WIDTHS = (1400, 400)
CHROMIUM_FLAGS = ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                  "--no-first-run", "--disable-background-networking",
                  "--disable-component-update", "--disable-sync", "--window-size=1400,1800"]


def fill_line(build, slot, root):
    """The journey, then the fault cases on the same server; returns the running bench."""
    result = run_journey(build, slot=slot, root=root, dashboard="127.0.0.1:0")
    bench = result["bench"]
    for run in (result["cal"], result["final"]):
        if run.overall != "** Passed **":
            raise AssertionError(f"journey: provar-{run.station} {run.overall}")
    for name in FAULT_CASES:
        case = find_case(name)
        options = case.options()
        bench.state = bench.root / f"device-{name}"
        if case.finished():
            bench.make_finished_device(options, FINISHED_SERIAL, FINISHED_MAC)
        bench.start_k4(options)
        run = bench.run_station(case.station, options, timeout=case.timeout)
        bench.stop_k4()
        if run.overall != case.overall:
            raise AssertionError(f"{name}: {run.overall}, expected {case.overall}")
    return bench


def expected_from_uploads(db_path, today):
    """What the pages must show, derived here from the stored uploads and their rows."""
    db = sqlite3.connect(f"file:{db_path}?mode=ro", uri=True)
    uploads = db.execute(
        "SELECT u.id, u.kind, u.device, c.station, u.received_at FROM uploads u "
        "JOIN connections c ON c.id = u.connection WHERE u.kind IN ('test', 'qtest') "
        "ORDER BY u.id").fetchall()
    rows = {}
    for upload, name, status, details in db.execute(
            "SELECT upload, name, status, details FROM upload_rows ORDER BY upload, position"):
        rows.setdefault(upload, []).append((name, status, details))
    units = {}
    failures = {}  # first failing row: failed runs
    unit_failures = {}  # first failing row of a unit's first failing run: units
    for upload, kind, device, station, time_ms in uploads:
        run_rows = rows.get(upload, [])
        failing = [r for r in run_rows if r[1] not in PASSING]
        passed = bool(run_rows) and not failing
        day = time_ms // DAY_MS
        key = (station, kind, device) if device not in DEFAULT_SERIALS else ("run", upload)
        unit = units.setdefault(key, {"first_day": day, "first": passed, "failed": False})
        unit["last"] = passed
        if failing and day > today - WINDOW_DAYS:
            failures[failing[0][0]] = failures.get(failing[0][0], 0) + 1
            if not unit["failed"]:
                unit_failures[failing[0][0]] = unit_failures.get(failing[0][0], 0) + 1
        unit["failed"] = unit["failed"] or bool(failing)
    window = [u for u in units.values() if u["first_day"] > today - WINDOW_DAYS]
    first = sum(u["first"] for u in window)
    last = sum(u["last"] for u in window)
    pareto = sorted(failures.items(), key=lambda item: (-item[1], item[0]))
    # The page ranks by units; a tie goes to more runs, then to the name.
    by_units = sorted(((name, count, failures[name]) for name, count in unit_failures.items()),
                      key=lambda item: (-item[1], -item[2], item[0]))
    device = db.execute("SELECT serial FROM serials ORDER BY serial LIMIT 1").fetchone()[0]
    mac = db.execute("SELECT mac FROM macs WHERE device = ?", (device,)).fetchone()[0]
    device_rows = []
    for upload, kind, dev, station, time_ms in uploads:
        if dev == device:
            device_rows.append(rows.get(upload, []))
    db.close()
    return {
        "first_passed": first,
        "last_passed": last,
        "first_pass_yield": f"{100.0 * first / len(window):.1f} %",
        "final_yield": f"{100.0 * last / len(window):.1f} %",
        "units": len(window),
        "pareto_top": pareto[0],
        "pareto_top_units": by_units[0],
        "unit_failures": unit_failures,
        "device": device,
        "mac": mac,
        "device_rows": device_rows,
    }


def check_report(bench, expected):
    """provar-server report, as JSON, on the same database: the same units, yields and top
    failure."""
    out = subprocess.run([bench.exe("testserver", "provar-server"), "report", "--db",
                          str(bench.db), "--format", "json"], capture_output=True, text=True,
                         timeout=60, check=True).stdout
    report = json.loads(out)
    got = (sum(y["units"] for y in report["yield"]),
           sum(y["first_passed"] for y in report["yield"]),
           sum(y["last_passed"] for y in report["yield"]))
    want = (expected["units"], expected["first_passed"], expected["last_passed"])
    problems = [] if got == want else [f"report: units/first/final {got}, database {want}"]
    top = (report["failures"][0]["row"], report["failures"][0]["count"])
    if top != expected["pareto_top"]:
        problems.append(f"report: top failure {top}, database {expected['pareto_top']}")
    units = {f["row"]: f["units"] for f in report["failures"] if f["units"]}
    if units != expected["unit_failures"]:
        problems.append(f"report: failing units {units}, database {expected['unit_failures']}")
    return problems


def browser(profile_dir):
    options = Options()
    options.binary_location = shutil.which("chromium") or "/usr/bin/chromium"
    for flag in CHROMIUM_FLAGS + [f"--user-data-dir={profile_dir}"]:
        options.add_argument(flag)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    driver = shutil.which("chromedriver") or "/usr/bin/chromedriver"
    return webdriver.Chrome(service=DriverService(driver), options=options)


def text(element):
    return re.sub(r"\s+", " ", element.text).strip()


class PageCheck:
    def __init__(self, driver, base, artifacts):
        self.driver, self.base, self.artifacts = driver, base.rstrip("/"), artifacts
        self.problems = []

    def load(self, path, shot, charts):
        """Loads a page; its charts (at least `charts`) must have a size and bars drawn."""
        self.driver.get(self.base + path)
        self.driver.save_screenshot(str(self.artifacts / f"{shot}.png"))
        for entry in self.driver.get_log("browser"):
            if entry.get("level") == "SEVERE":
                self.problems.append(f"{path}: console error: {entry.get('message')}")
        svgs = self.driver.find_elements(By.CSS_SELECTOR, "svg.chart")
        if len(svgs) < charts:
            self.problems.append(f"{path}: {len(svgs)} charts, expected at least {charts}")
        for svg in svgs:
            if svg.size["width"] <= 0 or svg.size["height"] <= 0:
                self.problems.append(f"{path}: chart {svg.get_attribute('id')} has no size")
        drawn = self.driver.execute_script(
            "return Array.from(document.querySelectorAll('svg.chart .bar, svg.chart polyline'))"
            ".filter(e => { const r = e.getBoundingClientRect();"
            " return r.width > 0 && r.height > 0; }).length")
        if charts and not drawn:
            self.problems.append(f"{path}: no bar or line of a chart has a size")

    def fits(self, path, width):
        """The page lays out at the screen's width and does not scroll sideways."""
        inner, scroll = self.driver.execute_script(
            "return [window.innerWidth, document.documentElement.scrollWidth]")
        if inner == width and scroll <= inner:
            return
        # A phone widens its layout to the widest element (then zooms out): name the culprits.
        wide = self.driver.execute_script(
            "return Array.from(document.querySelectorAll('body *'))"
            ".filter(e => e.getBoundingClientRect().right > arguments[0] + 0.5"
            " && !(e.parentElement && e.parentElement.closest('.scroll')))"
            ".slice(0, 4).map(e => e.tagName + (e.id ? '#' + e.id : '')"
            " + ' ' + Math.round(e.getBoundingClientRect().right))", width)
        self.problems.append(f"{path}: laid out {inner} px wide ({scroll} px of content) on a "
                             f"{width} px screen: {', '.join(wide)}")

    def readable(self, path):
        """Every text of the page (charts aside) stands out from its background by 4.5:1."""
        low = self.driver.execute_script(CONTRAST_SCRIPT)
        for item in low:
            self.problems.append(f"{path}: contrast below 4.5:1: {item}")

    def expect(self, what, got, want):
        if got != want:
            self.problems.append(f"{what}: page shows {got!r}, the database {want!r}")


def check_pages(base, expected, artifacts, profile_dir):
    driver = browser(profile_dir)
    try:
        page = PageCheck(driver, base, artifacts)
        page.load("/", "overview", charts=2)
        page.expect("first-pass yield", text(driver.find_element(By.ID, "first-pass-yield")),
                    expected["first_pass_yield"])
        page.expect("final yield", text(driver.find_element(By.ID, "final-yield")),
                    expected["final_yield"])
        page.expect("units", text(driver.find_element(By.ID, "units")), str(expected["units"]))

        page.load("/failures", "failures", charts=1)
        # Columns: #, first failing row, units, share of units, runs.
        top = driver.find_elements(By.CSS_SELECTOR, "#pareto tr")[1]
        cells = [text(td) for td in top.find_elements(By.TAG_NAME, "td")]
        page.expect("top Pareto row (row, units, runs)", (cells[1], int(cells[2]), int(cells[4])),
                    expected["pareto_top_units"])
        # The row leads to its runs, each landing on its device's run.
        behind = top.find_elements(By.TAG_NAME, "td")[1].find_element(By.TAG_NAME, "a")
        page.load(behind.get_attribute("href").removeprefix(page.base), "failing-runs", charts=0)
        devices = [a.get_attribute("href") for a in
                   driver.find_elements(By.CSS_SELECTOR, "#failing-runs a[href*='/devices/']")]
        page.expect("runs behind the top Pareto row", len(devices),
                    expected["pareto_top_units"][2])
        page.expect("runs landing on the run", [re.sub(r".*#run-\d+$", "run", d) for d in devices],
                    ["run"] * len(devices))

        mac = expected["mac"]
        mac_text = ":".join(f"{(mac >> shift) & 0xFF:02X}" for shift in range(40, -8, -8))
        page.load(f"/devices?q={mac_text}", "device", charts=0)
        page.expect("search by MAC", driver.current_url,
                    f"{page.base}/devices/{expected['device']}")
        # Passing runs are folded: unfold them all, as a reader would, to read their rows.
        driver.execute_script("document.querySelectorAll('details').forEach(d => d.open = true)")
        shown = []
        for table in driver.find_elements(By.CSS_SELECTOR, "table.run-rows"):
            shown.append([tuple(text(td) for td in tr.find_elements(By.TAG_NAME, "td"))
                          for tr in table.find_elements(By.TAG_NAME, "tr")[1:]])
        want = [[tuple(re.sub(r"\s+", " ", c).strip() for c in r) for r in run]
                for run in expected["device_rows"]]
        page.expect("device rows", shown, want)
        constants = driver.find_elements(By.CSS_SELECTOR, "#constants tr")
        page.expect("calibration constants listed", len(constants), 42)

        # The finished device's last run failed by a Warning alone, as the station said.
        page.load(f"/devices/{FINISHED_SERIAL}", "device-warning", charts=0)
        outcomes = [text(s) for s in driver.find_elements(By.CSS_SELECTOR, "details.run summary")]
        page.expect("outcome of a run with a Warning",
                    outcomes[-1].split(" · ")[-1] if outcomes else None, "Failed (warning)")
        summary = [[text(td) for td in tr.find_elements(By.TAG_NAME, "td")]
                   for tr in driver.find_elements(By.CSS_SELECTOR, "#run-summary tr")[1:]]
        page.expect("outcome in the run summary", summary[-1][4] if summary else None,
                    "Failed (warning)")
        page.expect("runs in the summary and below", len(summary), len(outcomes))
        # Each summary line leads to its run further down the page.
        targets = driver.execute_script(
            "return Array.from(document.querySelectorAll('#run-summary a'))"
            ".map(a => document.getElementById(a.hash.slice(1)) ? 'found' : a.hash)")
        page.expect("summary links landing on a run", targets, ["found"] * len(summary))

        page.load("/calibration", "calibration", charts=82)
        page.load("/api/summary", "api-summary", charts=0)
        summary = json.loads(driver.find_element(By.TAG_NAME, "body").text)
        page.expect("API units", summary["units"], expected["units"])

        # Every page at a desk's width and at a phone's: nothing wider than the screen, so the
        # page never scrolls sideways (wide tables scroll inside their own box).
        pages = {"overview": "/", "failures": "/failures", "calibration": "/calibration",
                 "device": f"/devices/{expected['device']}", "live": "/live",
                 "device-warning": f"/devices/{FINISHED_SERIAL}"}
        for width in WIDTHS:
            driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride", {
                "width": width, "height": 900, "deviceScaleFactor": 1, "mobile": width < 600})
            for name, path in pages.items():
                page.load(path, f"{name}-{width}", charts=0)
                page.fits(path, width)
                page.readable(path)
        return page.problems
    finally:
        driver.quit()


def main():
    here = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(here / "build"))
    parser.add_argument("--slot", type=int, default=244)
    parser.add_argument("--artifacts", help="folder for the screenshots (default: in --build)")
    parser.add_argument("--keep", action="store_true", help="keep the bench folder")
    args = parser.parse_args()
    artifacts = Path(args.artifacts or Path(args.build) / "e2e-artifacts" / "dashboard")
    artifacts.mkdir(parents=True, exist_ok=True)
    root = Path(tempfile.mkdtemp(prefix=f"provar-dashboard-{args.slot}-"))
    bench = None
    problems = []
    try:
        started = time.monotonic()
        bench = fill_line(args.build, args.slot, root)
        print(f"line filled in {time.monotonic() - started:.1f} s; dashboard at "
              f"{bench.dashboard_url}", flush=True)
        today = int(time.time() * 1000) // DAY_MS
        expected = expected_from_uploads(bench.db, today)
        print(f"database: first-pass yield {expected['first_pass_yield']}, final yield "
              f"{expected['final_yield']}, top failure {expected['pareto_top']}", flush=True)
        problems = check_report(bench, expected)
        problems += check_pages(bench.dashboard_url, expected, artifacts, root / "chromium")
    except Exception as error:  # a bench or a browser that would not start fails the test
        problems.append(f"{type(error).__name__}: {error}")
    finally:
        if bench:
            bench.stop()
        if problems or args.keep:
            print(f"bench folder kept: {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)
    for problem in problems:
        print("FAIL " + problem)
    print(f"screenshots: {artifacts}")
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main())
