"""Building blocks for end-to-end tests of the real kestrova executable.

Everything here drives the program the way a user or a remote client does:
a settings.ini written before the start, its TCP line protocol, its files,
SIGTERM to shut it down.  Sound comes from a private PulseAudio daemon whose
null sinks' monitors ALSA's pulse plugin offers as capture PCMs, so that
PortAudio inside the program sees named capture devices without hardware.

Runs on Debian's /usr/bin/python3 with the standard library; the audio
helpers at the bottom need python3-numpy, the browser python3-selenium.

Process hygiene: every child is started from the calling thread with a
parent-death signal, so a harness killed outright (a CTest time-out) takes
its daemon, players and program with it; start children from the main
thread, because the signal fires when the creating thread ends.  Every
class is a context manager and stops what it started on every way out.
"""

from __future__ import annotations

import contextlib
import ctypes
import os
import re
import shutil
import signal
import socket
import subprocess
import threading
import time
import wave
from pathlib import Path

PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)


def _die_with_parent(sig: int = signal.SIGKILL):
    def hook():
        _libc.prctl(PR_SET_PDEATHSIG, int(sig), 0, 0, 0)
        # Own process group, so that a terminal's Ctrl-C reaches only the
        # harness, which then shuts the children down in order.
        os.setpgid(0, 0)

    return hook


def spawn(args, *, env=None, cwd=None, stdin=None, stdout=None, stderr=None,
          death_signal=signal.SIGKILL):
    """Popen whose child dies with the harness."""
    return subprocess.Popen(
        [str(a) for a in args], env=env, cwd=cwd,
        stdin=stdin if stdin is not None else subprocess.DEVNULL,
        stdout=stdout if stdout is not None else subprocess.DEVNULL,
        stderr=stderr if stderr is not None else subprocess.DEVNULL,
        preexec_fn=_die_with_parent(death_signal))


def stop_process(proc: subprocess.Popen | None, sig=signal.SIGTERM, timeout=10.0):
    """Signal, wait up to `timeout`, then SIGKILL. Returns the exit status."""
    if proc is None:
        return None
    if proc.poll() is None:
        with contextlib.suppress(ProcessLookupError):
            proc.send_signal(sig)
        try:
            proc.wait(timeout)
        except subprocess.TimeoutExpired:
            with contextlib.suppress(ProcessLookupError):
                proc.kill()
            proc.wait(10)
    return proc.returncode


def wait_until(predicate, timeout, interval=0.05, what="condition"):
    deadline = time.monotonic() + timeout
    while True:
        value = predicate()
        if value:
            return value
        if time.monotonic() >= deadline:
            raise TimeoutError(f"{what} not met within {timeout} s")
        time.sleep(interval)


def missing_tools(tools) -> list[str]:
    return [t for t in tools if shutil.which(t) is None]


def alsa_pulse_plugin_present() -> bool:
    return any(Path("/usr/lib").glob("*/alsa-lib/libasound_module_pcm_pulse.so"))


def free_tcp_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def make_access_code(length=21) -> str:
    import secrets
    alphabet = "abcdefghijklmnopqrstuvwxyz0123456789"
    return "".join(secrets.choice(alphabet) for _ in range(length))


# --------------------------------------------------------------- PulseAudio

