#!/usr/bin/env python3
"""The fault catalogue: whole station runs against a bench with one injected fault each.

Every case names the station, the bench it runs on (device and meter faults, jig, profile, server
up, down or refusing the login, image files, configuration file, a fresh or a finished device),
the row that must show the fault with its status and message, and the overall result. Each case
also checks what every run must keep: the program ends by itself within its time, the run record
is complete, the rows after a fatal result are skipped up to the resume row and the resume rows
still run, and nothing the device or the server was given is lost (serial and MAC records in
flash, the server's allocations, the uploaded result rows).

    fault_catalogue.py --list
    fault_catalogue.py --build BUILD --case NAME [--keep]
    fault_catalogue.py --build BUILD --all [--jobs 2]
"""

import argparse
import re
import subprocess
import sys
import time
from concurrent.futures import ThreadPoolExecutor
from dataclasses import dataclass, field
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from provar_e2e import (CALIBRATION_IMAGE, CALIBRATION_LOG, MANUFACTURING_RECORD,  # noqa: E402
                        NOMINAL_CONSTANTS, Bench, BenchOptions, calibration_image, parse_dump,
                        read_flash, stored_mac, stored_serial, write_flash)

# The run tables of the two stations, in row order.
CAL_ROWS = [
    "ProvarK4 Version", "Open Morvane", "Firmware Version", "Hardware Version",
    "Read Config File", "Connect to Provar Server", "Read Test Jig Info", "Self Diagnostic",
    "Check SD Card", "Load Recovery Image", "Recovery Version", "Serial Number", "Ethernet MAC",
    "Check Calibration", "Vs and Current", "Vmux", "System Time", "Startup DAQ Settings",
    "Device Name", "Temperature Sensor", "DIO Jig Test", "DAC Test", "WiFi Test",
    "Ethernet test", "AIn Noise (16b counts)", "Calibrate", "Reset", "Test AIn Accuracy",
    "Save Manufacturing Info", "Report Calibraion", "Update Calibration Log",
    "Report Test Results",
]
FINAL_ROWS = [
    "ProvarK4 Version", "Open Morvane", "Firmware Version", "Hardware Version",
    "Read Config File", "Connect to Provar Server", "Check SD Card", "Load web pages",
    "Recovery Version", "Serial Number", "Ethernet MAC", "Check Calibration", "System Time",
    "Startup DAQ Settings", "Device Name", "Temperature Sensor", "DIO Short Test", "WiFi Test",
    "Ethernet test", "AIn Noise (16b counts)", "Report Test Results",
]
TABLES = {"cal": CAL_ROWS, "final": FINAL_ROWS}
RESUME = {"cal": CAL_ROWS.index("Update Calibration Log"),
          "final": FINAL_ROWS.index("Report Test Results")}
PASSED, FAILED = "** Passed **", "** Failed **"
RAN = ("Passed", "Warning", "Error", "Fatal")

# A device that went through the calibration station before it reaches the final one.
FINISHED_SERIAL = 520010777
FINISHED_MAC = 0x0A5DC3002777


def Re(pattern):
    """A message given as a regular expression (the whole details must match)."""
    return re.compile(pattern)


@dataclass
class Case:
    name: str
    station: str                 # "cal" or "final"
    row: object                  # the row that shows the fault; a tuple: the first of these
                                 # rows that did not pass (a fault that lands by request count)
    status: str                  # its status: "Passed", "Warning", "Error" or "Fatal"
    message: object              # its details: exact text, or Re(...)
    overall: str = FAILED
    profile: str = "k4pro"
    device_faults: list = field(default_factory=list)
    meter_faults: list = field(default_factory=list)
    jig: bool = None             # default: the station's own (cal: jig and meter; final: none)
    server: str = "up"           # "up", "down" or "refusing"
    recovery_image: str = "good"  # "good", "missing", "bad" (not an image file) or
                                  # "first-family" (an image that restarts the device)
    web_pages: bool = True
    config: str = "good"         # "good", "missing", or "without:KEY"
    device: str = None           # "fresh" or "finished" (default: cal fresh, final finished)
    finished_constants: dict = field(default_factory=dict)  # index -> value in the finished device
    extra_env: dict = field(default_factory=dict)
    # Further rows: name -> (status, message); message None: any.
    also: dict = field(default_factory=dict)
    # Rows after the fault that must all read Passed (the fault's own effect ends there).
    others_pass: bool = False
    checks: list = field(default_factory=list)  # functions (case, run, bench, before) -> problems
    timeout: float = 60.0        # seconds the station run may take

    def options(self):
        jig = (self.station == "cal") if self.jig is None else self.jig
        return BenchOptions(profile=self.profile, jig=jig, meter=jig,
                            device_faults=list(self.device_faults),
                            meter_faults=list(self.meter_faults),
                            server=self.server != "down",
                            server_password_ok=self.server != "refusing",
                            extra_env=dict(self.extra_env))

    def finished(self):
        return (self.device or ("finished" if self.station == "final" else "fresh")) == "finished"


