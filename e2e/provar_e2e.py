"""A bench on one machine: provar-server, k4-bench (device, jig, meter) and the station programs,
each a real process on loopback. Used by the end-to-end tests and by the main job."""

import contextlib
import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

SERVER_PORT = 5001
SOURCE = Path(__file__).resolve().parent.parent


def free_port(host="127.0.0.1"):
    with socket.socket() as s:
        s.bind((host, 0))
        return s.getsockname()[1]


class Service:
    """A background process that announces its endpoints on standard output."""

    def __init__(self, name, argv, env, cwd, log_path):
        self.name = name
        self.argv = argv
        self.lines = []
        self.log = open(log_path, "w")
        self.proc = subprocess.Popen(argv, env=env, cwd=cwd, stdout=subprocess.PIPE,
                                     stderr=self.log, stdin=subprocess.DEVNULL, text=True,
                                     start_new_session=True)
        self._cond = threading.Condition()
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.proc.stdout:
            self.log.write(line)
            self.log.flush()
            with self._cond:
                self.lines.append(line.rstrip("\n"))
                self._cond.notify_all()
        with self._cond:
            self._cond.notify_all()

    def wait_for(self, pattern, timeout=20.0):
        """Waits for a line matching pattern; returns the match."""
        regex = re.compile(pattern)
        deadline = time.monotonic() + timeout
        with self._cond:
            while True:
                for line in self.lines:
                    m = regex.search(line)
                    if m:
                        return m
                if self.proc.poll() is not None and not self._reader.is_alive():
                    raise RuntimeError(f"{self.name} exited ({self.proc.returncode}) before "
                                       f"'{pattern}'; see {self.log.name}")
                left = deadline - time.monotonic()
                if left <= 0:
                    raise TimeoutError(f"{self.name}: no '{pattern}' within {timeout}s")
                self._cond.wait(min(left, 0.2))

    def stop(self, sig=signal.SIGTERM, timeout=10.0):
        if self.proc.poll() is None:
            try:
                os.killpg(self.proc.pid, sig)
            except ProcessLookupError:
                pass
            try:
                self.proc.wait(timeout)
            except subprocess.TimeoutExpired:
                os.killpg(self.proc.pid, signal.SIGKILL)
                self.proc.wait()
        self._reader.join(timeout=2)
        self.log.close()
        return self.proc.returncode


@dataclass
class StationRun:
    station: str
    returncode: int
    output: str
    record: dict
    seconds: float

    def rows(self):
        return {r["name"]: r for r in self.record.get("rows", [])}

    @property
    def overall(self):
        return self.record.get("overall")

    def final_table(self):
        """The last table printed, as the operator sees it."""
        # The header line ("Provar 0.65, ProvarK4 1.21"), not a row such as "Connect to Provar
        # Server".
        headers = [m.start() for m in re.finditer(r"Provar \d+\.\d\d, ", self.output)]
        start = headers[-1] if headers else 0
        end = self.output.find("Press Enter key to contine", start)
        return self.output[start:end if end >= 0 else None]


@dataclass
class BenchOptions:
    profile: str = "k4pro"
    seed: int = 7
    jig: bool = True
    meter: bool = True
    device_faults: list = field(default_factory=list)
    meter_faults: list = field(default_factory=list)
    server: bool = True
    server_password_ok: bool = True
    time_scale: float = 0.02  # fast, yet leaves the meter and device threads real time
    wifi_dhcp: bool = False
    # Further environment of the station run (for example a shorter BRX_TIMEOUT_MS).
    extra_env: dict = field(default_factory=dict)


class NativeHome:
    """The station programs of the Linux build, started as they are."""

    name = "Linux"
    # How the station names a Ctrl-C in the running row ("Aborted (...)") and its notes.
    interrupt_name = "SIGINT"

    def __init__(self, build_dir):
        self.build = Path(build_dir).resolve()

    def missing(self):
        """Why this home cannot run a station here, or None."""
        return None

    def argv(self, station):
        return [str(self.build / "src" / "sequencer" / f"provar-{station}")]

    def prepare(self, env):
        """The environment of a station run as this home needs it; may set up the system."""
        return env


WINE = os.environ.get("WINE", "/usr/lib/wine/wine64")  # not on PATH with --no-install-recommends
WINE_RUN = SOURCE / "scripts" / "wine-run.sh"
WINE_PREFIX = SOURCE / "scripts" / "wine-prefix.sh"