class PulseAudio:
    """A private PulseAudio daemon with null sinks, one capture PCM per sink.

    `sinks` maps a sink name to its sample rate.  The capture PCM of a sink
    has the sink's own name (an ~/.asoundrc entry on the sink's monitor), so
    PortAudio lists it under that name; with `alsa_pcms=False` there is no
    ~/.asoundrc, and the monitors are reached as PulseAudio sources only.
    `env` is the environment in which clients (paplay, the program) find
    this daemon and nothing else.
    """

    def __init__(self, sinks: dict[str, int], root: Path, alsa_pcms: bool = True):
        self.sinks = dict(sinks)
        self.alsa_pcms = alsa_pcms
        self.root = Path(root)
        self.proc = None
        self.players: list[subprocess.Popen] = []
        home = self.root / "home"
        run = self.root / "run"
        self.log = self.root / "pulse.log"
        env = {k: v for k, v in os.environ.items() if k not in (
            "PULSE_SINK", "PULSE_SOURCE", "PULSE_COOKIE", "ALSA_CONFIG_PATH",
            "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY")}
        env.update(HOME=str(home), XDG_RUNTIME_DIR=str(run),
                   XDG_CONFIG_HOME=str(home / ".config"),
                   PULSE_RUNTIME_PATH=str(run / "pulse"),
                   PULSE_SERVER=f"unix:{run / 'pulse' / 'native'}")
        self.env = env

    def start(self, timeout=15.0):
        home = Path(self.env["HOME"])
        run = Path(self.env["XDG_RUNTIME_DIR"])
        (home / ".config" / "pulse").mkdir(parents=True, exist_ok=True)
        (run / "pulse").mkdir(parents=True, exist_ok=True)
        run.chmod(0o700)
        (run / "pulse").chmod(0o700)
        (home / ".config" / "pulse" / "client.conf").write_text("autospawn = no\n")
        if self.alsa_pcms:
            (home / ".asoundrc").write_text("".join(
                f'pcm.{name} {{\n    type pulse\n    device "{name}.monitor"\n}}\n'
                for name in self.sinks))
        args = ["pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n",
                "--use-pid-file=no", f"--log-target=file:{self.log}",
                "--load=module-native-protocol-unix"]
        for name, rate in self.sinks.items():
            args.append(f"--load=module-null-sink sink_name={name} rate={rate} channels=2")
        self.proc = spawn(args, env=self.env)

        def up():
            if self.proc.poll() is not None:
                raise RuntimeError(f"pulseaudio exited ({self.proc.returncode}): {self.log_text()}")
            return subprocess.run(["pactl", "info"], env=self.env, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=5).returncode == 0

        wait_until(up, timeout, 0.1, "pulseaudio answering")
        return self

    def log_text(self) -> str:
        try:
            return self.log.read_text(errors="replace")[-4000:]
        except OSError:
            return ""

    def play(self, sink: str, wav: Path) -> subprocess.Popen:
        """Starts playing a stereo file into a sink in real time."""
        p = spawn(["paplay", "-d", sink, str(wav)], env=self.env, stderr=subprocess.PIPE)
        self.players.append(p)
        return p

    def stop(self):
        for p in self.players:
            stop_process(p, signal.SIGKILL, 5)
        self.players.clear()
        stop_process(self.proc, signal.SIGTERM, 5)
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# --------------------------------------------------------------- Xvfb

class Xvfb:
    """A private X server, for when the window must be real and clickable."""

    def __init__(self, size="1024x768x24"):
        self.size = size
        self.proc = None
        self.display = None

    def start(self, timeout=15.0):
        r, w = os.pipe()
        self.proc = subprocess.Popen(
            ["Xvfb", "-displayfd", str(w), "-screen", "0", self.size, "-nolisten", "tcp",
             "-noreset"], pass_fds=(w,), stdin=subprocess.DEVNULL,
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            preexec_fn=_die_with_parent())
        os.close(w)
        try:
            import select
            data = b""
            deadline = time.monotonic() + timeout
            while not data.endswith(b"\n"):
                left = deadline - time.monotonic()
                if left <= 0 or not select.select([r], [], [], left)[0]:
                    raise TimeoutError("Xvfb did not report its display")
                chunk = os.read(r, 64)
                if not chunk:
                    raise RuntimeError("Xvfb exited")
                data += chunk
        finally:
            os.close(r)
        self.display = ":" + data.decode().strip()
        return self

    def env(self, base: dict) -> dict:
        env = dict(base)
        env["DISPLAY"] = self.display
        env.pop("QT_QPA_PLATFORM", None)
        return env

    def stop(self):
        stop_process(self.proc, signal.SIGTERM, 5)
        self.proc = None

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# --------------------------------------------------------------- settings.ini

def channel_settings(name, device, side, **keys) -> dict:
    """One channel's keys as they stand in its settings section."""
    c = {"name": name, "device-name": device, "info": " ", "stereo-chan": side, "recVox": 1,
         "level": -30, "timeOn": 2, "timeOff": 20, "removeSilence": 1, "path": "Records",
         "prefix": "", "suffix": "", "addDate": 1, "recMode": 0, "mp3BitRate": 24,
         "preRecTime": 200, "minDuration": 20}
    c.update(keys)
    return c