# ---- checks a case can add ------------------------------------------------------------------

def console_has(pattern):
    def check(case, run, bench, before):
        return [] if re.search(pattern, run.output) else [f"console lacks /{pattern}/"]
    return check


def calibration_untouched(case, run, bench, before):
    now = read_flash(bench.state, CALIBRATION_IMAGE, 512)
    return [] if now == before["calibration"] else ["calibration image changed in flash"]


def identity_untouched(case, run, bench, before):
    problems = []
    if stored_serial(bench.state) != before["serial"]:
        problems.append(f"serial record changed: {before['serial']} -> "
                        f"{stored_serial(bench.state)}")
    if stored_mac(bench.state) != before["mac"]:
        problems.append("MAC record changed")
    return problems


def serial_allocated_once(case, run, bench, before):
    """The serial that could not be written stays allocated; the device holds it or nothing."""
    dump = parse_dump(bench.server_dump())
    serials = [int(f[0]) for f in dump.get("serial", [])]
    if len(serials) != 1:
        return [f"server holds serials {serials}, expected the one allocated"]
    stored = stored_serial(bench.state)
    return [] if stored in (None, serials[0]) else [f"flash holds serial {stored}, "
                                                    f"server allocated {serials[0]}"]


def no_server_allocation(case, run, bench, before):
    dump = parse_dump(bench.server_dump()) if bench.db.exists() else {}
    got = dump.get("serial", []) + dump.get("mac", [])
    return [f"server allocated {got}"] if got else []


# ---- the catalogue --------------------------------------------------------------------------