def windows_path(path):
    """A Linux path as the Windows program names it: Wine's drive Z: is the Linux root."""
    return "Z:" + str(Path(path).resolve()).replace("/", "\\")


class WineHome:
    """The station programs of the Windows build (.exe), each started through scripts/wine-run.sh
    in the Wine prefix of the run (scripts/wine-prefix.sh: the one of `run`, else a shared one).
    The program runs inside the process wine-run.sh becomes, so a SIGINT to that process is the
    console's Ctrl-C event. The meter is on COM1, as on a station PC: the device the Linux run
    would take through PROVAR_COM1 is mapped to Wine's COM1 instead."""

    name = "Windows (Wine)"
    interrupt_name = "Ctrl-C"

    def __init__(self, windows_build_dir):
        self.build = Path(windows_build_dir).resolve()
        self.com1 = None  # what COM1 is mapped to in the prefix now

    def exe(self, station):
        return self.build / "src" / "sequencer" / f"provar-{station}.exe"

    def missing(self):
        if not os.access(WINE, os.X_OK):
            return f"no Wine ({WINE}; scripts/install-deps.sh installs it)"
        for station in ("cal", "final"):
            if not self.exe(station).is_file():
                return (f"no Windows build: {self.exe(station)} is missing (cmake -S . -B "
                        f"{self.build} -G Ninja -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64.cmake "
                        "and build it)")
        return None

    def argv(self, station):
        return [str(WINE_RUN), str(self.exe(station))]

    def map_com1(self, device):
        if device != self.com1:
            subprocess.run([str(WINE_PREFIX), "port", "COM1", device], check=True,
                           stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
            self.com1 = device

    def prepare(self, env):
        com1 = env.pop("PROVAR_COM1", None)
        if com1:
            self.map_com1(com1)
        if env.get("PROVAR_RECORDS_DIR", "").startswith("/"):
            env["PROVAR_RECORDS_DIR"] = windows_path(env["PROVAR_RECORDS_DIR"])
        return env


# The login line the stations send (their compiled-in code and password).
STATION_LOGIN = b"ID ProvarK4 0.65 QRZW:00001702 PW:5E71C3A9\r\n"


def exchange_line(s, line):
    """Sends one line to the server and returns its answer line (bytes; shorter when the server
    closed first)."""
    s.sendall(line)
    answer = b""
    while not answer.endswith(b"\n"):
        chunk = s.recv(64)
        if not chunk:
            break
        answer += chunk
    return answer


# A password the station does not send: a server started with it refuses the station's login.
REFUSING_PASSWORD = "0BADC0DE"


class Bench:
    """One bench: its own state folder, loopback addresses and ports (safe to run in parallel)."""

    def __init__(self, build_dir, slot, root=None, keep=False, home=None):
        self.build = Path(build_dir).resolve()
        # Where the station programs come from (the bench's own programs always from build_dir).
        self.home = home or NativeHome(build_dir)
        self.slot = slot  # distinct per parallel case: picks the loopback addresses
        self.root = Path(root or tempfile.mkdtemp(prefix=f"provar-bench-{slot}-"))
        self.root.mkdir(parents=True, exist_ok=True)
        self.keep = keep
        self.state = self.root / "device-state"
        self.work = self.root / "station"
        self.records = self.root / "records"
        self.db = self.root / "provar.sqlite"
        self.work.mkdir(exist_ok=True)
        a, b = 1 + slot // 200, 10 + slot % 200
        self.server_ip = f"127.{a}.{b}.1"
        self.eth_ip = f"127.{a}.{b}.11"
        self.wifi_ip = f"127.{a}.{b}.12"
        self.tcp_port = 5502
        self.time_origin_ms = int(time.time() * 1000)
        self.server = None
        self.http = None           # "address:port": the server also serves its dashboard there
        self.dashboard_url = None  # where it does, once started
        self.k4 = None
        self.usb = None
        self.meter_path = None

    # -- programs ---------------------------------------------------------------------------
    def exe(self, *parts):
        return str(self.build.joinpath(*parts))

    def start_server(self, options=None):
        """Starts provar-server as options ask: not at all when options.server is false (a server
        that is down), refusing the station's login when options.server_password_ok is false."""
        if options is not None and not options.server:
            return
        argv = [self.exe("testserver", "provar-server"), "serve", "--db", str(self.db),
                "--listen", self.server_ip, "--port", str(SERVER_PORT)]
        if options is not None and not options.server_password_ok:
            argv += ["--config", str(self.refusing_config())]
        if self.http:
            argv += ["--http", self.http]
        self.server = Service("provar-server", argv, self.env(BenchOptions()), self.root,
                              self.root / "provar-server.log")
        self.server.wait_for(r"^LISTEN ")
        if self.http:
            self.dashboard_url = self.server.wait_for(r"^HTTP (\S+)").group(1)

    def log_in_once(self, timeout=30.0):
        """Logs in to the running server as the stations do and returns the seconds the answer
        took. The server checks a station's password against its Argon2id hash once, at the
        station's first login after the server started; a server that has been up for a while
        has done that long ago."""
        started = time.monotonic()
        with socket.create_connection((self.server_ip, SERVER_PORT), timeout=timeout) as s:
            answer = exchange_line(s, STATION_LOGIN)
        if not answer.startswith(b"200"):
            raise RuntimeError(f"the server refused the stations' login: {answer!r}")
        return time.monotonic() - started

    def refusing_config(self):
        """A server configuration whose one station has a password the station does not send."""
        hashed = subprocess.run([self.exe("testserver", "provar-server"), "hash-password"],
                                input=REFUSING_PASSWORD + "\n", capture_output=True, text=True,
                                timeout=60, check=True).stdout.strip()
        path = self.root / "refusing-server.toml"
        path.write_text(f'[[station]]\ncode = "00001702"\npassword_hash = "{hashed}"\n')
        return path

    def start_k4(self, options):
        argv = [self.exe("bench", "k4", "host", "k4-bench"), "--state", str(self.state),
                "--usb", "127.0.0.1:0", "--profile", options.profile, "--seed",
                str(options.seed), "--eth-ip", self.eth_ip, "--wifi-ip", self.wifi_ip,
                "--tcp-port", str(self.tcp_port), "--station-config",
                str(self.work / "ProvarK4.cfg")]
        if options.wifi_dhcp:
            argv.append("--station-config-wifi-dhcp")
        argv += ["--jig"] if options.jig else ["--no-jig"]
        if options.meter and options.jig:
            argv += ["--meter"]
        for f in options.device_faults:
            argv += ["--fault", f]
        for f in options.meter_faults:
            argv += ["--meter-fault", f]
        env = self.env(options)
        self.k4 = Service("k4-bench", argv, env, self.root, self.root / "k4-bench.log")
        self.usb = self.k4.wait_for(r"^LISTEN usb (\S+)").group(1)
        # The station's configuration file is written, and the network interfaces listen, only
        # after the USB endpoint: wait for them too, or a run may start without them.
        self.k4.wait_for(r"^LISTEN wifi ")
        if options.meter and options.jig:
            self.meter_path = self.k4.wait_for(r"^METER (\S+)").group(1)
        else:
            self.meter_path = str(self.root / "no-meter-here")

    def make_images(self, recovery=True, web_pages=True, recovery_version=10188):
        tool = self.exe("tools", "image_builder", "k4-image")
        if recovery:
            subprocess.run([tool, "--out", str(self.work / f"K4recovery_{recovery_version}.bin"),
                            "--id", "200058021", "--image-version", "0.6700", "--body-size",
                            str(4096 * 8), "--seed", "3"], check=True, capture_output=True)
        if web_pages:
            data = bytes((i * 7 + 3) % 251 for i in range(40_001))
            (self.work / "PackedWebPages_v12.bin").write_bytes(data)

    def env(self, options):
        env = os.environ.copy()
        env["PROVAR_TIME_SCALE"] = str(options.time_scale)
        env["PROVAR_TIME_ORIGIN"] = str(self.time_origin_ms)
        env["BRX_TCP_PORT"] = str(self.tcp_port)
        env["PROVAR_SERVER_ADDRESS"] = self.server_ip
        env["PROVAR_RECORDS_DIR"] = str(self.records)
        env["PROVAR_NO_WINDOW"] = "1"
        if self.usb:
            env["BRX_USB"] = self.usb
        if self.meter_path:
            env["PROVAR_COM1"] = self.meter_path
        env.update({k: str(v) for k, v in options.extra_env.items()})
        return env

    def start_station(self, station, options, **popen):
        """Starts provar-<station> from the bench's station home, in the station's folder."""
        return subprocess.Popen(self.home.argv(station), cwd=self.work,
                                env=self.home.prepare(self.env(options)),
                                start_new_session=True, **popen)

    def run_station(self, station, options, timeout=240, echo=False):
        """Runs provar-<station> to its end and collects its console output and run record."""
        before = set(self.records.glob("*.json")) if self.records.exists() else set()
        # Without echo the console goes to a file, read once the run is over: a reader woken by
        # every console write would compete with the station and the bench for the processor,
        # and the journey benchmark would time this harness rather than the station.
        captured = None if echo else tempfile.TemporaryFile()
        started = time.monotonic()
        proc = self.start_station(station, options, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE if echo else captured,
                                  stderr=subprocess.STDOUT)
        chunks = []

        def pump():
            while True:
                data = proc.stdout.read1(65536)
                if not data:
                    break
                chunks.append(data)
                os.write(1, data)

        reader = threading.Thread(target=pump, daemon=True) if echo else None
        if reader:
            reader.start()
        try:
            proc.stdin.write(b"\n")
            proc.stdin.close()
        except BrokenPipeError:
            pass
        # A blocking wait sees the exit the moment it happens (a wait with a time-out polls, up
        # to 50 ms late, and the journey benchmark reads this time); a timer ends an overlong run.
        expired = threading.Event()

        def expire():
            expired.set()
            with contextlib.suppress(ProcessLookupError):
                os.killpg(proc.pid, signal.SIGKILL)

        timer = threading.Timer(timeout, expire)
        timer.start()
        try:
            proc.wait()
        except BaseException:
            # Interrupted (Ctrl-C): nothing of the bench may be left running.
            os.killpg(proc.pid, signal.SIGKILL)
            proc.wait()
            raise
        finally:
            timer.cancel()
        seconds = time.monotonic() - started
        if reader:
            reader.join(2 if expired.is_set() else 5)
        else:
            captured.seek(0)
            chunks.append(captured.read())
            captured.close()
        if expired.is_set():
            raise TimeoutError(f"provar-{station} did not end within {timeout}s")
        output = b"".join(chunks).decode("latin-1")
        after = set(self.records.glob("*.json")) if self.records.exists() else set()
        new = sorted(after - before, key=lambda p: p.stat().st_mtime)
        record = json.loads(new[-1].read_text()) if new else {}
        return StationRun(station, proc.returncode, output, record, seconds)

    def make_finished_device(self, options, serial, mac, calibration=True):
        """Leaves in the state folder a device as the calibration station hands it on: its serial
        and MAC records and (optionally) nominal calibration constants. The bench must not be
        running; the device is created by one short start of k4-bench."""
        if self.k4:
            raise RuntimeError("make_finished_device needs the device stopped")
        # The device's faults are given at its creation too: some of them shape what a fresh
        # device holds (the recovery version of its info page, for example).
        self.start_k4(BenchOptions(profile=options.profile, seed=options.seed, jig=False,
                                   meter=False, time_scale=options.time_scale,
                                   device_faults=list(options.device_faults)))
        self.stop_k4()
        write_flash(self.state, SERIAL_RECORD, serial_record(serial))
        write_flash(self.state, MAC_RECORD, mac_record(mac))
        if calibration:
            write_flash(self.state, CALIBRATION_IMAGE,
                        calibration_image(pro=options.profile == "k4pro"))

    def server_dump(self):
        out = subprocess.run([self.exe("testserver", "provar-server"), "dump", "--db",
                              str(self.db)], capture_output=True, text=True, check=True)
        return out.stdout

    def stop_k4(self):
        if self.k4:
            code = self.k4.stop()
            self.k4 = None
            self.usb = None
            return code
        return None

    def stop(self):
        self.stop_k4()
        if self.server:
            self.server.stop()
            self.server = None

    def cleanup(self):
        self.stop()
        if not self.keep:
            shutil.rmtree(self.root, ignore_errors=True)


# -- the device's flash, as the bench keeps it ----------------------------------------------------
PAGE = 4096


def read_flash(state_folder, address, length):
    """Bytes of the device's flash from its state folder (the flash image k4-bench keeps)."""
    with open(Path(state_folder) / "flash" / "image.bin", "rb") as image:
        image.seek(address)
        return image.read(length)


def write_flash(state_folder, address, data):
    """Puts bytes into the device's flash in its state folder, as a programmer on the bench
    would (no erase rule); only while k4-bench is stopped (by a signal: a stopped bench leaves
    no journal record that its next start would apply over these bytes)."""
    with open(Path(state_folder) / "flash" / "image.bin", "r+b") as image:
        image.seek(address)
        image.write(bytes(data))


# Flash records of the device (addresses and layouts as the station writes them).
SERIAL_RECORD = 0x3C3000
MAC_RECORD = 0x3C3014
CALIBRATION_IMAGE = 0x3C4000
MANUFACTURING_RECORD = 0x3C6000
CALIBRATION_LOG = 0x3C7000
SERIAL_MARKER = 0x7DE1BE08

# Nominal calibration constants, in the order of the station's constant table.
NOMINAL_CONSTANTS = [
    0.00031580578, -0.0003158058, 33523.0, -10.586956522,
    3.1580578e-05, -3.15806e-05, 33523.0, -1.0586956522,
    3.158058e-06, -3.1581e-06, 33523.0, -0.1058695652,
    3.15806e-07, -3.158e-07, 33523.0, -0.0105869565,
] * 2 + [13200.0, 100.0, 13200.0, 100.0, -92.6, 467.6, 1e-05, 0.0002, 1.5e-08]


def serial_record(serial):
    return struct.pack("<II", SERIAL_MARKER, 0) + struct.pack("<I", serial)


def stored_serial(state_folder):
    """The serial in the device's flash record, or None when there is no record."""
    rec = read_flash(state_folder, SERIAL_RECORD, 12)
    if rec[8:12] == b"\xff" * 4:
        return None
    marker, zero, serial = struct.unpack("<III", rec)
    return serial if marker == SERIAL_MARKER and zero == 0 else None


def mac_record(mac):
    return b"\x00\x00" + mac.to_bytes(6, "big")


def stored_mac(state_folder):
    """The MAC in the device's flash record (an int), or None when there is no record."""
    rec = read_flash(state_folder, MAC_RECORD, 8)
    if rec[2:8] == b"\xff" * 6:
        return None
    return int.from_bytes(rec[2:8], "big")


def calibration_image(pro=True, constants=None):
    """512 bytes: 128 big-endian single-precision words; the HR words are zero on a K4."""
    values = list(constants or NOMINAL_CONSTANTS)
    words = [0.0 if (16 <= j < 32 and not pro) else v for j, v in enumerate(values)]
    words += [0.0] * (128 - len(words))
    return b"".join(struct.pack(">f", w) for w in words)


def parse_dump(text):
    """provar-server dump output: lists of tab-separated records by kind."""
    kinds = {}
    for line in text.splitlines():
        if not line.strip():
            continue
        fields = line.split("\t")
        kinds.setdefault(fields[0], []).append(fields[1:])
    return kinds


# -- PostgreSQL ---------------------------------------------------------------------------
def psql(uri, sql):
    subprocess.run(["psql", "-X", "-q", "-v", "ON_ERROR_STOP=1", "-d", uri, "-c", sql],
                   check=True, capture_output=True, timeout=60)


def with_database(uri, name):
    """The cluster URI with another database name in its path."""
    head, sep, query = uri.partition("?")
    scheme, _, rest = head.partition("://")
    authority = rest.partition("/")[0]
    return f"{scheme}://{authority}/{name}{sep}{query}"


@contextlib.contextmanager
def postgres_database(prefix="provar_e2e"):
    """A fresh database in the cluster PROVAR_TEST_PG_URI names (scripts/with-postgres.sh), as a
    URI for --db; dropped afterwards."""
    cluster = os.environ["PROVAR_TEST_PG_URI"]
    name = f"{prefix}_{os.getpid()}"
    psql(cluster, f"DROP DATABASE IF EXISTS {name}")
    psql(cluster, f"CREATE DATABASE {name}")
    try:
        yield with_database(cluster, name)
    finally:
        psql(cluster, f"DROP DATABASE IF EXISTS {name} WITH (FORCE)")