def write_settings(path: Path, *, devices, channels, port, access_code, remote_enabled=True,
                   max_conn=10, window=(0, 0, 590, 238)):
    """devices: [(name, sampleRate, gainL, gainR)]; channels: [channel_settings(...)];
    window: (top, left, width, height)."""
    top, left, width, height = window
    lines = ["[mainForm]", f"top={top}", f"left={left}", f"width={width}", f"height={height}",
             "", "[remoteCtl]", f"enable={int(remote_enabled)}", f"port={port}",
             f"maxConn={max_conn}", f"accessCode={access_code}", "", "[devices]"]
    lines += [f"name{i}={d[0]}" for i, d in enumerate(devices)]
    for i, (name, rate, gain_l, gain_r) in enumerate(devices):
        lines += ["", f"[device-{i}]", f"sampleRate={rate}", f"gainL={gain_l}", f"gainR={gain_r}"]
    lines += ["", "[channels]"] + [f"index{i}={i}" for i in range(len(channels))]
    for i, c in enumerate(channels):
        lines += ["", f"[channel-{i}]"] + [f"{k}={v}" for k, v in c.items()]
    Path(path).write_text("\n".join(lines) + "\n", encoding="utf-8")


def read_settings(path: Path) -> dict[str, dict[str, str]]:
    """Sections and keys folded to lower case, values as written."""
    result: dict[str, dict[str, str]] = {}
    section = None
    for raw in Path(path).read_text(encoding="utf-8").splitlines():
        line = raw.strip()
        if not line or line.startswith(";") or line.startswith("#"):
            continue
        m = re.fullmatch(r"\[(.*)\]", line)
        if m:
            section = result.setdefault(m.group(1).strip().lower(), {})
        elif section is not None and "=" in raw:
            key, value = raw.split("=", 1)
            section[key.strip().lower()] = value
    return result


def settings_channel(settings: dict, name: str) -> dict[str, str] | None:
    """The section of the channel called `name`, following "channels"."""
    for _, n in settings.get("channels", {}).items():
        sect = settings.get(f"channel-{n.strip()}", {})
        if sect.get("name") == name:
            return sect
    return None


# --------------------------------------------------------------- the program

class Kestrova:
    """The real program in a working folder of its own.

    Without `display` it draws off screen (QT_QPA_PLATFORM=offscreen); with
    one (an Xvfb display name) it opens a real window there. With
    `headless` it runs as a service does (--headless), with neither a
    display nor a Qt platform in its environment.
    """

    def __init__(self, exe: Path, workdir: Path, env: dict, display: str | None = None,
                 headless: bool = False):
        self.exe = Path(exe)
        self.workdir = Path(workdir)
        self.env = dict(env)
        self.args = ["--headless"] if headless else []
        if headless:
            self.env.pop("DISPLAY", None)
            self.env.pop("WAYLAND_DISPLAY", None)
            self.env.pop("QT_QPA_PLATFORM", None)
        elif display:
            self.env["DISPLAY"] = display
            self.env.pop("QT_QPA_PLATFORM", None)
        else:
            self.env["QT_QPA_PLATFORM"] = "offscreen"
        self.proc = None
        self.stdout = self.workdir / "kestrova.stdout"
        self.stderr = self.workdir / "kestrova.stderr"
        self.started_at = None

    @property
    def pid(self):
        return self.proc.pid if self.proc else None

    def start(self):
        self.workdir.mkdir(parents=True, exist_ok=True)
        with open(self.stdout, "wb") as out, open(self.stderr, "wb") as err:
            self.proc = spawn([self.exe, *self.args], env=self.env, cwd=self.workdir, stdout=out, stderr=err,
                              death_signal=signal.SIGTERM)
        self.started_at = time.monotonic()
        return self

    def running(self) -> bool:
        return self.proc is not None and self.proc.poll() is None

    def wait_listening(self, port, timeout=30.0):
        """Waits until the remote-control port takes connections."""
        def listening():
            if not self.running():
                raise RuntimeError(f"kestrova exited early ({self.proc.returncode}): "
                                   f"{self.stderr_text()}")
            with socket.socket() as s:
                s.settimeout(1)
                return s.connect_ex(("127.0.0.1", port)) == 0
        wait_until(listening, timeout, 0.1, f"kestrova listening on {port}")

    def stop(self, timeout=30.0, sig=signal.SIGTERM):
        """Shuts it down (SIGTERM: clean, files finished, settings saved).
        Returns the exit status; a negative one is the killing signal."""
        return stop_process(self.proc, sig, timeout)

    def kill(self):
        return stop_process(self.proc, signal.SIGKILL, 10)

    def stderr_text(self) -> str:
        try:
            return self.stderr.read_text(errors="replace")[-4000:]
        except OSError:
            return ""

    # Figures from /proc, for the long runs.
    def rss_kib(self) -> int:
        for line in Path(f"/proc/{self.pid}/status").read_text().splitlines():
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
        raise RuntimeError("no VmRSS")

    def cpu_seconds(self) -> float:
        """User plus system time of every thread so far."""
        stat = Path(f"/proc/{self.pid}/stat").read_text()
        fields = stat[stat.rindex(")") + 2:].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# --------------------------------------------------------------- file watcher