CASES = [
    # Identity and versions: the first three rows stop the run.
    Case("cal_wrong_product_id", "cal", "Open Morvane", "Fatal", "Can not process HW ID: 3,",
         device_faults=["wrong-product-id"]),
    Case("cal_old_firmware", "cal", "Firmware Version", "Fatal",
         "FW 1.0210, BS 0.9500, FC 66, FW 1.0218 Required", device_faults=["old-fw"]),
    Case("final_old_firmware", "final", "Firmware Version", "Warning",
         "FW 1.0210, BS 0.9500, FC 66, FW 1.0218 Required", device_faults=["old-fw"],
         others_pass=True),
    Case("final_wrong_bootstrap", "final", "Firmware Version", "Fatal",
         "Wrong BS: 0.9400, Chip: 66", device_faults=["wrong-bs"]),
    Case("final_k4_unknown_flash_chip", "final", "Firmware Version", "Fatal",
         "Unknown flash chip: 70", profile="k4", device_faults=["flash-chip=70"]),
    Case("final_no_sd_card", "final", "Check SD Card", "Fatal", "SD Card could not be mounted.",
         device_faults=["no-sd"], also={"Report Test Results": ("Passed", "Sent 7 results. ")}),
    Case("final_recovery_too_old", "final", "Recovery Version", "Fatal", "0.6500, 0.6606 Required",
         device_faults=["recovery-version=0.65"]),
    Case("final_non_factory_settings", "final", "Startup DAQ Settings", "Warning",
         "non-Factory settings detected", device_faults=["non-factory"], others_pass=True),

    # Serialization.
    Case("final_fresh_device", "final", "Serial Number", "Warning", "Default Serial: 520010000",
         device="fresh",
         also={"Ethernet MAC": ("Warning", "Default MAC: 0A.5D.C3.00.20.00"),
               "Check Calibration": ("Error", "Calibration Blank"),
               "Report Test Results": ("Passed", "Sent 20 results. ")},
         checks=[no_server_allocation, identity_untouched]),
    Case("final_serial_mismatch", "final", "Serial Number", "Fatal",
         "Power cycle the K4 and try again. 2520012345", device="fresh",
         device_faults=["serial-mismatch"], checks=[no_server_allocation, identity_untouched]),
    Case("cal_stored_serial_disagrees", "cal", "Serial Number", "Fatal",
         "Power cycle the K4 and try again.", device="finished",
         device_faults=[f"serial-mismatch={FINISHED_SERIAL + 1}"],
         checks=[no_server_allocation, identity_untouched, calibration_untouched]),
    Case("final_serial_register_exception", "final", "Serial Number", "Fatal",
         "Comm Error: (6004)", device_faults=["exception=60028"]),
    Case("cal_bad_mac", "cal", "Ethernet MAC", "Fatal", "MAC system failure: FF.FF.FF.FF.FF.FF",
         device_faults=["bad-mac"], also={"Serial Number": ("Passed", Re(r"New Serial: \d+"))}),

    # Test server.
    Case("cal_server_down", "cal", "Connect to Provar Server", "Fatal", "Connection Error (3)",
         server="down",
         also={"Update Calibration Log": ("Passed", "Data written"),
               "Report Test Results": ("Fatal", Re(r"Comm Error: \(-?\d+\)"))}),
    Case("final_server_down", "final", "Connect to Provar Server", "Fatal", "Connection Error (3)",
         server="down", also={"Report Test Results": ("Fatal", Re(r"Comm Error: \(-?\d+\)"))}),
    # A refused login leaves the link open: the upload is refused with the same status.
    Case("final_login_refused", "final", "Connect to Provar Server", "Fatal",
         "Connection Error (401)", server="refusing",
         also={"Report Test Results": ("Fatal", "Comm Error: (401)")}),
    Case("cal_login_refused", "cal", "Connect to Provar Server", "Fatal", "Connection Error (401)",
         server="refusing",
         also={"Update Calibration Log": ("Passed", "Data written"),
               "Report Test Results": ("Fatal", "Comm Error: (401)")},
         checks=[no_server_allocation]),

    # Configuration file.
    Case("final_config_missing", "final", "Read Config File", "Fatal", "Could not read ConfigFile",
         config="missing", also={"Report Test Results": ("Fatal", "Comm Error: (3)")}),
    Case("cal_config_without_ethernet_dhcp", "cal", "Read Config File", "Fatal",
         "Config field Ethernet_DHCP not found.", config="without:Ethernet_DHCP",
         also={"Update Calibration Log": ("Passed", "Data written"),
               "Report Test Results": ("Fatal", "Comm Error: (3)")}),
    Case("final_config_without_ssid", "final", "Read Config File", "Fatal",
         "Config field SSID not found.", config="without:SSID",
         also={"Report Test Results": ("Fatal", "Comm Error: (3)")}),

    # Jig and digital lines.
    # No jig: its memory reads erased and the code lines float high.
    Case("cal_no_jig", "cal", "Read Test Jig Info", "Fatal", "Code mismatch: (65535,255,31)",
         jig=False),
    Case("cal_jig_code_mismatch", "cal", "Read Test Jig Info", "Fatal", "Code mismatch: (6,3,4)",
         device_faults=["jig-wired-code=4"]),
    Case("cal_wrong_jig_type", "cal", "Read Test Jig Info", "Fatal", "Wrong Jig Type: (5,3,3)",
         device_faults=["jig-type=5"]),
    Case("cal_dio_line_stuck_low", "cal", "DIO Jig Test", "Fatal", "All input: 0x00070F7C",
         device_faults=["dio-stuck-low=9"]),
    Case("final_dio_short", "final", "DIO Short Test", "Error", "Possible short DIO#: 4, 5",
         device_faults=["dio-short=4-5"], others_pass=True),
    Case("final_k4_dio_short", "final", "DIO Short Test", "Error", "Possible short DIO#: 12, 20",
         profile="k4", device_faults=["dio-short=12-20"], others_pass=True,
         also={"WiFi Test": ("Passed", "WiFi is Pro only.")}),

    # Analog front end.
    Case("cal_main_oscillator", "cal", "Self Diagnostic", "Fatal", "Main OSC Failure. (2950)",
         device_faults=["diagnostic-code=2950"]),
    Case("cal_k4_diagnostic_code", "cal", "Self Diagnostic", "Fatal", "Diagnostic code: 5",
         profile="k4", device_faults=["diagnostic-code=5"]),
    Case("cal_gain_error", "cal", "Self Diagnostic", "Fatal",
         Re(r"Gain error, Round 1, 10V,  [0-9A-F]+"), device_faults=["gain-error"]),
    # The source adjustment has no natural end when the source never moves: it must give up.
    Case("cal_source_stuck", "cal", "Self Diagnostic", "Fatal",
         Re(r"Source adjust failed, Round 1,  [0-9A-F]+"), device_faults=["source-stuck"]),
    Case("cal_supply_low_to_calibrate", "cal", "Vs and Current", "Fatal",
         "Vs too low to Cal: 4.500",
         device_faults=["supply-volts=4.5"]),
    Case("cal_supply_high", "cal", "Vs and Current", "Fatal", "Vs too high: 5.600",
         device_faults=["supply-volts=5.6"]),
    Case("cal_vm_plus_high", "cal", "Vmux", "Fatal",
         Re(r"Vm\+: 14\.[3-7]\d\dV, Vm-: -1[1-3]\.\d{3}V"), device_faults=["vm-plus=14.5"]),
    Case("cal_internal_temperature", "cal", "Temperature Sensor", "Fatal",
         Re(r"Int Temp: 3(09|10)\.\d\dK, 290\.00 to 308\.00 required"),
         device_faults=["int-temperature=310"]),
    Case("cal_external_temperature", "cal", "Temperature Sensor", "Fatal",
         Re(r"Ext Temp: 28\d\.\d\dK, 290\.00 to 308\.00 required"),
         device_faults=["ext-temperature=285"]),
    Case("final_internal_temperature", "final", "Temperature Sensor", "Warning",
         Re(r"Tin: 31[5-7]\.\d\dK"),
         device_faults=["int-temperature=316"], others_pass=True),
    Case("cal_dac_error", "cal", "DAC Test", "Fatal", Re(r"DAC0 0x2000 Error: 1\.\d{3}, "),
         device_faults=["dac-error"]),
    Case("final_ain_noise", "final", "AIn Noise (16b counts)", "Fatal",
         Re(r"Noise: (\d+\.\d+,){5}\d+\.\d+"), device_faults=["ain-noise"],
         also={"Report Test Results": ("Passed", "Sent 20 results. ")}),
    Case("final_ain_noise_once", "final", "AIn Noise (16b counts)", "Passed",
         Re(r"Noise: (\d+\.\d+,){5}\d+\.\d+"), overall=PASSED, device_faults=["ain-noise=1"],
         others_pass=True, checks=[console_has(r"Noise Step: 1 2 3 4 5 6 ( 1 2 3 4 5 6 )+")]),

    # Network.
    Case("cal_wifi_wrong_password", "cal", "WiFi Test", "Fatal", "Failed to Associate: 2902",
         device_faults=["wifi-wrong-password"]),
    Case("final_wifi_no_association", "final", "WiFi Test", "Fatal", "Failed to Associate: 2901",
         device_faults=["wifi-no-association"]),
    Case("final_old_wifi_module", "final", "WiFi Test", "Fatal", "WiFi Ver too low: 3.10",
         device_faults=["old-wifi"]),
    Case("final_ethernet_late", "final", "Ethernet test", "Passed", "Ethernet connection good.",
         overall=PASSED, device_faults=["eth-unreachable=7"], others_pass=True,
         checks=[console_has(r"Eth Atempts: 1 IP [\d.]+ 2 IP .* 8 IP [\d.]+\r\nNew Set: ")]),
    Case("final_ethernet_unreachable", "final", "Ethernet test", "Fatal", "Comm Error: (1227)",
         device_faults=["eth-unreachable=25"]),
    Case("cal_stream_bad_value", "cal", "Ethernet test", "Fatal", "Bad Value CH0: 0.700000",
         device_faults=["stream-value=0.7"]),
    Case("cal_k4_stream_bad_value", "cal", "Ethernet test", "Fatal", "Bad Value CH1: 3.900000",
         profile="k4", device_faults=["stream-value=3.9", "stream-value-address=0"]),

    # Firmware images.
    Case("cal_no_recovery_image", "cal", "Load Recovery Image", "Fatal", "Comm Error: (12345)",
         recovery_image="missing", checks=[console_has(r"\r\nError: 12345\r\n")]),
    Case("cal_bad_recovery_image", "cal", "Load Recovery Image", "Fatal", "Comm Error: (12345)",
         recovery_image="bad"),
    # A missing file is no loaded web pages: an Error, though the run goes on.
    Case("final_no_web_pages", "final", "Load web pages", "Error", "No webpage file found.",
         web_pages=False, others_pass=True),

    # Calibration.
    Case("cal_meter_absent", "cal", "Calibrate", "Fatal", "HP34401A not found",
         meter_faults=["absent"],
         also={"Update Calibration Log": ("Passed", "Data written"),
               "Report Test Results": ("Passed", "Sent 26 results. ")},
         checks=[calibration_untouched]),
    Case("cal_meter_silent", "cal", "Calibrate", "Fatal", "HP34401A not found",
         meter_faults=["silent"], checks=[calibration_untouched]),
    Case("cal_meter_noisy", "cal", "Calibrate", "Fatal",
         Re(r"HP Noise \(mV\): \d+\.\d{3}, 1\.000 HS Gain 0"), meter_faults=["noisy"],
         checks=[calibration_untouched]),
    Case("cal_meter_slow", "cal", "Calibrate", "Fatal", "HP Communication Failure",
         meter_faults=["slow"], checks=[calibration_untouched]),
    Case("cal_current_source_out_of_tolerance", "cal", "Calibrate", "Fatal",
         Re(r"Cal Failed: IS 10uA \d\.\d{6}e-0[56], 1\.000000e-05, "),
         device_faults=["cal-out-of-tolerance=38"], checks=[calibration_untouched]),
    Case("cal_k4_slope_out_of_tolerance", "cal", "Calibrate", "Fatal",
         Re(r"Cal Failed: HS 0\.01V PSlope \d\.\d{6}e-07, 3\.158060e-07, "), profile="k4",
         device_faults=["cal-out-of-tolerance=12"], checks=[calibration_untouched]),
    Case("final_stored_constant_bad", "final", "Check Calibration", "Fatal",
         "Cal Failed: DAC0 Offset 2.500e+02", finished_constants={33: 250.0}),

    # The device going away, busy flash, a device too slow to answer.
    # The connection drops once, by request count: after the serial and MAC were written, in one
    # of the rows that follow them (the count moves a little whenever a test's traffic does).
    Case("cal_drop_mid_run", "cal", ("Check Calibration", "Vs and Current", "Vmux", "System Time",
                                     "Startup DAQ Settings", "Device Name",
                                     "Temperature Sensor"), "Fatal", "Comm Error: (1011)",
         device_faults=["drop-after=1680"],
         also={"Serial Number": ("Passed", Re(r"New Serial: \d+")),
               "Ethernet MAC": ("Passed", Re(r"MAC Written: .*")),
               "Update Calibration Log": ("Passed", "Data written"),
               "Report Test Results": ("Passed", Re(r"Sent (1[4-9]|20) results\. "))}),
    # Drops while the identity page is written: what the server allocated stays allocated.
    Case("cal_drop_during_serial_write", "cal", "Serial Number", "Fatal",
         "Failed to write SN (1011)", device_faults=["drop-after=1275"],
         also={"Report Test Results": ("Passed", "Sent 12 results. ")},
         checks=[serial_allocated_once]),
    Case("cal_drop_during_mac_write", "cal", "Ethernet MAC", "Fatal",
         "Write Failed: 0A.5D.C3.00.20.01", device_faults=["drop-after=1555"],
         also={"Serial Number": ("Passed", "New Serial: 520010002"),
               "Report Test Results": ("Passed", "Sent 13 results. ")}),
    # A first-family image restarts the device; this one stays away longer than the station waits.
    Case("cal_device_slow_to_restart", "cal", "Recovery Version", "Fatal", "Comm Error: (1011)",
         recovery_image="first-family", device_faults=["restart-down=60000"],
         also={"Load Recovery Image": ("Passed", "Recovery Image 1.0188 Loaded")}),
    Case("final_flash_busy_recovers", "final", "Recovery Version", "Passed", "0.6700",
         overall=PASSED, device_faults=["flash-busy=10"], others_pass=True),
    Case("final_flash_busy_gives_up", "final", "Recovery Version", "Fatal", "Comm Error: (2358)",
         device_faults=["flash-busy=11"],
         also={"Report Test Results": ("Passed", "Sent 9 results. ")}),
    Case("final_device_too_slow", "final", "Open Morvane", "Fatal", "Comm Error: (1010)",
         device_faults=["slow=100000"], extra_env={"BRX_TIMEOUT_MS": "300"}),
]

# Each case its own slot (loopback addresses), clear of the journey tests' slots from 240 on.
SLOTS = {case.name: 100 + i for i, case in enumerate(CASES)}
assert len(SLOTS) == len(CASES) and 100 + len(CASES) <= 240


# ---- running one case -----------------------------------------------------------------------

def matches(expected, text):
    if expected is None:
        return True
    if isinstance(expected, re.Pattern):
        return expected.fullmatch(text) is not None
    return expected == text


def show(expected):
    return f"/{expected.pattern}/" if isinstance(expected, re.Pattern) else repr(expected)


def prepare(case, bench, options):
    bench.start_server(options)
    bench.make_images(recovery=case.recovery_image == "good", web_pages=case.web_pages)
    if case.recovery_image == "bad":
        (bench.work / "K4recovery_10188.bin").write_bytes(b"MZ\x90\x00" + bytes(4096 * 2))
    elif case.recovery_image == "first-family":
        subprocess.run([bench.exe("tools", "image_builder", "k4-image"), "--out",
                        str(bench.work / "K4recovery_10188.bin"), "--id", "200058001",
                        "--image-version", "1.0218", "--body-size", str(4096 * 4),
                        "--seed", "5"],
                       check=True, capture_output=True)
    if case.finished():
        bench.make_finished_device(options, FINISHED_SERIAL, FINISHED_MAC)
        if case.finished_constants:
            values = list(NOMINAL_CONSTANTS)
            for index, value in case.finished_constants.items():
                values[index] = value
            write_flash(bench.state, CALIBRATION_IMAGE,
                        calibration_image(pro=options.profile == "k4pro", constants=values))
    before = {}
    if bench.state.exists():
        before = {"serial": stored_serial(bench.state), "mac": stored_mac(bench.state),
                  "calibration": read_flash(bench.state, CALIBRATION_IMAGE, 512)}
    bench.start_k4(options)
    if not before:
        before = {"serial": None, "mac": None, "calibration": b"\xff" * 512}
    cfg = bench.work / "ProvarK4.cfg"
    if case.config == "missing":
        cfg.unlink()
    elif case.config.startswith("without:"):
        key = case.config.split(":", 1)[1]
        lines = cfg.read_text().splitlines(keepends=True)
        kept = [line for line in lines if not line.startswith(key + ":")]
        assert len(kept) == len(lines) - 1, f"{key} not in the bench's configuration"
        cfg.write_text("".join(kept))
    return before