class FileWatcher:
    """Brackets the wall-clock time at which each file whose name ends with
    `suffix` came into being under `root`: `seen[path]` is (before, after),
    the start of the last look that may have missed it and the end of the
    look that found it.  Looks every `interval` seconds from a thread that
    only reads the folder."""

    def __init__(self, root: Path, suffix=".tmp", interval=0.05):
        self.root = Path(root)
        self.suffix = suffix
        self.interval = interval
        self.seen: dict[str, tuple[float, float]] = {}
        self._stop = threading.Event()
        self._thread = threading.Thread(target=self._run, daemon=True)

    def _run(self):
        previous = time.time()
        while not self._stop.is_set():
            began = time.time()
            found = [os.path.join(folder, name) for folder, _, files in os.walk(self.root)
                     for name in files if name.endswith(self.suffix)]
            ended = time.time()
            for path in found:
                self.seen.setdefault(path, (previous, ended))
            previous = began
            self._stop.wait(self.interval)

    def start(self):
        self._thread.start()
        return self

    def stop(self):
        self._stop.set()
        self._thread.join(10)

    def __enter__(self):
        return self.start()

    def __exit__(self, *exc):
        self.stop()


# --------------------------------------------------------------- remote client

class RemoteClient:
    """A client of the remote-control protocol: request lines end with CR,
    replies with CR LF.  Failed commands get no reply, so every read has a
    time-out and a missing reply reads as None; `eof` tells a connection
    the program closed from a reply that did not come.  `source` is the
    local address to connect from (any loopback address will do)."""

    def __init__(self, port, host="127.0.0.1", timeout=5.0, source: str | None = None):
        self.sock = socket.create_connection((host, port), timeout=timeout,
                                             source_address=(source, 0) if source else None)
        self.buffer = b""
        self.transcript: list[str] = []
        self.eof = False

    def send_line(self, text: str):
        self.transcript.append("> " + text)
        self.sock.sendall(text.encode("utf-8") + b"\r")

    def read_line(self, timeout=3.0) -> str | None:
        """One reply line without its CR LF; None on time-out or close."""
        deadline = time.monotonic() + timeout
        while b"\r\n" not in self.buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                return None
            self.sock.settimeout(left)
            try:
                chunk = self.sock.recv(4096)
            except socket.timeout:
                return None
            if not chunk:
                self.eof = True
                return None
            self.buffer += chunk
        line, self.buffer = self.buffer.split(b"\r\n", 1)
        text = line.decode("utf-8", errors="replace")
        self.transcript.append("< " + text)
        return text

    def command(self, text: str, timeout=3.0) -> str | None:
        """A command with a one-line reply ("OK"); None when none came."""
        self.send_line(text)
        return self.read_line(timeout)

    def listing(self, text: str, timeout=3.0) -> list[str] | None:
        """A command whose reply ends with "+++END"."""
        self.send_line(text)
        lines = []
        while True:
            line = self.read_line(timeout)
            if line is None:
                return None
            if line == "+++END":
                return lines
            lines.append(line)

    def login(self, code: str) -> bool:
        return self.command(code) == "OK"

    def closed_by_peer(self, timeout=2.0) -> bool:
        self.sock.settimeout(timeout)
        try:
            return self.sock.recv(1) == b""
        except socket.timeout:
            return False
        except OSError:
            return True

    def close(self):
        with contextlib.suppress(OSError):
            self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def quoted(*fields) -> str:
    return " ".join(f'"{f}"' for f in fields)


# --------------------------------------------------------------- a browser

class Chromium:
    """Headless Chromium driven through Selenium (python3-selenium), for the
    web page. chromedriver is a child of the harness like the rest; Chromium
    runs as root without its sandbox, plays sound into the sink `sink` of
    the daemon that `env` reaches, and saves downloads in root/downloads."""

    def __init__(self, root: Path, env: dict, sink: str = "speakers", size=(1280, 900)):
        from selenium import webdriver

        self.downloads = root / "downloads"
        self.downloads.mkdir()
        port = free_tcp_port()
        # Russian, as at a dispatch desk: dates in the page's fields read
        # дд.мм.гггг (chromium-l10n has the words).
        env = dict(env, PULSE_SINK=sink, LANGUAGE="ru")
        with open(root / "chromedriver.log", "wb") as driver_log:
            self.driver_proc = spawn(["chromedriver", f"--port={port}", "--allowed-ips=127.0.0.1"], env=env,
                                     stdout=driver_log, stderr=subprocess.STDOUT)
        # chromedriver dies with the harness; Chromium, its child, is made
        # to die with chromedriver, so that a harness killed outright (a
        # CTest time-out) leaves no browser behind.
        launcher = root / "chromium-launcher"
        launcher.write_text('#!/bin/sh\nexec setpriv --pdeathsig KILL /usr/bin/chromium "$@"\n')
        launcher.chmod(0o755)
        options = webdriver.ChromeOptions()
        options.binary_location = str(launcher)
        for arg in ["--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                    "--no-first-run", "--disable-extensions", "--disable-background-networking",
                    "--disable-component-update", "--disable-sync", f"--window-size={size[0]},{size[1]}",
                    "--autoplay-policy=no-user-gesture-required", "--lang=ru-RU", "--disable-crash-reporter",
                    f"--user-data-dir={root / 'chromium'}"]:
            options.add_argument(arg)
        options.add_experimental_option("prefs", {"download.default_directory": str(self.downloads),
                                                  "download.prompt_for_download": False})
        options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        try:
            wait_until(lambda: self._listening(port), 20, 0.1, "chromedriver listening")
            self.driver = webdriver.Remote(command_executor=f"http://127.0.0.1:{port}", options=options)
        except BaseException:
            stop_process(self.driver_proc)
            raise
        self.driver.set_script_timeout(20)

    @staticmethod
    def _listening(port):
        with socket.socket() as s:
            return s.connect_ex(("127.0.0.1", port)) == 0

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def close(self):
        try:
            self.driver.quit()
        finally:
            stop_process(self.driver_proc)

    # ---- the page

    def find(self, css):
        from selenium.webdriver.common.by import By
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def finds(self, css):
        from selenium.webdriver.common.by import By
        return self.driver.find_elements(By.CSS_SELECTOR, css)

    def js(self, script, *args):
        return self.driver.execute_script(script, *args)

    def fetch(self, method, path, csrf=True):
        """(status, JSON or None) of a request made by the page's own origin,
        with the session cookie and, for a POST, the session's CSRF token."""
        return self.driver.execute_async_script("""
            const [method, path, csrf, done] = arguments;
            (async () => {
              const headers = {};
              if (csrf) {
                const s = await fetch('/api/session');
                headers['X-CSRF-Token'] = s.ok ? (await s.json()).csrf : '';
              }
              const r = await fetch(path, {method, headers});
              const text = await r.text();
              let body = null;
              try { body = JSON.parse(text); } catch (e) {}
              done([r.status, body]);
            })().catch(e => done([0, String(e)]));""", method, path, csrf)

    def wait(self, predicate, timeout, what):
        return wait_until(predicate, timeout, 0.1, what)

    def login(self, user, password):
        self.find("#login-user").clear()
        self.find("#login-user").send_keys(user)
        self.find("#login-password").clear()
        self.find("#login-password").send_keys(password)
        self.find("#login-submit").click()

    def status(self):
        return self.find("#status").text

    def rows(self):
        """The table as the user reads it: [(id, start, channel, file, locked)]."""
        return self.js("""
            return Array.from(document.querySelectorAll('#calls-body tr'), tr => [
              Number(tr.dataset.id), tr.cells[1].textContent, tr.cells[2].textContent,
              tr.cells[5].textContent, !!tr.querySelector('.lock')]);""")

    def row(self, call_id):
        return self.find(f'#calls-body tr[data-id="{call_id}"]')

    def set_input(self, css, value):
        """A value typed in, as the input's own events report it."""
        self.js("""const e = document.querySelector(arguments[0]); e.value = arguments[1];
                   e.dispatchEvent(new Event('input', {bubbles: true}));""", css, value)

    def errors(self):
        """Script errors and CSP refusals in the console (failed requests
        answered on purpose, 401 and 403, are not errors of the page)."""
        return [e["message"] for e in self.driver.get_log("browser")
                if e["level"] == "SEVERE" and "Failed to load resource" not in e["message"]]