def check_rows(case, run):
    problems = []
    table = TABLES[case.station]
    rows = run.record.get("rows", [])
    names = [r["name"] for r in rows]
    if names != table:
        return [f"run table differs: {names}"]
    if isinstance(case.row, tuple):
        failing = [table.index(n) for n in case.row if rows[table.index(n)]["status"] != "Passed"]
        if not failing:
            return [f"none of {case.row} shows the fault"]
        target = min(failing)
    else:
        target = table.index(case.row)
    row = rows[target]
    if row["status"] != case.status or not matches(case.message, row["details"]):
        problems.append(f"{row['name']}: got {row['status']} {row['details']!r}, expected "
                        f"{case.status} {show(case.message)}")
    for i in range(target):
        if rows[i]["status"] not in RAN:
            problems.append(f"{rows[i]['name']} before the fault did not run: {rows[i]['status']}")
        elif rows[i]["status"] == "Fatal":
            problems.append(f"{rows[i]['name']} before the fault is Fatal: {rows[i]['details']!r}")
    resume = RESUME[case.station]
    if case.status == "Fatal" and target <= 2:
        # The first three rows stop the run: nothing after them runs or is skipped.
        for r in rows[target + 1:]:
            if r["status"] != "-":
                problems.append(f"{r['name']} after a stopping fault reads {r['status']}")
    elif case.status == "Fatal":
        for r in rows[target + 1:max(resume, target + 1)]:
            if r["status"] != "Skipped" or r["details"] != "Skipped":
                problems.append(f"{r['name']} should be Skipped, reads {r['status']} "
                                f"{r['details']!r}")
        for r in rows[max(resume, target + 1):]:
            if r["status"] not in RAN:
                problems.append(f"{r['name']} (resume rows) did not run: {r['status']}")
    else:
        for r in rows[target + 1:]:
            if r["status"] not in RAN:
                problems.append(f"{r['name']} after a non-fatal fault did not run: {r['status']}")
    if case.others_pass:
        for i, r in enumerate(rows):
            if i != target and r["status"] != "Passed":
                problems.append(f"{r['name']} should pass: {r['status']} {r['details']!r}")
    for name, (status, message) in case.also.items():
        r = rows[table.index(name)]
        if r["status"] != status or not matches(message, r["details"]):
            problems.append(f"{name}: got {r['status']} {r['details']!r}, expected {status} "
                            f"{show(message) if message is not None else '(any)'}")
    return problems