# --------------------------------------------------------------- sound files

def run_tool(args, timeout=60):
    r = subprocess.run([str(a) for a in args], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=timeout)
    if r.returncode != 0:
        raise RuntimeError(f"{args[0]} failed ({r.returncode}): {r.stderr.decode(errors='replace')}")
    return r.stdout


def speak(text: str, out: Path, rate: int, *, pitch=50, speed=160, voice="en", level_db=-6.0):
    """Speech as a mono 16-bit WAV at `rate`: espeak-ng's voice, limited to
    the band that an 11025 Hz capture keeps, evened out so that the pauses
    between words stay short and loud, cut to the first and last sound, and
    peak-normalised to `level_db`."""
    raw = out.with_suffix(".espeak.wav")
    run_tool(["espeak-ng", "-v", voice, "-p", pitch, "-s", speed, "-g", 1, "-w", raw, text])
    run_tool(["sox", "-D", raw, "-b", "16", "-c", "1", out,
              "compand", "0.01,0.3", "-60,-60,-40,-15,0,-6", "0", "-60",
              "sinc", "200-3400",
              "silence", 1, 0.02, "0.5%", "reverse", "silence", 1, 0.02, "0.5%", "reverse",
              "rate", "-v", rate, "gain", "-n", level_db])
    raw.unlink()
    return out


def write_burst_track(path: Path, rate: int, track_s: float, bursts, hz: float = 1000.0):
    """Stereo 16-bit of track_s seconds: a tone of `hz` at -10 dBFS on the
    left side during each (start, length) burst, silence elsewhere and on
    the right."""
    import array
    import math

    frames = array.array("h", bytes(4 * int(track_s * rate)))
    for start, length in bursts:
        first = int(start * rate)
        for n in range(int(length * rate)):
            frames[2 * (first + n)] = int(0.316 * 32767 * math.sin(2 * math.pi * hz * n / rate))
    with wave.open(str(path), "wb") as w:
        w.setnchannels(2)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(frames.tobytes())


def wav_seconds(path: Path) -> float:
    """The length of a WAV file by its header."""
    with wave.open(str(path), "rb") as w:
        return w.getnframes() / w.getframerate()


def read_wav(path: Path):
    """(rate, samples) with samples an int16 array of shape (frames, channels)."""
    import numpy as np
    with wave.open(str(path), "rb") as w:
        if w.getsampwidth() != 2:
            raise ValueError(f"{path}: not 16-bit")
        rate, channels = w.getframerate(), w.getnchannels()
        data = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2")
    return rate, data.reshape(-1, channels)


def ncc(y, x):
    """Best normalised cross-correlation of x within y (x wholly inside)."""
    import numpy as np
    m = len(x)
    n = len(y) + m
    nfft = 1 << (n - 1).bit_length()
    c = np.fft.irfft(np.fft.rfft(y, nfft) * np.conj(np.fft.rfft(x, nfft)), nfft)[:len(y) - m + 1]
    e = np.concatenate([[0.0], np.cumsum(y * y)])
    win = e[m:] - e[:-m]
    score = c / (np.sqrt(np.maximum(win, 1e-9)) * np.linalg.norm(x) + 1e-9)
    k = int(np.argmax(score))
    return k, float(score[k])


def write_wav(path: Path, rate: int, samples):
    """samples: int16 array (frames,) or (frames, channels)."""
    import numpy as np
    a = np.asarray(samples, dtype="<i2")
    if a.ndim == 1:
        a = a[:, None]
    with wave.open(str(path), "wb") as w:
        w.setnchannels(a.shape[1])
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(a.tobytes())


# MPEG audio frame headers: bit rate tables by (version, layer III).
_MP3_BITRATES = {
    1: [0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320],
    2: [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160],
}
_MP3_RATES = {3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000]}