def check_data(case, run, bench):
    """Nothing given to the device or by the server is lost, whatever failed later."""
    problems = []
    rows = run.record.get("rows", [])
    by_name = {r["name"]: r for r in rows}
    dump = parse_dump(bench.server_dump()) if bench.db.exists() else {}

    # Serial number: what the row announced is in flash, in the record and on the server; the
    # server handed out nothing the station did not account for.
    serial_row = by_name.get("Serial Number", {})
    new_serial = re.fullmatch(r"New Serial: (\d+)", serial_row.get("details", ""))
    allocated = [int(f[0]) for f in dump.get("serial", [])]
    if len(set(allocated)) != len(allocated):
        problems.append(f"server allocated a serial twice: {allocated}")
    if new_serial:
        value = int(new_serial.group(1))
        if value not in allocated:
            problems.append(f"serial {value} reported but not kept by the server")
        if stored_serial(bench.state) != value:
            problems.append(f"serial {value} reported but flash holds {stored_serial(bench.state)}")
        if run.record.get("serial") != value:
            problems.append(f"run record serial {run.record.get('serial')} is not {value}")
    for value in allocated:
        if not (new_serial and int(new_serial.group(1)) == value) and not re.match(
                r"(Failed to write SN|SN System Failure)", serial_row.get("details", "")):
            problems.append(f"server allocated serial {value} that the station did not report")
    old_serial = re.fullmatch(r"Serial Number: (\d+)", serial_row.get("details", ""))
    if old_serial and stored_serial(bench.state) != int(old_serial.group(1)):
        problems.append("confirmed serial is not the one in flash")

    # MAC address, likewise.
    mac_row = by_name.get("Ethernet MAC", {})
    new_mac = re.fullmatch(r"MAC Written: ((?:[0-9A-F]{2}\.){5}[0-9A-F]{2})", mac_row.get(
        "details", ""))
    macs = [f[0] for f in dump.get("mac", [])]
    if new_mac:
        text = new_mac.group(1).replace(".", "")
        if text not in macs:
            problems.append(f"MAC {text} reported but not kept by the server")
        if stored_mac(bench.state) != int(text, 16):
            problems.append(f"MAC {text} reported but not in flash")
    for text in macs:
        if not (new_mac and new_mac.group(1).replace(".", "") == text) and not \
                mac_row.get("details", "").startswith("Write Failed: "):
            problems.append(f"server allocated MAC {text} that the station did not report")

    # The result upload holds the summaries of the rows that ran, up to the first that did not.
    report = by_name.get("Report Test Results", {})
    sent = re.fullmatch(r"Sent (\d+) results. ", report.get("details", ""))
    uploads = [u for u in dump.get("upload", []) if u[1] in ("test", "qtest")]
    if sent:
        limit = len(rows) - (2 if case.station == "cal" else 1)
        expected = 0
        while expected < limit and rows[expected]["status"] in RAN:
            expected += 1
        count = int(sent.group(1))
        if count != expected:
            problems.append(f"sent {count} results, {expected} rows had run")
        kind = "test" if case.station == "cal" else "qtest"
        if len(uploads) != 1 or uploads[0][1] != kind:
            problems.append(f"server holds result uploads {[u[:3] for u in uploads]}, "
                            f"expected one '{kind}'")
        else:
            upload = uploads[0]
            if upload[2] != str(run.record.get("serial", 0)):
                problems.append(f"upload names device {upload[2]}")
            stored = [(f[2], f[3], f[4]) for f in dump.get("row", []) if f[0] == upload[0]]
            given = [(r["name"], r["status"], r["details"]) for r in rows[:count]]
            if stored != given:
                problems.append(f"uploaded rows differ from the run's: {stored} vs {given}")
    elif uploads:
        problems.append(f"results uploaded though the row reads {report.get('details')!r}")

    cal_report = by_name.get("Report Calibraion", {})
    cal_uploads = [u for u in dump.get("upload", []) if u[1] == "cal"]
    if cal_report.get("details") == "Sent 43 cal points. ":
        if len(cal_uploads) != 1 or cal_uploads[0][6] != "43":
            problems.append(f"calibration upload not kept: {cal_uploads}")
    elif cal_uploads:
        problems.append("calibration uploaded though its row did not pass")

    # Flash records announced as written are there.
    flash_rows = [("Calibrate", "Cal Constants Written", CALIBRATION_IMAGE, None),
                  ("Save Manufacturing Info", "Data written", MANUFACTURING_RECORD,
                   b"K4 Manufacturing Info:\r\n"),
                  ("Update Calibration Log", "Data written", CALIBRATION_LOG,
                   b"K4 Calibration Info:\r\n")]
    for name, text, address, heading in flash_rows:
        if by_name.get(name, {}).get("details") == text:
            data = read_flash(bench.state, address, 64)
            if (heading and not data.startswith(heading)) or data[:1] == b"\xff":
                problems.append(f"{name} reported {text!r} but flash holds {data[:24]!r}")
    return problems