def mp3_frames(path: Path) -> list[dict]:
    """Walks the layer III frames of a file from its first byte; raises on
    anything that is not a frame (there must be no tag and no junk)."""
    data = Path(path).read_bytes()
    frames = []
    pos = 0
    while pos < len(data):
        if pos + 4 > len(data):
            raise ValueError(f"{path}: {len(data) - pos} stray bytes at {pos}")
        h = int.from_bytes(data[pos:pos + 4], "big")
        if (h >> 21) & 0x7FF != 0x7FF:
            raise ValueError(f"{path}: no frame sync at byte {pos}")
        version_bits = (h >> 19) & 3
        layer = (h >> 17) & 3
        if version_bits == 1 or layer != 1:
            raise ValueError(f"{path}: not MPEG layer III at byte {pos}")
        rate = _MP3_RATES[version_bits][(h >> 10) & 3]
        bitrate = _MP3_BITRATES[1 if version_bits == 3 else 2][(h >> 12) & 15]
        padding = (h >> 9) & 1
        samples = 1152 if version_bits == 3 else 576
        length = samples // 8 * bitrate * 1000 // rate + padding
        frames.append({"rate": rate, "bitrate": bitrate, "mono": ((h >> 6) & 3) == 3,
                       "crc": ((h >> 16) & 1) == 0, "copyright": bool((h >> 3) & 1),
                       "original": bool((h >> 2) & 1), "samples": samples, "offset": pos})
        pos += length
    return frames


def decode_mp3(path: Path, work: Path):
    """(rate, mono int16 samples) decoded by mpg123, as a listener would."""
    out = work / (Path(path).name + ".decoded.wav")
    run_tool(["mpg123", "-q", "-m", "-w", out, path])
    rate, data = read_wav(out)
    out.unlink()
    return rate, data[:, 0]


def log(*parts):
    print(*parts, flush=True)


def run_script(doc: str, prefix: str, tools: list[str], session, argv=None, need_numpy: bool = True) -> int:
    """The frame the end-to-end scripts share: their options (--kestrova,
    --keep), a skip (status 77) when a tool, the ALSA pulse plugin or numpy is
    missing, a fresh work folder under /tmp, and the report. `session(args,
    root, faults)` does the test, adding what went wrong to `faults`; an
    exception counts as one more. Returns the exit status."""
    import argparse

    ap = argparse.ArgumentParser(description=doc, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--kestrova", required=True, type=Path)
    ap.add_argument("--keep", action="store_true", help="keep the work folder")
    args = ap.parse_args(argv)

    missing = missing_tools(tools)
    if missing or not alsa_pulse_plugin_present():
        log(f"SKIP: missing {missing or 'the ALSA pulse plugin'}")
        return 77
    if need_numpy:
        try:
            import numpy  # noqa: F401
        except ImportError:
            log("SKIP: python3-numpy missing")
            return 77

    return run_in_work_folder(args, prefix, session)


def run_in_work_folder(args, prefix: str, session) -> int:
    """Runs `session(args, root, faults)` in a fresh folder under /tmp (kept
    with args.keep), an exception counting as one more fault, and reports:
    0 when nothing went wrong, 1 otherwise."""
    import tempfile

    root = Path(tempfile.mkdtemp(prefix=prefix))
    faults: list[str] = []
    try:
        session(args, root, faults)
    except Exception as e:  # noqa: BLE001
        faults.append(f"{type(e).__name__}: {e}")
    finally:
        if args.keep:
            log(f"kept {root}")
        else:
            shutil.rmtree(root, ignore_errors=True)

    for f in faults:
        log("FAIL: " + f)
    log("PASSED" if not faults else f"FAILED ({len(faults)})")
    return 0 if not faults else 1


def write_tone_track(path: Path, rate: int, lead_s: float, sound_s: float, tail_s: float = 0.0):
    """A stereo WAV of tones of 60 ms at random pitches (300 to 3000 Hz),
    phase-continuous, at -10 dBFS: loud throughout, and no stretch of it like
    another, so that cross-correlation finds each second where it belongs.
    Left and right differ. Silence of lead_s before and tail_s after.
    Returns the two sides as float arrays."""
    import numpy as np

    def side(seed):
        rng = np.random.default_rng(seed)
        piece = int(0.06 * rate)
        pieces = int(sound_s * rate) // piece + 1
        freqs = np.repeat(rng.uniform(300, 3000, pieces), piece)
        tones = 0.316 * 32767 * np.sin(2 * np.pi * np.cumsum(freqs) / rate)
        return np.concatenate([np.zeros(int(lead_s * rate)), tones[:int(sound_s * rate)],
                               np.zeros(int(tail_s * rate))])

    left, right = side(1), side(2)
    write_wav(path, rate, np.stack([left, right], axis=1).round().astype("<i2"))
    return left, right