def run_case(build, case, keep=False, echo=False):
    """Runs one case on its own bench; returns (problems, seconds, bench root)."""
    bench = Bench(build, SLOTS[case.name], keep=keep)
    options = case.options()
    started = time.monotonic()
    problems = []
    run = None
    try:
        before = prepare(case, bench, options)
        run = bench.run_station(case.station, options, timeout=case.timeout, echo=echo)
        bench.stop_k4()
        if run.returncode != 0:
            problems.append(f"provar-{case.station} returned {run.returncode}")
        if not run.record:
            problems.append("no run record")
        elif not run.record.get("end"):
            problems.append("run record has no end")
        if run.overall != case.overall:
            problems.append(f"overall {run.overall!r}, expected {case.overall!r}")
        if f"Overall Result:           {case.overall}" not in run.final_table():
            problems.append("the final table does not show the overall result")
        if run.record:
            problems += check_rows(case, run)
            problems += check_data(case, run, bench)
            for check in case.checks:
                problems += check(case, run, bench, before)
    except Exception as error:  # a bench that would not start, a station that hung: the case fails
        problems.append(f"{type(error).__name__}: {error}")
    finally:
        bench.stop()
    seconds = time.monotonic() - started
    if run is not None and problems:
        problems.append("final table:\n" + run.final_table().replace("\r\n", "\n"))
    # A failing case leaves its bench folder (logs, flash, database) as evidence.
    if problems or keep:
        return problems, seconds, bench.root
    bench.cleanup()
    return problems, seconds, None


def find_case(name):
    for case in CASES:
        if case.name == name:
            return case
    return None


def main():
    here = Path(__file__).resolve().parent.parent
    parser = argparse.ArgumentParser(description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--build", default=str(here / "build"))
    parser.add_argument("--list", action="store_true", help="print the case names and exit")
    parser.add_argument("--case", action="append", default=[], help="run this case (repeatable)")
    parser.add_argument("--all", action="store_true", help="run every case")
    parser.add_argument("--jobs", type=int, default=1, help="cases at once with --all")
    parser.add_argument("--keep", action="store_true", help="keep the bench folders")
    parser.add_argument("--echo", action="store_true", help="show the station's console")
    args = parser.parse_args()

    if args.list:
        for case in CASES:
            print(case.name)
        return 0
    chosen = CASES if args.all else []
    for name in args.case:
        case = find_case(name)
        if case is None:
            print(f"unknown case {name}; --list shows them", file=sys.stderr)
            return 2
        chosen.append(case)
    if not chosen:
        parser.error("give --case NAME, --all or --list")

    def one(case):
        return case, run_case(args.build, case, keep=args.keep, echo=args.echo)

    failed = 0
    started = time.monotonic()
    with ThreadPoolExecutor(max_workers=max(1, args.jobs)) as pool:
        for case, (problems, seconds, root) in pool.map(one, chosen):
            verdict = "FAIL" if problems else "PASS"
            print(f"{verdict} {case.name} ({seconds:.1f} s)", flush=True)
            for problem in problems:
                print("    " + problem.replace("\n", "\n    "))
            if problems and root:
                print(f"    bench folder kept: {root}")
            failed += bool(problems)
    total = time.monotonic() - started
    print(f"{len(chosen) - failed} passed, {failed} failed ({total:.1f} s)")
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
